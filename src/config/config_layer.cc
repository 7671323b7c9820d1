// Placeholder so the config library has a translation unit until its code lands.
namespace orv {}

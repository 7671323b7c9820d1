// Placeholder so the web library has a translation unit until its code lands.
namespace orv {}

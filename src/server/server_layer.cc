// Placeholder so the server library has a translation unit until its code lands.
namespace orv {}

// Placeholder so the burn library has a translation unit until its code lands.
namespace orv {}

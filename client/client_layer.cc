// Placeholder so the client library has a translation unit until its code lands.
namespace orv {}

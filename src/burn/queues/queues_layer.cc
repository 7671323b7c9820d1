// Placeholder so the queues library has a translation unit until its code lands.
namespace orv {}

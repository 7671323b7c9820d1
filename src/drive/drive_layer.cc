// Placeholder so the drive library has a translation unit until its code lands.
namespace orv {}

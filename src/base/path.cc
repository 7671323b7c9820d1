// Path splitting.
#include "base/path.h"

namespace orv {

PathParts splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return PathParts{std::string_view(), path, false};
  return PathParts{path.substr(0, slash), path.substr(slash + 1), true};
}

}  // namespace orv

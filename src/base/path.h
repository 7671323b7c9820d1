// Path splitting: the one home of "the part before / after the last slash".
#pragma once

#include <string_view>

namespace orv {

// `path` split at its last "/": `dir` is the text before it and `base` the
// text after it. Without a "/", `dir` is empty, `base` the whole path and
// `hasSlash` false. Nothing is normalised ("a//b" gives "a/" and "b").
struct PathParts {
  std::string_view dir;
  std::string_view base;
  bool hasSlash = false;
};
PathParts splitPath(std::string_view path);

// The text after the last "/" (the whole path without one).
inline std::string_view baseName(std::string_view path) { return splitPath(path).base; }
// The text before the last "/" ("" without one, and for "/name").
inline std::string_view dirName(std::string_view path) { return splitPath(path).dir; }

}  // namespace orv

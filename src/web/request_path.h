// Request paths of the client port's web pages made canonical before they
// are checked against the names that are never served, and the check that
// what a path finds on disc lies below the document root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The canonical form of a request URI: its percent-escapes decoded once,
// its empty and "." segments dropped, so that the result starts with "/"
// and holds no "//", no "/./" and no trailing "/" (the root is "/"). A "?"
// stays part of the path, as it does for routing. Returns nullopt for a URI
// that is refused whatever it names: one that does not start with "/", has a
// malformed escape ("%", "%4", "%zz"), decodes to a control byte (NUL
// included), or holds ".." anywhere after decoding. Pure; total on any input.
std::optional<std::string> normalizeRequestPath(std::string_view uri);

// True when the canonical path `path` names something that is never served:
// the accounts file, the translations of the client ("/messages..."), the
// export folder and the configuration files other than "/config.html". The
// names are compared as prefixes and without regard to case, so that neither
// a trailing dot nor a case-folding file system reaches the refused file.
bool isRefusedPath(std::string_view path);

// The real location of `path` (symbolic links resolved) when it exists and
// lies below the real document root `root` and, seen from the root, is no
// refused name; nullopt otherwise. So no link in the root leads outside it
// or to a refused file under another name.
std::optional<std::string> resolveBelowRoot(const std::string& root, const std::string& path);

}  // namespace orv

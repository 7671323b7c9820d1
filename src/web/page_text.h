// Small text operations of page building: marker replacement and HTML
// escaping of text that did not come from the administrator.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// Replaces every occurrence of `marker`, left to right; inserted text is not
// searched again. An empty marker changes nothing.
void replaceAll(std::string& text, std::string_view marker, std::string_view replacement);

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(std::string_view text);

}  // namespace orv

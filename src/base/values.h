// Parsing of the typed setting values: Booleans and decimal integers.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv {

// "1", "on", "true" -> true; "0", "off", "false" -> false (any case, blanks
// and tabs around ignored); anything else throws Exception("invalid boolean").
bool parseBoolean(std::string_view text);

// Leading spaces, an optional "-", then decimal digits up to the end; an
// empty digit run is 0. Anything else throws "invalid integer <text>".
int32_t parseInteger(std::string_view text);

}  // namespace orv

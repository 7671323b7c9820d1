// The texts generated from the key table: the example configuration
// (data/config.eg), the configuration file a package installs, and the key
// list of the manual page Orvane.conf(5). tools/orvkeys prints them;
// scripts/genkeys writes them into the source tree, and a test checks that
// the files there equal what the table gives.
#pragma once

#include <string>

namespace orv {

// data/config.eg: every key with its meaning and default, by section.
std::string exampleConfig();
// The configuration file a fresh installation gets: what the server writes
// for a missing file with all defaults (the written keys only), then the
// keys that the package sets otherwise (useUTF8=on).
std::string defaultConfig();
// The man(7) lines of the key list of Orvane.conf(5), between the markers
// kManBegin and kManEnd.
std::string manKeyList();
inline constexpr const char* kManBegin = ".\\\" Key list generated from the key table: do not edit.";
inline constexpr const char* kManEnd = ".\\\" End of the generated key list.";

}  // namespace orv

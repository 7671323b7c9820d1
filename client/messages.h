// The server's error texts turned into sentences for people: what went
// wrong and what to do next, with the server's own words kept in
// parentheses so that they can still be looked up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pelorin {

// What the explanation may draw on besides the server's text.
struct ErrorContext {
  bool verbose = false;
  std::vector<std::string> toolLines;  // the tools' last lines (with --verbose)
  std::optional<std::string> uploadSize;   // "780 MB"
  std::optional<int> sessionLimitMB;       // the server's per-session limit
  std::vector<std::string> trackNames;     // the audio tracks' files, in order
};

// "sentence; next step (server text)"; an unknown text stays as it is.
std::string explainError(const std::string& serverText, const ErrorContext& context = {});

// True when `text` is what the printf format `form` gives for some values:
// %d stands for a decimal number, %s for any text (no other conversions).
bool matchesFormat(std::string_view text, std::string_view form);

// The server texts the table explains (entries of base/protocol_texts.h).
std::vector<std::string_view> explainedTexts();

}  // namespace orv::pelorin

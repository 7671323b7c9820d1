// The Prometheus text exposition format (version 0.0.4) that GET /metrics
// answers with: families with their HELP and TYPE lines, samples with
// labels, and the escaping of help texts and label values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv {

// The media type of the format.
inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as it stands between the quotes: backslash, double quote and
// line feed escaped as \\, \" and \n; every other byte as it is.
std::string escapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view help);

// Builds the text of one exposition. Names of families and labels are the
// caller's constants (letters, digits and "_", not starting with a digit);
// only label values and help texts may come from elsewhere.
class Exposition {
 public:
  enum class Type { kCounter, kGauge };
  struct Label {
    std::string_view name;
    std::string_view value;
  };

  // Starts a family: its HELP and TYPE lines. A counter's name ends in
  // "_total" (added when `name` lacks it); its samples carry that name.
  void family(std::string_view name, Type type, std::string_view help);
  // One sample of the current family.
  void sample(std::initializer_list<Label> labels, int64_t value);
  void sample(std::initializer_list<Label> labels, double value);
  void sample(int64_t value) { sample({}, value); }

  const std::string& text() const { return text_; }

 private:
  void sampleStart(std::initializer_list<Label> labels);

  std::string text_;
  std::string name_;  // the current family's sample name
};

}  // namespace orv

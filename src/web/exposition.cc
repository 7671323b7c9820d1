// Writing the Prometheus text exposition format 0.0.4.
#include "web/exposition.h"

#include <cmath>

#include "base/format.h"
#include "base/string.h"

namespace orv {

namespace {

// Builds metrics text by appending to one string. family() writes the header lines and stores the
// name that each later sample line starts with, so it must run before the first sample. Both
// writing sample() overloads let sampleStart() put down name and labels, then add the value and a
// line feed.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escaped(value, true); }

std::string escapeHelp(std::string_view help) { return escaped(help, false); }

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  name_ = std::string(name);
  // Done before the header lines, so HELP, TYPE and samples agree: counter "hits" becomes
  // "hits_total" in all three.
  if (type == Type::kCounter && !endsWith(name_, "_total")) name_ += "_total";
  text_ += "# HELP " + name_ + " " + escapeHelp(help) + "\n";
  text_ += "# TYPE " + name_ + (type == Type::kCounter ? " counter\n" : " gauge\n");
}

void Exposition::sampleStart(std::initializer_list<Label> labels) {
  text_ += name_;
  if (labels.size() == 0) {
    text_ += ' ';
    return;
  }
  char separator = '{';
  for (const Label& l : labels) {
    text_ += separator;
    text_.append(l.name);
    text_ += "=\"" + escapeLabelValue(l.value) + "\"";
    // The brace opens only the first label; later ones follow a comma, as in {a="1",b="2"}.
    separator = ',';
  }
  text_ += "} ";
}

void Exposition::sample(std::initializer_list<Label> labels, int64_t value) {
  sampleStart(labels);
  text_ += std::to_string(value) + "\n";
}

void Exposition::sample(std::initializer_list<Label> labels, double value) {
  sampleStart(labels);
  if (std::isnan(value)) {
    text_ += "NaN\n";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf\n" : "-Inf\n";
  } else {
    text_ += format("%.15g\n", value);
  }
}

}  // namespace orv

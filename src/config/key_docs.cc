// Renders the key table (keyDocs) as the example configuration, the
// installed default configuration and the man page's key list.
#include "config/key_docs.h"

#include <cctype>
#include <vector>

#include "config/config.h"

namespace orv {

namespace {

const char* const kExampleHeader =
    "# Example configuration of Orvane.\n"
    "#\n"
    "# Copy it to /etc/Orvane/config (or to the file named by $OrvaneConfig) and\n"
    "# edit it. One setting per line: a key, then blanks and/or \"=\", then the value.\n"
    "# A line is a comment only when \"#\" is its very first character. Booleans are\n"
    "# on/off (also true/false, 1/0). Keys are compared without regard to case.\n"
    "# A server without a configuration file writes one with all defaults; the\n"
    "# web page config.html shows the settings in force. This file is generated\n"
    "# from the server's key table (scripts/genkeys); Orvane.conf(5) lists the\n"
    "# same keys.\n";

const char* const kNeverWritten = "Keys that the server never writes out";
const char* const kExtensions = "Extensions of Orvane";

// The heading a key is listed under.
std::string groupOf(const KeyDoc& d) {
  if (d.extension) return kExtensions;
  return d.section.empty() ? kNeverWritten : d.section;
}

std::string line(const KeyDoc& d) {
  if (d.commentedOut) return "#" + d.name + "=" + d.example + "\n";
  return d.name + "=" + d.defaultText + "\n";
}

// Text for a man(7) line: backslashes and hyphens escaped, a leading control character
// defused.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Text lines of at most 78 bytes for a man(7) page, broken at blanks, each
// escaped on its own.
std::string roffLines(const std::string& text) {
  std::string out, lineText;
  size_t start = 0;
  while (start < text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    std::string word = roff(text.substr(start, blank - start));
    if (!lineText.empty() && lineText.size() + 1 + word.size() > 78) {
      out += lineText + "\n";
      lineText.clear();
    }
    lineText += (lineText.empty() ? "" : " ") + word;
    start = blank + 1;
  }
  if (!lineText.empty()) out += lineText + "\n";
  return out;
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string exampleConfig() {
  std::string out = kExampleHeader;
  std::string group;
  for (const KeyDoc& d : keyDocs()) {
    if (d.role != KeyDoc::Role::Key) continue;
    std::string g = groupOf(d);
    if (g != group) {
      group = g;
      out += "\n# " + group + "\n\n";
    }
    out += "# " + d.meaning + "\n";
    if (!d.packaged.empty()) out += "# (the packaged configuration sets " + d.name + "=" + d.packaged + ")\n";
    out += line(d);
  }
  return out;
}

std::string defaultConfig() {
  std::string out =
      "# Configuration of Orvane\n"
      "# See config.html for details\n\n";
  std::string section;
  for (const KeyDoc& d : keyDocs()) {
    if (d.role != KeyDoc::Role::Key || d.section.empty()) continue;
    if (d.section != section) {
      section = d.section;
      out += "\n# " + section + "\n\n";
    }
    out += line(d);
  }
  // A fresh installation differs from the server's defaults here, which
  // stay as they were for configurations that do not name these keys.
  bool first = true;
  for (const KeyDoc& d : keyDocs()) {
    if (d.role != KeyDoc::Role::Key || d.packaged.empty()) continue;
    if (first) out += "\n# Set by the package\n\n";
    first = false;
    out += d.name + "=" + d.packaged + "\n";
  }
  return out;
}

std::string manKeyList() {
  std::string out = std::string(kManBegin) + "\n";
  std::string group;
  std::vector<KeyDoc> others;
  for (const KeyDoc& d : keyDocs()) {
    if (d.role != KeyDoc::Role::Key) {
      others.push_back(d);
      continue;
    }
    std::string g = groupOf(d);
    if (g != group) {
      group = g;
      out += ".SS \"" + group + "\"\n";
    }
    // The section is the heading the key stands under.
    out += ".TP\n.B " + d.name + "\n";
    std::string about = capitalised(d.type) + ", default " + d.defaultNote;
    if (d.commentedOut && !d.example.empty()) about += " (example: " + d.example + ")";
    if (!d.packaged.empty()) about += " (the packaged configuration sets " + d.packaged + ")";
    out += roffLines(about + ".");
    out += roffLines(capitalised(d.meaning) + ".");
  }
  out += ".SS \"Old and refused keys\"\n";
  for (const KeyDoc& d : others) {
    out += ".TP\n.B " + d.name + "\n";
    if (d.role == KeyDoc::Role::Alias)
      out += "Sets\n.BR " + d.target + " .\n";
    else
      out += roffLines("Refused with the message \"" + d.target + "\".");
  }
  out += std::string(kManEnd) + "\n";
  return out;
}

}  // namespace orv

// The protocol texts of base/protocol_texts.h against both sides: each
// entry is one the server sends (a source under src/ names it) or, for a
// tool's words, one a tool under tools/ prints (Orvcheck, the virtual
// drive's imitation of a drive tool); each text pelorin explains and each
// hint word it parses is an entry.
#include "base/protocol_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/hints.h"
#include "client/messages.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

const std::string kSource = ORVANE_SOURCE_DIR;
const std::string kHeader = "src/base/protocol_texts.h";

struct Entry {
  std::string space;  // "protocol", "hint" or "tool": the last part of its namespace
  std::string name;   // kName
  std::string value;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries of the header, read from its text (an entry may be wrapped
// after its "=").
std::vector<Entry> entries() {
  static const std::regex item(
      R"re(namespace orv::protocol(::(\w+))? \{|inline constexpr char (k\w+)\[\] =\s*"((?:[^"\\]|\\.)*)";)re");
  const std::string text = readAll(kSource + "/" + kHeader);
  std::vector<Entry> all;
  std::string current;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[3].matched)
      all.push_back({current, m[3], m[4]});
    else
      current = m[2].matched ? m[2].str() : "protocol";
  }
  size_t declared = 0;
  for (size_t at = text.find("inline constexpr"); at != std::string::npos;
       at = text.find("inline constexpr", at + 1))
    ++declared;
  EXPECT_EQ(all.size(), declared) << "an entry of another form than inline constexpr char kName[] = \"...\";";
  return all;
}

// The text of every .cc and .h file under `dir` (of the source tree) that
// passes `keep`.
std::string sources(const std::string& dir, bool (*keep)(const fs::path&)) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(kSource + "/" + dir)) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h") || !keep(p)) continue;
    all += readAll(p);
  }
  return all;
}

bool serverSource(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.find("_test.") == std::string::npos && name.rfind("fake_", 0) != 0 &&
         p.string().find(kHeader) == std::string::npos;
}

bool toolSource(const fs::path& p) { return p.filename().string().find("_test.") == std::string::npos; }

// True when `text` holds `name` as a whole identifier.
bool names(const std::string& text, const std::string& name) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if ((at == 0 || !word(text[at - 1])) &&
        (at + name.size() == text.size() || !word(text[at + name.size()])))
      return true;
  return false;
}

TEST(ProtocolTextsTest, EveryEntryIsSentByTheServerOrPrintedByItsTool) {
  const std::vector<Entry> all = entries();
  ASSERT_GT(all.size(), 30u) << "the header's entries were not found";
  const std::string server = sources("src", serverSource);
  const std::string tools = sources("tools", toolSource);
  for (const Entry& e : all) {
    if (e.space == "tool") {
      EXPECT_NE(tools.find(e.value), std::string::npos)
          << e.name << " \"" << e.value << "\": no tool prints it";
    } else {
      EXPECT_TRUE(names(server, e.space + "::" + e.name))
          << e.space << "::" << e.name << ": no server source sends it";
    }
  }
  std::vector<std::string> names;
  for (const Entry& e : all) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two entries of one name";
}

// What the client acts on is an entry: a row with a text of its own, or a
// hint word typed into the parser, fails here.
TEST(ProtocolTextsTest, TheClientNamesOnlyEntries) {
  const std::vector<Entry> all = entries();
  auto isEntry = [&](std::string_view text, bool hint) {
    return std::any_of(all.begin(), all.end(),
                       [&](const Entry& e) { return (e.space == "hint") == hint && e.value == text; });
  };
  for (std::string_view text : pelorin::explainedTexts())
    EXPECT_TRUE(isEntry(text, false)) << "the message table explains \"" << text << "\", which is no entry";
  for (std::string_view word : pelorin::hintWords())
    EXPECT_TRUE(isEntry(word, true)) << "the hint parser reads \"" << word << "\", which is no hint entry";
}

}  // namespace
}  // namespace orv

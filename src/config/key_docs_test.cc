// Tests of the texts generated from the key table: the files in the source
// tree equal them, they name every key the server accepts, and the
// installed default configuration is what the server writes itself.
#include "config/key_docs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/testutil.h"
#include "config/config.h"

namespace orv {
namespace {

std::string sourceFile(const std::string& name) {
  return testutil::readText(std::string(ORVANE_SOURCE_DIR) + "/" + name);
}

// The lines between the markers (both included) of a man page source.
std::string generatedPart(const std::string& page) {
  size_t begin = page.find(kManBegin);
  size_t end = page.find(kManEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  return page.substr(begin, end - begin + std::string(kManEnd).size() + 1);
}

TEST(KeyDocs, SourceFilesEqualTheKeyTable) {
  EXPECT_EQ(sourceFile("data/config.eg"), exampleConfig()) << "run scripts/genkeys";
  EXPECT_EQ(generatedPart(sourceFile("man/Orvane.conf.5")), manKeyList()) << "run scripts/genkeys";
}

// Every documented key is one the server accepts with its documented
// default, every alias sets a key, every refused key is refused with its
// message; and every item the server has is documented.
TEST(KeyDocs, EveryKeyIsDocumentedAndAccepted) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME");  // setting homeDir exports it
  Config c(dir.file("config"));
  std::set<std::string> documented;
  for (const KeyDoc& d : keyDocs()) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(documented.insert(d.name).second) << "listed twice";
    switch (d.role) {
      case KeyDoc::Role::Key:
        EXPECT_FALSE(d.meaning.empty());
        EXPECT_FALSE(d.type.empty());
        if (d.name == "user" || d.name == "group") break;  // cdwriter may not exist here
        EXPECT_NO_THROW(c.setItem(d.name, d.commentedOut && !d.example.empty() ? d.example : d.defaultText));
        break;
      case KeyDoc::Role::Alias:
        EXPECT_NO_THROW(c.setItem(d.name, d.target == "exportDir" ? "/x" : "0,1,0"));
        break;
      case KeyDoc::Role::Refused:
        try {
          c.setItem(d.name, "1");
          ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
          EXPECT_EQ(e.message(), d.target);
        }
        break;
    }
  }
  for (const ConfigItem& item : c.items()) EXPECT_TRUE(documented.count(item.name)) << item.name;
  EXPECT_THROW(c.setItem("noSuchKey", "1"), Exception);
  for (const KeyDoc& d : keyDocs()) {
    if (d.role == KeyDoc::Role::Alias) {
      EXPECT_TRUE(documented.count(d.target)) << d.target;
    }
  }
}

// The configuration file a package installs is the one the server writes
// for a missing file, with the default service user, and names arrive as
// UTF-8 there; the server's own default, for a file without the key, stays.
TEST(KeyDocs, DefaultConfigurationIsWhatTheServerWritesWithNamesInUtf8) {
  testutil::TempDir dir;
  Config c(dir.file("config"));
  c.user = "cdwriter";  // the constructor falls back to root where cdwriter is missing
  c.group = "cdwriter";
  EXPECT_EQ(defaultConfig(),
            "# Configuration of Orvane\n"
            "# See config.html for details\n\n" +
                c.render(false) + "\n# Set by the package\n\nuseUTF8=on\n");
  EXPECT_FALSE(c.useUTF8()) << "the built-in default";
}

}  // namespace
}  // namespace orv

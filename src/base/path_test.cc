// Path splitting at the last slash.
#include "base/path.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(PathTest, SplitsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    bool hasSlash;
  } cases[] = {
      {"/etc/Orvane/config", "/etc/Orvane", "config", true},
      {"config", "", "config", false},
      {"/config", "", "config", true},
      {"dir/", "dir", "", true},
      {"a//b", "a/", "b", true},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    PathParts p = splitPath(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.base, c.base) << c.path;
    EXPECT_EQ(p.hasSlash, c.hasSlash) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
}

}  // namespace
}  // namespace orv

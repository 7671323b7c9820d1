// The number of a session's track entry, read from its name.
#include "store/file_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(TrackNumber, DigitsRightAfterTheWordUpToOneBillion) {
  const struct {
    std::string name;
    long number;
  } cases[] = {
      {"track001.wav", 1},
      {"track12", 12},
      {"track0", 0},
      {"track7.iso.part", 7},
      {"track" + std::string(30, '0') + "5", 5},  // leading zeros never overflow
      {"track1000000000", 1000000000},
      {"track1000000001", -1},
      {"track99999999999999999999999", -1},
      {"track", -1},
      {"track.wav", -1},
      {"track 3", -1},  // no blank, no sign before the digits
      {"track+3", -1},
      {"track-3", -1},
      {"Track3", -1},
      {"tracks3", -1},
      {"info", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(trackNumber(c.name), c.number) << c.name;
}

}  // namespace
}  // namespace orv

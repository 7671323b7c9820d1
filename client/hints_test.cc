// Reading a job's HINT lines: each kind from the server's own form, values
// at their bounds, and what is no hint of a kind.
#include "client/hints.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::pelorin {
namespace {

using Kind = Hint::Kind;

TEST(HintTest, EachKindFromItsLine) {
  struct {
    std::string text;
    Kind kind;
    long long number;
  } cases[] = {
      {"job 17", Kind::Job, 17},
      {"job 0", Kind::Job, 0},            // no ID: the follower shows none
      {"job 99999999999", Kind::Job, 0},  // beyond an int
      {"job 5x", Kind::Job, 0},
      {"rank 2", Kind::Rank, 2},
      {"rank -1", Kind::Rank, 0},
      {"cancel key 0a1b", Kind::CancelKey, 0},
      {"writer reserved", Kind::WriterReserved, 0},
      {"CD detected", Kind::DiscDetected, 0},
      {"cdrecord started", Kind::WritingStarted, 0},
      {"verifying", Kind::Verifying, 0},
      {"percentDone 42.500000", Kind::PercentDone, 0},
      {"Track 01: 12 of 650", Kind::TrackProgress, 0},
      {"Track 01: twelve", Kind::Other, 0},
      {"secondsLeft 331", Kind::SecondsLeft, 331},
      {"secondsLeft 0", Kind::SecondsLeft, 0},
      {"secondsLeft -3", Kind::Other, 0},
      {"secondsLeft soon", Kind::Other, 0},
      {"discBytes 44285952", Kind::DiscBytes, 44285952},
      {"discBytes 0", Kind::Other, 0},
      {"jobs 3", Kind::Other, 0},
      {"job", Kind::Other, 0},
      {"verifying now", Kind::Other, 0},
      {"msinfo 0 11702", Kind::Other, 0},
      {"", Kind::Other, 0},
  };
  for (const auto& c : cases) {
    const Hint h = parseHint(c.text);
    EXPECT_EQ(h.kind, c.kind) << c.text;
    EXPECT_EQ(h.number, c.number) << c.text;
  }
  EXPECT_EQ(parseHint("cancel key 0a1b").key, "0a1b");
  EXPECT_DOUBLE_EQ(parseHint("percentDone 42.500000").percent, 42.5);
  const Hint track = parseHint("Track 01: 12 of 650");
  EXPECT_EQ(track.written, 12);
  EXPECT_EQ(track.total, 650);
  EXPECT_STREQ(phaseText(Kind::WritingStarted), "writing");
  EXPECT_EQ(phaseText(Kind::Job), nullptr);
}

}  // namespace
}  // namespace orv::pelorin

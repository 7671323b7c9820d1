// The rules of the copy, blank and verify steps: argument lists of cdrecord,
// cdrdao and Orvcheck, the blanking kind and time estimate, when a disc is
// verified, and how the verification's output is read.
#include "burn/copy_args.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/testutil.h"
#include "burn/burn_options.h"
#include "burn/tool_args_fixture.h"
#include "config/config.h"
#include "drive/cdrecord.h"

namespace orv {
namespace {

using Args = std::vector<std::string>;
using testutil::argsText;

Config testConfig() { return testing::toolArgsConfig(); }

BurnOptions options(int speed = 4) {
  BurnOptions o;
  o.reset(speed);
  return o;
}

TEST(BlankKind, TheKindWordMustStandBetweenBlanks) {
  const struct {
    const char* line;
    const char* kind;
  } cases[] = {
      {"blank all", "all"},      {"blank fast", "fast"},         {"blank session", "session"},
      {"blank", "help"},         {"blank allx", "help"},         {"blank xfast", "help"},
      {"blank fast all", "all"}, {"blank  session ", "session"},
  };
  for (const auto& c : cases) EXPECT_EQ(blankKind(c.line), c.kind) << c.line;
}

TEST(BlankProgress, EstimateFromKindSpeedAndSize) {
  struct Case {
    const char* kind;
    int speed, totalBlocks;
    long expected;
  };
  const Case cases[] = {
      {"fast", 1, 0, 298},           // (240 + 9) * 12 / 10
      {"fast", 4, 359849, 82},       // (60 + 9) * 12 / 10; the size does not count
      {"all", 1, 0, 5760},           // size unknown: 4800 * 12 / 10
      {"all", 2, 359849, 2888},      // (359849 / 75 / 2 + 9) * 12 / 10
      {"session", 0, 359849, 5767},  // no speed reported counts as 1
  };
  for (const Case& c : cases) {
    MediumInfo m;
    m.writeSpeed = c.speed;
    m.totalBlocks = c.totalBlocks;
    EXPECT_EQ(blankExpectedSeconds(c.kind, m), c.expected) << c.kind << " speed " << c.speed;
  }
  // After 149 silent seconds of a fast blank at speed 1 the hint carries 50,
  // and from 400 seconds on 99 until the tool ends.
  EXPECT_DOUBLE_EQ(blankPercent(149, 298), 50);
  EXPECT_DOUBLE_EQ(blankPercent(0, 298), 0);
  EXPECT_DOUBLE_EQ(blankPercent(400, 298), 99);
  EXPECT_DOUBLE_EQ(blankPercent(100000, 5760), 99);
}

TEST(CopyArguments, CdrecordAndCdrdaoLists) {
  struct Case {
    const char* name;
    void (*setup)(BurnOptions&, Config&);
    Args cdrecord;
    Args cdrdao;
  };
  const Case cases[] = {
      {"defaults (disc closed)",
       [](BurnOptions&, Config&) {},
       {"speed=4", "-v", "-isosize", "/dev/scd1"},
       {"copy", "-n", "--on-the-fly", "--speed", "4", "-v", "2", "--source-device", "0,1,0", "--device",
        "0,0,0"}},
      {"laser off, left open",
       [](BurnOptions& o, Config&) {
         o.laserOff = true;
         o.closeCD = false;
       },
       {"-dummy", "-multi", "speed=4", "-v", "-isosize", "/dev/scd1"},
       {"copy", "-n", "--on-the-fly", "--simulate", "--speed", "4", "-v", "2", "--source-device", "0,1,0",
        "--device", "0,0,0"}},
      {"laser configured off, words, burnproof, gracetime",
       [](BurnOptions& o, Config& c) {
         o.speed = 8;
         c.laser = false;
         c.burnProof = true;
         c.cdrecordArgs = " -eject\t-overburn ";
         c.cdrdaoArgs = "--buffers 64";
         c.findItem("gracetime")->set(2);
       },
       {"-eject", "-overburn", "driveropts=burnproof", "-dummy", "gracetime=2", "speed=8", "-v", "-isosize",
        "/dev/scd1"},
       {"copy", "-n", "--on-the-fly", "--buffers", "64", "--simulate", "--speed", "8", "-v", "2",
        "--source-device", "0,1,0", "--device", "0,0,0"}},
  };
  for (const Case& c : cases) {
    Config config = testConfig();
    BurnOptions o = options();
    c.setup(o, config);
    EXPECT_EQ(argsText(cdrecordCopyArguments(config, o, "/dev/scd1")), argsText(c.cdrecord)) << c.name;
    EXPECT_EQ(argsText(cdrdaoCopyArguments(config, o, "0,1,0", "0,0,0")), argsText(c.cdrdao)) << c.name;
  }
}

TEST(CopyArguments, CdrecordBlankList) {
  const struct {
    const char* name;
    void (*setup)(BurnOptions&, Config&);
    const char* kind;
    Args want;
  } cases[] = {
      {"defaults", [](BurnOptions&, Config&) {}, "fast", {"blank=fast", "speed=4", "-v"}},
      // A blank takes none of the writing words: configured words, burnproof,
      // simulation and multisession stay out.
      {"grace time set, writing settings ignored",
       [](BurnOptions& o, Config& c) {
         o.speed = 8;
         o.laserOff = true;
         o.closeCD = false;
         c.burnProof = true;
         c.cdrecordArgs = "-eject";
         c.findItem("gracetime")->set(2);
       },
       "all",
       {"blank=all", "gracetime=2", "speed=8", "-v"}},
  };
  for (const auto& c : cases) {
    Config config = testConfig();
    BurnOptions o = options();
    c.setup(o, config);
    EXPECT_EQ(argsText(cdrecordBlankArguments(config, o, c.kind)), argsText(c.want)) << c.name;
  }
}

TEST(Verify, WhichDiscsAreVerified) {
  struct Case {
    const char* name;
    bool laserOff, laser, copy, dataTree;
    const char* firstTrack;
    bool verified;
  };
  const Case cases[] = {
      {"data tree", false, true, false, true, "/spool/s/track001", true},
      {"image track", false, true, false, false, "/spool/s/track001.iso", true},
      {"audio track", false, true, false, false, "/spool/s/track001.wav", false},
      {"copy", false, true, true, false, "", true},
      {"laser off", true, true, false, true, "/spool/s/track001", false},
      {"laser configured off", false, false, false, false, "/spool/s/track001.iso", false},
      {"copy, laser off", true, true, true, false, "", false},
  };
  for (const Case& c : cases) {
    Config config = testConfig();
    config.laser = c.laser;
    BurnOptions o = options();
    o.laserOff = c.laserOff;
    EXPECT_EQ(verifyApplies(config, o, c.copy, c.dataTree, c.firstTrack), c.verified) << c.name;
  }
}

TEST(Verify, ArgumentsPassTheSpeedOnlyOnceSet) {
  Config config = testConfig();
  EXPECT_EQ(argsText(verifyArguments(config, "/spool/s/track001", "/dev/scd0")),
            "</spool/s/track001></dev/scd0>");
  config.findItem("maxVerifySpeed")->set(8);
  EXPECT_EQ(argsText(verifyArguments(config, "/dev/scd1", "/dev/scd0")), "<maxSpeed=8></dev/scd1></dev/scd0>");
}

TEST(Verify, ProgressLinesAndPercent) {
  const struct {
    const char* line;
    long long mb;  // -1: not a progress line
  } lines[] = {
      {"1", 1},
      {"  42 ", 42},
      {"0", 0},
      {"", -1},
      {"12 MB", -1},
      {"-3", -1},
      {"error: a: differs", -1},
      {"9999999999999", -1},  // longer than any disc
  };
  for (const auto& l : lines) EXPECT_EQ(verifyMegabytes(l.line).value_or(-1), l.mb) << "'" << l.line << "'";

  MediumInfo m;
  m.currentBlocks = 1000;
  m.remainingBlocks = 200;
  m.sectorSize = 2048;
  EXPECT_EQ(verifyPercent(1, m), 64);  // 1 MB of 1600 KB written
  EXPECT_EQ(verifyPercent(2, m), 128);
  m.remainingBlocks = 1000;  // nothing known of the write: against 100 MB
  EXPECT_EQ(verifyPercent(37, m), 37);
  m.remainingBlocks = 5000;
  EXPECT_EQ(verifyPercent(37, m), 37);
  // Hostile capacity figures: the difference is taken in 64 bits.
  m.currentBlocks = INT_MAX;
  m.remainingBlocks = -INT_MAX;
  EXPECT_EQ(verifyPercent(8388608, m), 100);  // 8 TB of 8 TB
}

// The lines of one run and the error the job then fails with ("" for none).
std::string outcome(const std::vector<std::string>& lines, int result, bool dataTree, int* errors = nullptr) {
  MediumInfo m;
  VerifyOutput out(m);
  for (const std::string& l : lines) out.interpret(l);
  if (errors) *errors = out.errors();
  try {
    out.finish(result, dataTree);
  } catch (const Exception& e) {
    return "failed: " + e.message();
  }
  return "ok";
}

TEST(Verify, ProgressLineEdges) {
  // Only blanks and tabs around the digits; no sign, no other white space;
  // twelve digits are the most.
  const struct {
    const char* line;
    long long mb;
  } lines[] = {
      {"\t7\t", 7}, {"007", 7},   {"999999999999", 999999999999LL},
      {"+5", -1},   {"5\r", -1},  {"\n5", -1},
      {"1 2", -1},  {" \t ", -1}, {"0000000000001", -1},
  };
  for (const auto& l : lines) EXPECT_EQ(verifyMegabytes(l.line).value_or(-1), l.mb) << "'" << l.line << "'";
}

TEST(Verify, OutcomeOfARun) {
  const std::vector<std::string> threeErrors = {"comparing",
                                                "1",
                                                "error: /a: content differs",
                                                "2",
                                                "error: /b: missing on the disc",
                                                "error: /c: extra on the disc",
                                                "the disc differs"};
  int errors = 0;
  // Error lines of a data tree fail the job even when the tool ends with 0.
  EXPECT_EQ(outcome(threeErrors, 0, true, &errors), "failed: 3 verify errors");
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(outcome(threeErrors, 1, true), "failed: 3 verify errors");
  // Images and copies fail with the tool's last message.
  EXPECT_EQ(outcome(threeErrors, 1, false), "failed: the disc differs");
  EXPECT_EQ(outcome({"1", "cannot open /dev/scd0: No such file", "2"}, 2, true),
            "failed: cannot open /dev/scd0: No such file");
  EXPECT_EQ(outcome({"1", "2", "the disc matches"}, 0, true), "ok");
  EXPECT_EQ(outcome(threeErrors, 0, false), "ok");
}

}  // namespace
}  // namespace orv

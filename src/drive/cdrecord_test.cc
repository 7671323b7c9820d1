// Tests of the cdrecord and cdrdao interpreters with tables of lines in the
// tools' own form, and one cdrecord run against a fixture script.
#include "drive/cdrecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/sys.h"
#include "base/testutil.h"
#include "config/config.h"
#include "drive/cdrdao.h"

namespace orv {
namespace {

using Lines = std::vector<std::string>;

// Puts each line on an indented row of its own, so a failed check shows the whole input of its
// case.
std::string joined(const Lines& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  " + l;
  return s;
}

// A line of cdrecord and the progress the interpreter shows after it.
struct ProgressStep {
  std::string line;
  Cdrecord::Progress kind;
  // Running sums after the line, not the figures that stand in it.
  int64_t written, total;
  int fifo;
};

// Feeds the lines in order and checks the progress after each.
void expectProgress(Cdrecord& rec, const std::vector<ProgressStep>& steps) {
  // One interpreter takes all the steps, so each expectation builds on the lines before it and the
  // steps cannot be reordered freely. Exceptions are not caught: a line that throws fails the
  // test.
  for (const ProgressStep& s : steps) {
    rec.interpretLine(s.line);
    EXPECT_EQ(rec.progressKind(), s.kind) << s.line;
    EXPECT_EQ(rec.writtenMB(), s.written) << s.line;
    EXPECT_EQ(rec.totalMB(), s.total) << s.line;
    EXPECT_EQ(rec.fifo(), s.fifo) << s.line;
  }
}

class CdrecordTest : public ::testing::Test {
 protected:
  // One writer is configured, so 0 is the only valid writer number in these tests.
  CdrecordTest() : config_(dir_.file("config")) { config_.CDwriters = {"0,6,0"}; }

  // Feeds `lines` to `c`; the message of the first exception, or "".
  static std::string feed(Cdrecord& c, const Lines& lines) {
    // Stops at the first line that throws; the lines after it are not fed. State set by the
    // earlier lines stays in `c` for the checks that follow.
    try {
      for (const std::string& line : lines) c.interpretLine(line);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  // Declared before config_, whose initialiser asks it for a file name.
  testutil::TempDir dir_;
  Config config_;
};

const char kCdb0[] = "CDB:  00 00 00 00 00 00";
// The code is hexadecimal, so this selects slot 0x5A, that is 90.
const char kCdb5A[] = "CDB:  5A 00 2A 00 00 00 00 00 10 00";
const char kKeyNotReady[] = "Sense Key: 0x2 Not Ready, Segment 0";
// The interpreter reads 0x3A as 58, the figure the expectations use.
const char kNoMedium[] = "Sense Code: 0x3A Qual 0x00 (medium not present) Fru 0x0";
const char kTrayClosed[] = "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0";
const char kBecomingReady[] =
    "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0";
const char kFinished[] = "cmd finished after 0.001s timeout 40s";

// No medium is attached: the sense records belong to the Cdrecord itself and must work without
// one.
TEST_F(CdrecordTest, SenseRecords) {
  struct Case {
    const char* name;
    Lines lines;
    // The slot to look at; it need not be the one that the lines filled.
    int command;
    int key, code, qualifier;
    std::string message;
    int successes;
  };
  // A key of -1 comes about in two ways. In "message cut to 45" no key line was read, so the code
  // line stores the initial -1. In "sense before any CDB" the lines belong to no command and slot
  // 0 keeps its initial values. Once a CDB line has cleared a slot, the key is 0 instead, as in
  // "success counted".
  const Case cases[] = {
      {"no medium", {kCdb0, kKeyNotReady, kNoMedium}, 0, 2, 58, 0, "medium not present", 0},
      {"tray closed", {kCdb0, kKeyNotReady, kTrayClosed}, 0, 2, 58, 1, "medium not present - tray closed", 0},
      {"becoming ready",
       {kCdb0, kKeyNotReady, kBecomingReady},
       0,
       2,
       4,
       1,
       "logical unit is in process of becoming ready",
       0},
      {"success counted", {kCdb0, kFinished, kCdb0, kFinished}, 0, 0, 0, 0, "", 2},
      {"error not counted",
       {kCdb0, kKeyNotReady, kNoMedium, kFinished},
       0,
       2,
       58,
       0,
       "medium not present",
       0},
      {"new CDB clears the record", {kCdb0, kKeyNotReady, kNoMedium, kCdb0, kFinished}, 0, 0, 0, 0, "", 1},
      {"message cut to 45",
       {kCdb5A, "Sense Code: 0x24 Qual 0x00 (" + std::string(60, 'm') + ") Fru 0x0"},
       0x5A,
       -1,
       0x24,
       0,
       std::string(45, 'm'),
       0},
      {"no parentheses", {kCdb5A, kKeyNotReady, "Sense Code: 0x24 Qual 0x00"}, 0x5A, 2, 0x24, 0, "", 0},
      {"parentheses reversed", {kCdb5A, "Sense Code: 0x24 Qual 0x00 ) x ("}, 0x5A, -1, 0x24, 0, "", 0},
      {"sense before any CDB", {kKeyNotReady, kNoMedium, kFinished}, 0, -1, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    // A new interpreter for each case, because slots, success counts and the last sense key live
    // as long as the object.
    Cdrecord rec(config_, 0, nullptr);
    EXPECT_EQ(feed(rec, c.lines), "") << c.name;
    const Cdrecord::CommandSlot& slot = rec.command(c.command);
    EXPECT_EQ(slot.senseKey, c.key) << c.name << joined(c.lines);
    EXPECT_EQ(slot.senseCode, c.code) << c.name << joined(c.lines);
    EXPECT_EQ(slot.qualifier, c.qualifier) << c.name << joined(c.lines);
    EXPECT_EQ(slot.message, c.message) << c.name << joined(c.lines);
    EXPECT_EQ(slot.successCount, c.successes) << c.name << joined(c.lines);
  }
}

TEST_F(CdrecordTest, UnitReadyChecks) {
  struct Case {
    Lines lines;
    bool succeeded, becomingReady, notPresent, closedOrAnswered;
  };
  // A closed tray without a disc answers two questions with yes: the medium is missing, and the
  // tray is known to be closed. In the last row the same sense data goes to slot 0x5A, and since
  // the checks read slot 0 alone, all four stay false.
  const Case cases[] = {
      {{kCdb0, kFinished}, true, false, false, true},
      {{kCdb0, kKeyNotReady, kNoMedium}, false, false, true, false},
      {{kCdb0, kKeyNotReady, kTrayClosed}, false, false, true, true},
      {{kCdb0, kKeyNotReady, kBecomingReady}, false, true, false, false},
      {{kCdb5A, kKeyNotReady, kNoMedium}, false, false, false, false},  // not command 0
  };
  for (const Case& c : cases) {
    Cdrecord rec(config_, 0, nullptr);
    feed(rec, c.lines);
    EXPECT_EQ(rec.unitReadySucceeded(), c.succeeded) << joined(c.lines);
    EXPECT_EQ(rec.unitBecomingReady(), c.becomingReady) << joined(c.lines);
    EXPECT_EQ(rec.mediumNotPresent(), c.notPresent) << joined(c.lines);
    EXPECT_EQ(rec.trayClosedOrAnswered(), c.closedOrAnswered) << joined(c.lines);
  }
}

TEST_F(CdrecordTest, ErrorText) {
  struct Case {
    const char* name;
    Lines lines;
    bool overburn;
    // No text means that failure() has to fall back to its general message.
    std::optional<std::string> text;
  };
  // The rows with two causes fix their order. With a "may not fit" warning and sense data in one
  // run, the sense message wins if it has text; "first error without message" has none, so the
  // warning is reported. In "first error wins" the second command also fails with a message, but
  // firstError_ stays at command 0.
  const Case cases[] = {
      {"nothing", {"Cdrecord-Clone 2.01.01a03 (x86_64-pc-linux-gnu)"}, false, std::nullopt},
      {"first error wins",
       {kCdb0, kKeyNotReady, kNoMedium, kCdb5A, "Sense Key: 0x5 Illegal Request, Segment 0",
        "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0"},
       false,
       "medium not present"},
      {"sense message before may not fit",
       {"WARNING: Data may not fit on current disk.", kCdb0, kNoMedium},
       false,
       "medium not present"},
      {"first error without message",
       {"WARNING: Data may not fit on current disk.", kCdb0, "Sense Code: 0x3A Qual 0x00"},
       false,
       "may not fit"},
      {"may not fit", {"WARNING: Data may not fit on current disk."}, false, "may not fit"},
      {"may not fit with overburn", {"WARNING: Data may not fit on current disk."}, true, std::nullopt},
      {"DVD+RW",
       {"  ATIP start of lead in:  -11077 (97:34/23)", "Manuf. index: -1"},
       false,
       "perhaps a DVD+RW"},
      {"known manufacturer", {"Manuf. index: 25"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Needed for the DVD+RW guess, as the manufacturer index is kept in the medium. Its initial -2
    // means that no index was reported and gives no error.
    MediumInfo medium;
    Cdrecord rec(config_, 0, &medium);
    // Has to come before the lines: the warning is judged when it is read.
    rec.setOverburnAllowed(c.overburn);
    EXPECT_EQ(feed(rec, c.lines), "") << c.name;
    EXPECT_EQ(rec.errorText(), c.text) << c.name << joined(c.lines);
    // The job's error: the same text; only the DVD+RW guess carries a code.
    Exception failure = rec.failure();
    EXPECT_EQ(failure.message(), c.text.value_or("unknown cdrecord error")) << c.name;
    // Tied to the name of the row: renaming "DVD+RW" in the table breaks this check.
    EXPECT_EQ(failure.code() == ErrorCode::PerhapsDVDplusRW, std::string(c.name) == "DVD+RW") << c.name;
  }
  // The index has nowhere to go without a medium, so the guess cannot be made.
  Cdrecord detached(config_, 0, nullptr);
  feed(detached, {"Manuf. index: -1"});
  EXPECT_EQ(detached.errorText(), std::nullopt) << "no medium attached";
}

TEST_F(CdrecordTest, LastChanceToQuit) {
  // Only the words "multi session" and "single session" tell the two announcements apart.
  const std::string multi = "Starting to write CD/DVD at speed 4 in real TAO mode for multi session.";
  const std::string single = "Starting to write CD/DVD at speed 4 in real TAO mode for single session.";
  const std::string mayNotFit = "WARNING: Data may not fit on current disk.";
  struct Case {
    int remaining;
    std::string announce;
    // tooLarge adds the tool's warning line; overburn tells the interpreter to let it pass.
    bool tooLarge, overburn;
    std::string thrown;
  };
  // The reserve is 11250 blocks: 11249 stops a multisession write, 11250 does not, and a single
  // session needs no reserve. The last row meets both conditions and must give "may not fit",
  // which is tested first. With overburning the same warning at 300000 blocks lets the run go on.
  const Case cases[] = {
      {11249, multi, false, false, "restartWithoutMulti"},
      {11250, multi, false, false, ""},
      {11249, single, false, false, ""},
      {0, multi, false, false, "restartWithoutMulti"},
      {300000, multi, true, false, "may not fit"},
      {300000, multi, true, true, ""},
      {11249, multi, true, false, "may not fit"},
  };
  for (const Case& c : cases) {
    Lines lines = {format("Blocks total: 359849 Blocks current: 359849 Blocks remaining: %d", c.remaining),
                   c.announce};
    // Placed ahead of the last-chance line, which acts on what has been read up to then.
    if (c.tooLarge) lines.push_back(mayNotFit);
    lines.push_back("Last chance to quit, starting real write in    9 seconds.");
    MediumInfo medium;
    Cdrecord rec(config_, 0, &medium);
    rec.setOverburnAllowed(c.overburn);
    EXPECT_EQ(feed(rec, lines), c.thrown) << joined(lines) << "\n  overburn " << c.overburn;
  }
  // The announcement is skipped without a medium, and so is the reserve check.
  Cdrecord detached(config_, 0, nullptr);
  EXPECT_EQ(feed(detached, {multi, "Last chance to quit, starting real write in 9 seconds."}), "")
      << "without a medium the blocks are unknown";
}

TEST_F(CdrecordTest, LinesThatStopTheRun) {
  struct Case {
    std::string line, thrown;
  };
  // The prefixes show that these texts are found anywhere in a line. The rows with an empty result
  // are lines that the table ignores on purpose; although they too may say "Cannot read", they
  // must not end the run.
  const Case cases[] = {
      {"cdrecord: Input/output error. Cannot read first writable address.",
       "can't read first writable address"},
      {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
      {"cdrecord: Trying to use high speed medium on low speed writer.",
       "Trying to use high speed medium on low speed writer."},
      {"cdrecord: Cannot read session offset", ""},
      {"cdrecord: Cannot read TOC header", ""},
      {"Fixating...", ""},
  };
  for (const Case& c : cases) {
    Cdrecord rec(config_, 0, nullptr);
    EXPECT_EQ(feed(rec, {c.line}), c.thrown) << c.line;
  }
}

TEST_F(CdrecordTest, MediumFigures) {
  MediumInfo medium;
  Cdrecord rec(config_, 0, &medium);
  // The values differ from those of a new MediumInfo wherever they can, such as 2352 against 2048,
  // so a figure that was not stored would show.
  feed(rec, {"Current Secsize: 2352", "Manuf. index: 25", "  Is erasable",
             "Blocks total: 359849 Blocks current: 359000 Blocks remaining: 300000",
             "Starting to write CD/DVD at speed 0 in real TAO mode for single session."});
  EXPECT_EQ(medium.sectorSize, 2352);
  EXPECT_EQ(medium.manufacturerIndex, 25);
  EXPECT_TRUE(medium.erasable);
  EXPECT_EQ(medium.totalBlocks, 359849);
  EXPECT_EQ(medium.currentBlocks, 359000);
  EXPECT_EQ(medium.remainingBlocks, 300000);
  EXPECT_EQ(medium.writeSpeed, 1) << "speed 0 counts as 1";
  EXPECT_TRUE(medium.singleSession);

  // Goes to the same interpreter and medium, to show that later lines replace the flags and the
  // speed in both directions.
  feed(rec, {"  Is not erasable", "Starting to write CD/DVD at speed 8 in real TAO mode for multi session."});
  EXPECT_FALSE(medium.erasable);
  EXPECT_EQ(medium.writeSpeed, 8);
  EXPECT_FALSE(medium.singleSession);

  medium.reset();
  EXPECT_EQ(medium.sectorSize, 2048);
  EXPECT_EQ(medium.manufacturerIndex, -2);
  EXPECT_EQ(medium.lastSessionStart, -1);
}

TEST_F(CdrecordTest, Progress) {
  // The two announced sizes add up to 100 + 50 = 150. "10 of 100" counts as the current track;
  // "100 of 100" finishes it, so "20 of 50" gives 120. That line has no fifo figure, which reads
  // as 100. "Fixating..." resets only the kind; the sums stay.
  const std::vector<ProgressStep> steps = {
      {"Track 01: data   100 MB        ", Cdrecord::Progress::None, 0, 100, 100},
      {"Track 02: audio   50 MB (05:00.00) no preemp pad", Cdrecord::Progress::None, 0, 150, 100},
      {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359849", Cdrecord::Progress::Capacity,
       0, 150, 100},
      {"Track 01:   10 of  100 MB written (fifo  98%) [buf  99%]   4.1x.", Cdrecord::Progress::Write, 10, 150,
       98},
      {"Track 01:  100 of  100 MB written (fifo 100%) [buf  99%]   4.1x.", Cdrecord::Progress::Write, 100,
       150, 100},
      {"Track 02:   20 of   50 MB written", Cdrecord::Progress::Write, 120, 150, 100},
      {"Fixating...", Cdrecord::Progress::None, 120, 150, 100},
  };
  // Without a medium the capacity line must still be reported as Capacity.
  Cdrecord rec(config_, 0, nullptr);
  expectProgress(rec, steps);
}

TEST_F(CdrecordTest, RunStopsAtLastChanceAndTerminatesTheTool) {
  std::string tool = dir_.file("cdrecord");
  // The script prints its first two arguments to show their order. Its last line ends with a
  // carriage return and no newline, and must be delivered while the tool is still alive. The sleep
  // then keeps the process running, so that it has not ended by itself when the checks come; exec
  // lets sleep take the shell's place, which leaves no second process.
  testutil::writeScript(tool,
                        "#!/bin/sh\n"
                        "echo \"$1 $2\"\n"
                        "echo 'Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11249'\n"
                        "echo 'Starting to write CD/DVD at speed 4 in real TAO mode for multi session.'\n"
                        "printf 'Last chance to quit, starting real write in    9 seconds.\\r'\n"
                        "exec sleep 60\n");
  // Set before the Cdrecord is built, since its constructor reads the path.
  config_.setItem("cdrecordPath", tool);
  MediumInfo medium;
  Cdrecord rec(config_, 0, &medium);
  rec.addArg("-v");
  rec.start();
  // The writer's argument was added by the constructor and so stands ahead of "-v".
  EXPECT_EQ(rec.readLine(30), "dev=0,6,0 -v");
  EXPECT_EQ(rec.readLine(30), "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11249");
  EXPECT_EQ(rec.progressKind(), Cdrecord::Progress::Capacity);
  // The announcement of a multisession write; it sets the speed checked next and the session kind
  // that the last-chance line depends on.
  EXPECT_TRUE(rec.readLine(30));
  EXPECT_EQ(medium.writeSpeed, 4);
  try {
    // 11249 blocks remain, one below the reserve, so reading the fourth line throws instead of
    // returning it.
    rec.readLine(30);
    FAIL() << "the run went on";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "restartWithoutMulti");
    EXPECT_EQ(e.code(), ErrorCode::RestartWithoutMulti);
  }
  // The child was ended before the exception left readLine; the object still exists here, so its
  // destructor had no part in it.
  EXPECT_FALSE(rec.running());
  EXPECT_EQ(rec.getResult(), 1015);
}

TEST_F(CdrecordTest, WriterMustExist) {
  // The list has one entry, so 1 is the first number past its end.
  EXPECT_THROW(Cdrecord(config_, 1, nullptr), Exception);
  EXPECT_THROW(Cdrecord(config_, -1, nullptr), Exception);
  Cdrecord rec(config_, 0, nullptr);
  EXPECT_EQ(rec.describe(), "Process: <cdrecord dev=0,6,0>");
}

// Broken or hostile output: the MB sums are 64-bit (no overflow under
// UBSan), a number beyond int or a size below 0 makes the line count for
// nothing, the fifo stays a percentage.
TEST_F(CdrecordTest, HostileFiguresStayInRange) {
  // Two sizes of 2147483647 make 4294967294, more than an int holds. A size of 99999999999 fails
  // the range check in scan(), while -2147483648 fits an int and is dropped by the track rule. The
  // written sum ends at 4294967294 + 2147483646 = 6442450940. The fifo figures 250 and -7 become
  // 100 and 0. The rejected "-5 of 100" leaves sums and fifo untouched and shows None.
  const std::vector<ProgressStep> steps = {
      {"Track 01: data 2147483647 MB", Cdrecord::Progress::None, 0, 2147483647, 100},
      {"Track 02: data 2147483647 MB", Cdrecord::Progress::None, 0, 4294967294LL, 100},
      {"Track 03: data 99999999999 MB", Cdrecord::Progress::None, 0, 4294967294LL, 100},
      {"Track 03: audio -2147483648 MB", Cdrecord::Progress::None, 0, 4294967294LL, 100},
      {"Track 01: 2147483647 of 2147483647 MB written (fifo 250%)", Cdrecord::Progress::Write, 2147483647,
       4294967294LL, 100},
      {"Track 02: 2147483647 of 2147483647 MB written (fifo -7%)", Cdrecord::Progress::Write, 4294967294LL,
       4294967294LL, 0},
      {"Track 03: 2147483646 of 2147483647 MB written", Cdrecord::Progress::Write, 6442450940LL, 4294967294LL,
       100},
      {"Track 03: -5 of 100 MB written (fifo 50%)", Cdrecord::Progress::None, 6442450940LL, 4294967294LL,
       100},
      {"Track 03: 99999999999 of 99999999999 MB written", Cdrecord::Progress::None, 6442450940LL,
       4294967294LL, 100},
  };
  MediumInfo medium;
  Cdrecord rec(config_, 0, &medium);
  expectProgress(rec, steps);
  // One number out of range rejects the whole line, even where the others fit. 4294967296 is 2 to
  // the power of 32 and would become 0 if it were cut to 32 bits.
  for (const char* line :
       {"Blocks total: 99999999999 Blocks current: 1 Blocks remaining: 1", "Current Secsize: 4294967296",
        "Manuf. index: -99999999999",
        "Starting to write CD/DVD at speed 99999999999 in real TAO mode for single session."}) {
    rec.interpretLine(line);
    EXPECT_EQ(rec.progressKind(), Cdrecord::Progress::None) << line;
  }
  // The medium still holds its initial values, as no line above was accepted for it.
  EXPECT_EQ(medium.totalBlocks, 0);
  EXPECT_EQ(medium.sectorSize, 2048);
  EXPECT_EQ(medium.manufacturerIndex, -2);
  EXPECT_EQ(medium.writeSpeed, 1);

  MediumInfo copy;
  Cdrdao dao(config_, &copy);
  // 4294967297 cut to 32 bits would be 1 and would mark the first track as data; read in 64 bits
  // it is some other track.
  for (const char* line : {"Wrote 99999999999 of 100 MB (Buffer 50%).", "Wrote -1 of 100 MB.",
                           "4294967297 DATA 4 00:00:00(     0)"}) {
    dao.interpretLine(line);
    EXPECT_EQ(dao.progressKind(), Cdrdao::Progress::None) << line;
  }
  EXPECT_FALSE(copy.dataFirstTrack);
  // The largest int is still accepted, and a buffer figure above 100 is held at 100.
  dao.interpretLine("Wrote 2147483647 of 2147483647 MB (Buffer 900%).");
  EXPECT_EQ(dao.writtenMB(), 2147483647);
  EXPECT_EQ(dao.buffer(), 100);
}

TEST(CdrdaoTest, Lines) {
  struct Step {
    std::string line;
    // The flag is kept in the medium, so once track 1 has set it, it stays true for the steps that
    // follow.
    bool dataFirst;
    Cdrdao::Progress kind;
    int written, total, buffer;
  };
  // The row of track 2 has the same form as that of track 1 but must not set the flag. The blanks
  // in front of the numbers do no harm, as %lld skips them. "Wrote 13 of 88 MB." has no buffer
  // figure and gives 100. The "Writing track" line is no progress, yet the figures 13 and 88
  // remain.
  const Step steps[] = {
      {"Track   Mode    Flags  Start                Length", false, Cdrdao::Progress::None, 0, 0, 100},
      {" 2      DATA    4      00:00:00(     0)     10:00:00( 45000)", false, Cdrdao::Progress::None, 0, 0,
       100},
      {" 1      DATA    4      00:00:00(     0)     10:00:00( 45000)", true, Cdrdao::Progress::None, 0, 0,
       100},
      {"Wrote 12 of 88 MB (Buffer 97%).", true, Cdrdao::Progress::Write, 12, 88, 97},
      {"Wrote 13 of 88 MB.", true, Cdrdao::Progress::Write, 13, 88, 100},
      {"Writing track 01 (mode MODE1/MODE1)...", true, Cdrdao::Progress::None, 13, 88, 100},
  };
  testutil::TempDir dir;
  Config config(dir.file("config"));
  MediumInfo medium;
  Cdrdao dao(config, &medium);
  // The constructor adds no argument of its own, unlike that of Cdrecord with "dev=".
  EXPECT_EQ(dao.describe(), "Process: <cdrdao>");
  for (const Step& s : steps) {
    dao.interpretLine(s.line);
    EXPECT_EQ(medium.dataFirstTrack, s.dataFirst) << s.line;
    EXPECT_EQ(dao.progressKind(), s.kind) << s.line;
    EXPECT_EQ(dao.writtenMB(), s.written) << s.line;
    EXPECT_EQ(dao.totalMB(), s.total) << s.line;
    EXPECT_EQ(dao.buffer(), s.buffer) << s.line;
  }
}

}  // namespace
}  // namespace orv

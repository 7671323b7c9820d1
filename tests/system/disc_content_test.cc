// What a burned disc holds, read back with isoinfo: exactly what its session
// holds (a reopened session's new files too), nothing from outside the
// export folder whatever the links inside it or a folder swapped for a link,
// and non-ASCII names with useUTF8 either way. What the disc could not hold
// fails before a sector is written, with an error that names the path; a
// mkisofs that fails while it streams the image says why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The content of `path` (a Rock Ridge name) on the disc image.
std::string isoFile(const std::string& image, const std::string& path) {
  return capture("isoinfo -R -i " + shellQuote(image) + " -x " + shellQuote(path) + " 2>/dev/null");
}

// A client at level 4 in a new session with Joliet and Rock Ridge names.
Client newSession(const Sandbox& box) { return openSession(box, {}, {"setJoliet", "setRockRidge"}); }

// The daemon reads names as a UTF-8 locale would have mkisofs read them
// (where such a locale is installed): the names then depend on the
// arguments the server gives mkisofs, not on the locale of the test run.
void useUtf8Locale() {
  if (capture("locale -a 2>/dev/null").find("C.utf8") != std::string::npos) setenv("LC_ALL", "C.UTF-8", 1);
}

// An export folder beside a folder outside it that holds a secret.
struct ExportBox {
  explicit ExportBox(std::vector<std::string> config = {}) {
    options.config = {"verify = off"};
    for (std::string& line : config) options.config.push_back(std::move(line));
    box = std::make_unique<Sandbox>(options);
    fs::create_directories(box->path("outside"));
    box->write("outside/secret.txt", "secret");
  }
  void folder(const std::string& relative, const std::string& file = "a.txt") const {
    fs::create_directories(box->path("export/" + relative));
    box->write("export/" + relative + "/" + file, "a");
  }
  void link(const std::string& target, const std::string& relative) const {
    fs::create_symlink(target, box->path(relative));
  }
  std::string outside(const std::string& relative = "") const {
    return box->path(relative.empty() ? "outside" : "outside/" + relative);
  }

  SandboxOptions options;
  std::unique_ptr<Sandbox> box;
};

// Links that lead out of the export folder, wherever they are met, refuse
// the burn before any disc is touched; the error names the path on the
// disc. The writer is free for the next burn, which gets only what lies
// inside.
TEST(DiscContentTest, LinkLayoutsThatLeadOutAreRefusedBeforeAnyDisc) {
  REQUIRE_VDRIVE();
  ExportBox b({"verify = on"});
  struct Case {
    const char* name;
    const char* linkFile;  // the command
    const char* reply;
  } cases[] = {
      {"a linked folder holding a link to a file outside", "linkFile evil p",
       "ERR link leads out of the export folder: p/leak"},
      {"a link to a folder holding a link out", "linkFile alias al",
       "ERR link leads out of the export folder: al/leak"},
      {"../ escape deep inside", "linkFile deep d", "ERR link leads out of the export folder: d/a/up"},
      {"a folder swapped for a link after linkFile", "linkFile swap s",
       "ERR link leads out of the export folder: s"},
  };
  b.folder("evil");
  b.link(b.outside("secret.txt"), "export/evil/leak");
  b.folder("real");
  b.link(b.outside(), "export/real/leak");
  b.link("real", "export/alias");
  b.folder("deep/a");
  b.link("../../../outside", "export/deep/a/up");
  b.folder("swap");
  for (const Case& k : cases) {
    Client c = newSession(*b.box);
    ASSERT_EQ(c.command(k.linkFile).finalLine(), "OK file linked") << k.name;
    if (std::string(k.linkFile) == "linkFile swap s") {
      fs::rename(b.box->path("export/swap"), b.box->path("swap.old"));
      b.link(b.outside(), "export/swap");
    }
    Reply r = c.command("burnSession");
    EXPECT_EQ(r.finalLine(), k.reply) << k.name << "\n" << joined(r.lines);
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "HINT making image"), 0) << k.name;
  }
  EXPECT_TRUE(b.box->ejectedImages().empty()) << "no disc was written";
  EXPECT_TRUE(b.box->lines("log/sessions").empty()) << "no disc was begun";

  Client c = newSession(*b.box);
  ASSERT_EQ(c.command("linkFile deep/a a").finalLine(), "OK file linked");
  fs::remove(b.box->path("export/deep/a/up"));
  b.link("../../real/a.txt", "export/deep/a/inside");
  // The verification reads the same checked tree as mkisofs did.
  ASSERT_TRUE(c.command("setVerify").ok());
  Reply r = c.command("burnSession");
  ASSERT_EQ(r.finalLine(), "OK cdrecord success") << joined(r.lines);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "HINT verifying"), 1) << joined(r.lines);
  ASSERT_EQ(b.box->ejectedImages().size(), 1u);
  EXPECT_EQ(isoNames(b.box->ejectedImages()[0], "-R"), "/a\n/a/a.txt\n/a/inside\n");
}

// The tree is checked when the burn starts, and mkisofs reads only what was
// checked: a folder swapped for a link to the outside once mkisofs runs
// changes nothing on the disc.
TEST(DiscContentTest, AFolderSwappedWhileTheImageIsMadeDoesNotReachTheDisc) {
  REQUIRE_VDRIVE();
  testutil::TempDir tmp;
  {
    // The first mkisofs run of a burn (-gui) swaps the folder, then runs;
    // the sandbox is the folder of the virtual drive's state.
    std::ostringstream out;
    out << "#!/bin/sh\n"
        << "root=$(dirname \"$ORVANE_VDRIVE\")\n"
        << "case \" $* \" in *\" -gui \"*)\n"
        << "  if mkdir " << shellQuote(tmp.file("swapped")) << " 2>/dev/null; then\n"
        << "    mv \"$root/export/pics\" \"$root/pics.old\" && ln -s \"$root/outside\" "
           "\"$root/export/pics\"\n"
        << "  fi;;\n"
        << "esac\n"
        << "exec " << shellQuote(vdriveBin() + "/mkisofs") << " \"$@\"\n";
    testutil::writeScript(tmp.file("mkisofs"), out.str());
  }
  ExportBox b({"mkisofsPath = " + tmp.file("mkisofs")});
  b.folder("pics");
  Client c = newSession(*b.box);
  ASSERT_EQ(c.command("linkFile pics p").finalLine(), "OK file linked");
  Reply r = c.command("burnSession");
  ASSERT_EQ(r.finalLine(), "OK cdrecord success") << joined(r.lines);
  ASSERT_TRUE(fs::is_symlink(b.box->path("export/pics"))) << "the folder was swapped";
  ASSERT_EQ(b.box->ejectedImages().size(), 1u);
  const std::string disc = b.box->ejectedImages()[0];
  EXPECT_EQ(isoNames(disc, "-R"), "/p\n/p/a.txt\n");
  EXPECT_EQ(isoFile(disc, "/p/a.txt"), "a");
}

// A session reopened in the same connection gets its new files in a new
// track: the disc holds the old and the new ones, a file uploaded again in
// its new version. A session whose tracks cannot share a disc is refused.
TEST(DiscContentTest, AReopenedSessionBurnsItsOldAndNewFiles) {
  REQUIRE_VDRIVE();
  ExportBox b;
  Client c = newSession(*b.box);
  ASSERT_TRUE(c.putFile("a.txt", "first").ok());
  ASSERT_TRUE(c.command("mkdir d 755 0").ok());
  ASSERT_TRUE(c.putFile("d/x", "x").ok());
  ASSERT_TRUE(c.command("closeSession").ok());
  Reply reopened = c.command("openSession");
  ASSERT_TRUE(reopened.ok()) << joined(reopened.lines);
  EXPECT_EQ(reopened.texts("HINT"), (std::vector<std::string>{"files 2", "tracks 1"}));
  for (const char* option : {"setJoliet", "setRockRidge"}) ASSERT_TRUE(c.command(option).ok());
  ASSERT_TRUE(c.putFile("a.txt", "second").ok());
  ASSERT_TRUE(c.putFile("d/y", "y").ok());
  ASSERT_TRUE(c.putFile("b.txt", "b").ok());
  Reply r = c.command("burnSession");
  ASSERT_EQ(r.finalLine(), "OK cdrecord success") << joined(r.lines);
  ASSERT_EQ(b.box->ejectedImages().size(), 1u);
  const std::string disc = b.box->ejectedImages()[0];
  EXPECT_EQ(isoNames(disc, "-R"), "/a.txt\n/b.txt\n/d\n/d/x\n/d/y\n");
  EXPECT_EQ(isoFile(disc, "/a.txt"), "second");

  Client mixed = newSession(*b.box);
  ASSERT_TRUE(mixed.putFile("f.txt", "f").ok());
  ASSERT_TRUE(mixed.putTrack("wav", std::string(100, '\0')).ok());
  EXPECT_EQ(
      mixed.command("burnSession").finalLine(),
      "ERR session mixes a data folder with audio or image tracks (track 2): burn them on separate discs");
  EXPECT_EQ(b.box->ejectedImages().size(), 1u);
}

// A DVD+RW takes one image track: one linked from the export folder is
// written (growisofs reads it through the descriptor held for it); a
// second one would be left out, so the burn is refused.
TEST(DiscContentTest, ADVDplusRWTakesOneImageTrack) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.dvdWriter = true;
  options.autoload = "DVD+RW";
  options.config = {"verify = off"};
  Sandbox box(options);
  testutil::TempDir tmp;
  fs::create_directories(tmp.file("tree"));
  std::ofstream(tmp.file("tree/inside.txt")) << "image";
  ASSERT_EQ(capture("genisoimage -quiet -R -o " + shellQuote(box.path("export/disc.iso")) + " " +
                    shellQuote(tmp.file("tree")) + " 2>&1"),
            "");
  Client c = openSession(box, {}, {"setMedium DVDplusRW"});
  ASSERT_EQ(c.command("linkTrack disc.iso image").finalLine(), "OK track linked");
  Reply r = c.command("burnSession");
  ASSERT_EQ(r.finalLine(), "OK cdrecord success") << joined(r.lines);
  ASSERT_EQ(box.ejectedImages().size(), 1u);
  EXPECT_EQ(isoNames(box.ejectedImages()[0], "-R"), "/inside.txt\n");

  Client two = openSession(box, {}, {"setMedium DVDplusRW"});
  ASSERT_EQ(two.command("linkTrack disc.iso image").finalLine(), "OK track linked");
  ASSERT_EQ(two.command("linkTrack disc.iso image").finalLine(), "OK track linked");
  EXPECT_EQ(two.command("burnSession").finalLine(), "ERR a DVD+RW holds one image, the session has 2 tracks");
  EXPECT_EQ(box.ejectedImages().size(), 1u);
}

// A linked track whose target is gone is not left out, with every track
// after it: the burn names it.
TEST(DiscContentTest, ALinkedTrackWhoseTargetIsGoneIsNamed) {
  REQUIRE_VDRIVE();
  ExportBox b;
  b.box->write("export/one.wav", wav(176400));
  b.box->write("export/two.wav", wav(176400));
  Client c = newSession(*b.box);
  ASSERT_EQ(c.command("linkTrack one.wav wav").finalLine(), "OK track linked");
  ASSERT_EQ(c.command("linkTrack two.wav wav").finalLine(), "OK track linked");
  ASSERT_TRUE(c.putTrack("wav", wav(176400)).ok());
  fs::remove(b.box->path("export/two.wav"));
  EXPECT_EQ(c.command("burnSession").finalLine(), "ERR link leads to nothing: track002.wav");
  EXPECT_TRUE(b.box->ejectedImages().empty());
  EXPECT_TRUE(b.box->lines("log/sessions").empty()) << "no disc was begun";
}

// Names with letters beyond ASCII (the README's example) burn with the
// built-in useUTF8=off as with the packaged on: mkisofs reads them in the
// charset they are stored in. Joliet holds the letters either way; Rock
// Ridge holds the stored bytes.
TEST(DiscContentTest, NonAsciiNamesBurnWithUseUTF8OffAndOn) {
  REQUIRE_VDRIVE();
  useUtf8Locale();
  struct Case {
    const char* useUTF8;
    const char* rockRidge;  // the stored name
  } cases[] = {{"off",
                "/docs/\xdc"
                "berfahrt Notizen.txt"},
               {"on",
                "/docs/\xc3\x9c"
                "berfahrt Notizen.txt"}};
  for (const Case& k : cases) {
    ExportBox b({std::string("useUTF8 = ") + k.useUTF8});
    Client c = newSession(*b.box);
    ASSERT_TRUE(c.command("mkdir docs 755 0").ok());
    ASSERT_TRUE(c.putFile("docs/\xc3\x9c"
                          "berfahrt Notizen.txt",
                          "Notizen zur \xc3\x9c"
                          "berfahrt\n")
                    .ok());
    Reply r = c.command("burnSession");
    ASSERT_EQ(r.finalLine(), "OK cdrecord success") << k.useUTF8 << "\n" << joined(r.lines);
    ASSERT_EQ(b.box->ejectedImages().size(), 1u) << k.useUTF8;
    const std::string disc = b.box->ejectedImages()[0];
    EXPECT_EQ(isoNames(disc, "-R"), std::string("/docs\n") + k.rockRidge + "\n") << k.useUTF8;
    // isoinfo prints the Joliet names in a single-byte charset.
    EXPECT_EQ(isoNames(disc, "-J -j iso8859-1"),
              "/docs\n/docs/\xdc"
              "berfahrt Notizen.txt\n")
        << k.useUTF8;
  }
}

// A name that mkisofs cannot read as UTF-8 for Joliet fails the burn before
// a sector is written, naming the file.
TEST(DiscContentTest, ANameTheImageMakerCannotTakeFailsBeforeWriting) {
  REQUIRE_VDRIVE();
  useUtf8Locale();
  ExportBox b({"useUTF8 = on"});
  b.folder("latin", "caf\xe9.txt");
  Client c = newSession(*b.box);
  ASSERT_EQ(c.command("linkFile latin l").finalLine(), "OK file linked");
  Reply r = c.command("burnSession");
  EXPECT_EQ(r.finalLine(), "ERR name is not valid UTF-8, rename it: l/caf\\xE9.txt") << joined(r.lines);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "HINT cdrecord started"), 0) << joined(r.lines);
  EXPECT_TRUE(b.box->ejectedImages().empty());
  EXPECT_TRUE(b.box->lines("log/sessions").empty()) << "no disc was begun";
}

// A mkisofs that fails while it streams the image into cdrecord says why:
// its last messages reach the client as MKISOFS lines and the log.
TEST(DiscContentTest, AStreamingMkisofsThatFailsSaysWhy) {
  REQUIRE_VDRIVE();
  testutil::TempDir tmp;
  {
    std::ostringstream out;
    out << "#!/bin/sh\n"
        << "case \" $* \" in\n"
        << "*\" -print-size \"*) ;;\n"
        << "*\" -gui \"*) echo ' 50.00% done, estimate finish Mon Dec 21 08:00:00 2026' >&2\n"
        << "  echo 'Incorrectly encoded string (x) encountered.' >&2\n"
        << "  echo 'Possibly creating an invalid Joliet extension. Aborting.' >&2; exit 1;;\n"
        << "esac\n"
        << "exec " << shellQuote(vdriveBin() + "/mkisofs") << " \"$@\"\n";
    testutil::writeScript(tmp.file("mkisofs"), out.str());
  }
  ExportBox b({"mkisofsPath = " + tmp.file("mkisofs")});
  Client c = newSession(*b.box);
  ASSERT_TRUE(c.putFile("f.txt", "f").ok());
  Reply r = c.command("burnSession");
  EXPECT_EQ(r.finalLine(), "ERR can't make CD-image") << joined(r.lines);
  std::vector<std::string> mk = r.texts("MKISOFS");
  const std::vector<std::string> why = {"Incorrectly encoded string (x) encountered.",
                                        "Possibly creating an invalid Joliet extension. Aborting."};
  ASSERT_GE(mk.size(), 2u) << joined(r.lines);
  EXPECT_EQ(std::vector<std::string>(mk.end() - 2, mk.end()), why) << joined(r.lines);
  const std::string log = b.box->logText();
  for (const std::string& line : why) EXPECT_NE(log.find("mkisofs: " + line), std::string::npos) << line;
}

}  // namespace
}  // namespace orv

// The cdrdao stand-in: a disc-at-once copy from a reader's disc onto the
// blank disc of a writer, with the table of contents and the progress lines
// that a real cdrdao prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "tools/vdrive/faults.h"
#include "tools/vdrive/output.h"
#include "tools/vdrive/state.h"
#include "tools/vdrive/tools.h"

namespace orv::vdrive {

namespace {

constexpr int kFail = 1;

struct CdrdaoArgs {
  std::string command;
  std::string source, device;
  bool simulate = false, noPause = false, eject = false;
  int speed = 0;
};

void cdrdaoUsage() {
  errLine("Usage: cdrdao copy [options]");
  errLine("  --device <x,y,z>        sets SCSI device of CD-writer");
  errLine("  --source-device <x,y,z> sets SCSI device of the CD-ROM reader");
  errLine("  --speed <writing-speed> selects writing speed");
  errLine("  --simulate              just perform a write simulation");
  errLine("  --on-the-fly            perform on-the-fly copy, no image file is created");
  errLine("  -n                      no pause before writing");
  errLine("  --eject                 ejects the CD after writing");
  errLine("  -v <verbose-level>      sets verbose level");
}

bool parseCdrdao(int argc, char** argv, CdrdaoArgs* a) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto arg = [&](std::string* v) {
      if (i + 1 >= argc) {
        errLine("Missing argument after: %s", s.c_str());
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (s == "--device") {
      if (!arg(&a->device)) return false;
    } else if (s == "--source-device") {
      if (!arg(&a->source)) return false;
    } else if (s == "--speed") {
      if (!arg(&v)) return false;
      a->speed = std::atoi(v.c_str());
    } else if (s == "-v" || s == "--driver" || s == "--source-driver" || s == "--buffers" ||
               s == "--paranoia-mode" || s == "--datafile" || s == "--session" || s == "--read-subchan" ||
               s == "--cddb-servers" || s == "--cddb-directory" || s == "--blank-mode") {
      if (!arg(&v)) return false;
    } else if (s == "--simulate") {
      a->simulate = true;
    } else if (s == "-n") {
      a->noPause = true;
    } else if (s == "--eject") {
      a->eject = true;
    } else if (s == "--on-the-fly" || s == "--reload" || s == "--force" || s == "--keepimage" || s == "--read-raw" ||
               s == "--fast-toc" || s == "--with-cddb" || s == "--tao-source" || s == "--overburn" ||
               s == "--buffer-under-run-protection" || s == "--keep") {
      // Of no consequence for a virtual copy.
    } else if (!s.empty() && s[0] == '-') {
      errLine("Illegal option: %s", s.c_str());
      cdrdaoUsage();
      return false;
    } else if (a->command.empty()) {
      a->command = s;
    } else {
      errLine("Too many arguments.");
      cdrdaoUsage();
      return false;
    }
  }
  return true;
}

std::string msfText(int64_t blocks) {
  return format("%02d:%02d:%02d", static_cast<int>(blocks / 4500), static_cast<int>(blocks / 75 % 60),
                static_cast<int>(blocks % 75));
}

void identityLine(const Drive& d, bool reader) {
  line("%s: %s %s\tRev: %s", d.address().c_str(), d.vendor.c_str(), d.product.c_str(), d.revision.c_str());
  line(reader ? "Using driver: Generic SCSI-3/MMC (read-only) (options 0x0000)"
              : "Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)");
  line("%s", "");
}

// Is the drive's unit ready? Consumes the probe faults as cdrecord does.
bool unitReady(LockedDrive& d) {
  // cdrdao waits for a drive that is spinning up.
  while (takeNotReady(d)) pause(1);
  if (takeNoMedium(d)) return false;
  return d->hasDisc() && !d->trayOpen;
}

int copyDisc(const StateDir& st, const CdrdaoArgs& a) {
  if (a.device.empty() || a.source.empty()) {
    errLine("ERROR: copy needs --source-device and --device.");
    return kFail;
  }
  std::optional<int> src = st.findDrive(a.source), dst = st.findDrive(a.device);
  if (!src) {
    errLine("ERROR: Cannot setup device %s.", a.source.c_str());
    return kFail;
  }
  if (!dst) {
    errLine("ERROR: Cannot setup device %s.", a.device.c_str());
    return kFail;
  }
  if (*src == *dst) {
    errLine("ERROR: Source and destination device are the same: a copy needs a reader and a writer.");
    return kFail;
  }
  DrivePair pair(st, *src, *dst);
  LockedDrive& r = pair.get(*src);
  LockedDrive& w = pair.get(*dst);
  identityLine(*r, true);
  identityLine(*w, false);
  if (!w->writer) {
    errLine("ERROR: Device %s is not a CD recorder.", a.device.c_str());
    return kFail;
  }
  w.prepare(true);
  if (!unitReady(r)) {
    errLine("ERROR: Unit not ready, giving up.");
    errLine("ERROR: Cannot read source disk (no disk in %s).", a.source.c_str());
    return kFail;
  }
  if (r->sessions.empty()) {
    errLine("ERROR: Source disk is empty.");
    return kFail;
  }
  if (!unitReady(w)) {
    errLine("ERROR: Unit not ready, giving up.");
    return kFail;
  }
  if (!w->kind().cd || !w->kind().recordable) {
    errLine("ERROR: Medium in %s is not a CD-R or CD-RW.", a.device.c_str());
    return kFail;
  }
  if (!w->blank()) {
    errLine("ERROR: Inserted disk is not empty.");
    return kFail;
  }

  // A disc-at-once copy takes the first session of the master.
  const DiscSession s = r->sessions.front();
  const int sectorBytes = s.audio ? 2352 : 2048;
  line("Track   Mode    Flags  Start                Length");
  line("------------------------------------------------------------");
  int64_t each = s.blocks / std::max(1, s.tracks);
  for (int t = 0; t < s.tracks; ++t) {
    int64_t start = s.start + t * each;
    line("%2d      %-5s   %d      %s(%6lld)     %s(%6lld)", t + 1, s.audio ? "AUDIO" : "DATA", s.audio ? 0 : 4,
         msfText(start).c_str(), static_cast<long long>(start), msfText(each).c_str(), static_cast<long long>(each));
  }
  line("Leadout %-5s   %d      %s(%6lld)", s.audio ? "AUDIO" : "DATA", s.audio ? 0 : 4,
       msfText(s.start + s.blocks).c_str(), static_cast<long long>(s.start + s.blocks));
  line("%s", "");
  if (s.blocks > w->freeBlocks()) {
    errLine("ERROR: Length of source disk (%lld blocks) exceeds capacity of CD-R (%lld blocks).",
            static_cast<long long>(s.blocks), static_cast<long long>(w->freeBlocks()));
    return kFail;
  }
  int top = w->topSpeed;
  int speed = a.speed > 0 ? std::min(a.speed, top) : top;
  line("Starting %s at speed %d...", a.simulate ? "simulation" : "write", speed);
  if (!a.noPause) {
    line("Pausing 10 seconds - hit CTRL-C to abort.");
    pause(10);
  }
  line("Process can be aborted with QUIT signal (usually CTRL-\\).");
  line("Turning BURN-Proof on");

  const bool dry = a.simulate;
  Fd srcFd, dstFd;
  if (!s.audio) {
    srcFd = openFile(st.discPath(r->number), O_RDONLY);
    if (!srcFd) {
      errLine("ERROR: Cannot read source disk: %s", errnoText(errno).c_str());
      return kFail;
    }
  }
  if (!dry) {
    w->writing = true;
    w.save();
    if (!s.audio) dstFd = w.openDiscForWrite();
  }
  const int64_t totalBytes = s.blocks * sectorBytes;
  const long long totalMB = totalBytes >> 20;
  const double rate = (s.audio ? kAudioRate : kCdRate) * speed;
  const bool fault = writeFaultArmed(*w, dry);
  const bool tty = ::isatty(1);
  line("Writing track 01 (mode %s)...", s.audio ? "AUDIO/AUDIO" : "MODE1/MODE1");
  if (s.audio && !dry) {
    // The tracks of an audio master are copied as its WAV files.
    makeDirs(st.tracksDir(w->number));
    for (int t = 0; t < s.tracks; ++t)
      copyFile(format("%s/track%02d.wav", st.tracksDir(r->number).c_str(), s.firstTrack + t),
               format("%s/track%02d.wav", st.tracksDir(w->number).c_str(), t + 1));
  }
  std::vector<char> buf(1 << 20);
  int64_t done = 0;
  long long shown = -1;
  while (done < totalBytes) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), totalBytes - done));
    if (!s.audio) {
      ssize_t got = std::max<ssize_t>(0, ::pread(srcFd.get(), buf.data(), n, s.start * 2048 + done));
      if (got < static_cast<ssize_t>(n)) std::memset(buf.data() + got, 0, n - static_cast<size_t>(got));
      if (!dry && ::pwrite(dstFd.get(), buf.data(), n, done) != static_cast<ssize_t>(n))
        throw Exception("cdrdao: vdrive: can't write the disc file: %s", errnoText(errno).c_str());
    }
    done += static_cast<int64_t>(n);
    pause(static_cast<double>(n) / rate);
    if (fault && done * 2 >= totalBytes) {
      strikeWriteFault(w);
      w->writing = false;
      w->spoiled = w->closed = true;
      w.save();
      if (tty) out("\n");
      errLine("ERROR: Write data failed.");
      errLine("ERROR: Sense key 3 (medium error), code 0x0C qualifier 0x00 (write error) at sector %lld.",
              static_cast<long long>(done / sectorBytes));
      errLine("ERROR: Writing failed.");
      return kFail;
    }
    long long mb = done >> 20;
    if (done < totalBytes && mb < totalMB && mb != shown) {
      out("Wrote %lld of %lld MB (Buffer 100%%).\r", mb, totalMB);
      shown = mb;
    }
  }
  line("Wrote %lld of %lld MB (Buffer 100%%).", totalMB, totalMB);
  line("Writing finished successfully.");
  line("Flushing cache...");
  pause(5);
  if (!dry) {
    w->sessions = {DiscSession{0, s.blocks, 1, s.tracks, s.audio}};
    w->closed = true;
    w->writing = false;
    w.save();
  }
  line("%s", dry ? "Simulation finished successfully." : "On-the-fly copy finished successfully.");
  if (a.eject) w.openTray();
  return 0;
}

}  // namespace

int cdrdaoMain(int argc, char** argv, bool dummyTwin) {
  CdrdaoArgs a;
  errLine("Cdrdao version 1.2.4-vdrive - Orvane virtual drive, no hardware");
  if (!parseCdrdao(argc, argv, &a)) return kFail;
  if (dummyTwin) a.simulate = true;
  if (a.command != "copy") {
    if (a.command.empty()) cdrdaoUsage();
    else errLine("Illegal command: %s (this cdrdao copies discs only)", a.command.c_str());
    return kFail;
  }
  try {
    StateDir st = StateDir::fromEnvironment();
    setScale(st.settings().scale);
    return copyDisc(st, a);
  } catch (const Exception& e) {
    errLine("ERROR: %s", e.message().c_str());
    return kFail;
  }
}

}  // namespace orv::vdrive

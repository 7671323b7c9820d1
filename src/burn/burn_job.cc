// The session burn and its tool steps. The image of an on-the-fly burn goes
// from mkisofs's standard output straight into cdrecord's standard input;
// the server itself reads only the tools' short message lines.
#include "burn/burn_job.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/string.h"
#include "base/sys.h"
#include "burn/copy_args.h"
#include "config/config.h"
#include "drive/disc.h"
#include "drive/process.h"
#include "store/session.h"
#include "store/store.h"


namespace orv {

namespace {

constexpr int kMkisofsTimeoutSeconds = 120;
constexpr int kImagePipeBytes = 1024 * 1024;

bool isTimeout(const Exception& e) { return e.message() == "timeout"; }

// The writer tray as the reservation sees it.
class JobTray : public WriterTray {
 public:
  explicit JobTray(BurnJob& job) : job_(job) {}
  void eject() override { job_.ejectWriter(); }
  void load() override { job_.loadWriter(); }
  bool noDisc(bool ejectEmpty) override { return job_.noDisc(ejectEmpty); }

 private:
  BurnJob& job_;
};

// The next line of `p`, or none at its end; a line that does not complete
// within a second leaves `*pending` set so that the caller can serve its
// other tool first (what was read stays buffered).
std::optional<std::string> readLineOrPending(Process& p, bool* pending) {
  *pending = false;
  try {
    return p.readLine(1);
  } catch (const Exception& e) {
    if (!isTimeout(e)) throw;
    *pending = true;
    return std::nullopt;
  }
}

// Reads the rest of `p`'s messages (they only go to its log). A tool that
// falls silent for the image time-out is terminated, which its result shows.
void drainMessages(Process& p) {
  try {
    while (p.readLine(kMkisofsTimeoutSeconds)) {
    }
  } catch (const Exception& e) {
    if (!isTimeout(e)) throw;
    p.terminate();
  }
}

}  // namespace

BurnJob::BurnJob(const BurnJobSetup& setup)
    : config_(setup.config),
      drives_(setup.drives),
      queues_(setup.queues),
      ctx_(setup.ctx),
      options_(setup.options),
      medium_(setup.medium),
      userID_(setup.userID) {}

DriveStatus& BurnJob::status() { return queues_.writerStatus()[writer_]; }

std::string BurnJob::imageFile() const { return imageFilePath(config_.spoolDir, writer_); }

void BurnJob::attachLog(Process& p) {
  std::string path = ctx_.subprocessLogPath();
  if (!path.empty()) p.setSubprocessLog(path);
}

ReservationSettings BurnJob::reservation() const {
  ReservationSettings s;
  s.noticeFile = config_.waitForCDFile;
  s.waitForCDMinutes = config_.waitForCD;
  s.ejectOnReservation = config_.ejectOnReservation;
  if (writer_ >= 0 && static_cast<size_t>(writer_) < drives_.writers.size())
    s.writerType = drives_.writerType(writer_);
  return s;
}

// ------------------------------------------------------------ session burn

void BurnJob::burnSession(Session& session) {
  jobStart_ = time(nullptr);
  queues_.writerQueue().enter(ctx_.connectionNumber());
  inQueue_ = true;
  try {
    writer_ = queues_.waitForWriter(ctx_);
    writingStart_ = time(nullptr);

    std::optional<std::string> first = session.firstTrack();
    if (!first) throw Exception("empty session");
    firstTrack_ = *first;
    tracks_.clear();
    for (std::optional<std::string> t = first; t; t = session.nextTrack()) tracks_.push_back(*t);
    struct stat st;
    dataJob_ = ::stat(firstTrack_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

    burnCopies(dataJob_ ? 'S' : 'I');
    ctx_.sendOK("cdrecord success");
  } catch (...) {
    releaseWriter(true);
    throw;
  }
  releaseWriter(false);
}

void BurnJob::burnCopies(char kind) {
  for (int copy = 1; copy <= options_.copies; ++copy) {
    reserveDisc();
    try {
      if (copyJob_)
        copyOneDisc();
      else
        writeOneCopy(copy);
    } catch (const Exception& e) {
      try {
        readTOC();
      } catch (const Exception& ignored) {
        log().note(3, "readTOC after a failed %s: %s", copyJob_ ? "copy" : "disc", ignored.message().c_str());
      }
      record(kind, e.message());
      throw;
    }
    record(kind, "OK");
    // A copy always comes out, so that the next blank can go in.
    if (copyJob_ || config_.ejectOnDone) ejectWriter();
    if (options_.copies == 1)
      log().write(3, "cdrecord success");
    else
      log().note(3, "cdrecord success (copy %d)", copy);
  }
}

void BurnJob::writeOneCopy(int /*copy*/) {
  if (options_.medium == kMediumDVDplusRW) {
    // growisofs formats and writes the disc itself (dvd_writer.cc).
    writeDVDplusRW();
  } else {
    if (options_.blankTOC) {
      ctx_.hint("blanking TOC");
      try {
        runCdrecordBlank("fast");
      } catch (const Exception& e) {
        // A CD-R cannot be blanked: the disc is simply written.
        if (medium_.erasable) throw;
        log().note(3, "blanking ignored (not erasable): %s", e.message().c_str());
      }
    }
    if (dataJob_) {
      ctx_.hint("making image");
      runMkisofs();
      ctx_.hint("image ready");
    }
    ctx_.hint("cdrecord started");
    writeTracks();
  }
  if (options_.verify) verify();
}

void BurnJob::record(char kind, const std::string& result) {
  DiscOutcome disc;
  disc.kind = kind;
  disc.result = result;
  disc.jobStart = jobStart_;
  disc.writingStart = writingStart_;
  disc.medium = &medium_;
  ctx_.recordDisc(disc);
}

void BurnJob::reserveDisc() {
  JobTray tray(*this);
  queues_.reserveWriter(ctx_, writer_, tray, reservation());
}

// Never throws: every job ends with its writer Free and out of the queue.
void BurnJob::releaseWriter(bool failed) {
  streamingMkisofs_.reset();  // a writing step that never came
  // The image is emptied while the writer is still this job's: the next
  // job on the writer makes its own image in the same file.
  if (writer_ >= 0) releaseImage();
  freeWriter(failed, config_.ejectOnDone);
}

void BurnJob::freeWriter(bool failed, bool ejectAfterFailure) {
  if (writer_ >= 0) {
    if (failed) {
      try {
        if (!noDisc(false) && ejectAfterFailure) ejectWriter();
      } catch (const std::exception& e) {
        log().note(3, "releasing writer %d: %s", writer_, e.what());
      }
    }
    queues_.writerStatus().setFree(writer_);
    writer_ = -1;
  }
  if (inQueue_) {
    queues_.writerQueue().leave(ctx_.connectionNumber());
    inQueue_ = false;
  }
}

void BurnJob::releaseImage() {
  if (!config_.removeSessions || config_.imageOnTheFly) return;
  Fd fd = openFile(imageFile(), O_WRONLY | O_TRUNC);
  if (!fd) log().note(3, "releaseImage %s: %s", imageFile().c_str(), errnoDetail(errno).c_str());
}

// ---------------------------------------------------------- image creation

void BurnJob::startMkisofs(Process& p, bool printSize, bool streaming) {
  if (options_.medium == kMediumCD && (medium_.lastSessionStart < 0 || medium_.nextSessionStart < 0)) readMsinfo();
  attachLog(p);

  ImageInputs in;
  in.imageFile = imageFile();
  in.userID = userID_;
  in.jobStart = jobStart_;
  in.lastSessionStart = medium_.lastSessionStart;
  in.nextSessionStart = medium_.nextSessionStart;
  if (options_.medium == kMediumCD && medium_.nextSessionStart > 0 && !options_.blankTOC) in.writerEntry = writerEntry();
  in.forGrowisofs = options_.medium == kMediumDVDplusRW;
  if (options_.bootImage) {
    struct stat st;
    std::string boot = firstTrack_ + "/" + *options_.bootImage;
    in.bootImageSize = ::stat(boot.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  }
  struct stat st;
  in.defaultFilesExist = !config_.defaultFilesDir.empty() && ::stat(config_.defaultFilesDir.c_str(), &st) == 0;
  addArgs(p, mkisofsArguments(config_, options_, in, printSize));
  p.traceArgs();
  // While the image streams to cdrecord the messages must be kept out of it.
  p.start(firstTrack_, streaming);
}

void BurnJob::runMkisofs() {
  status().percent = 0;
  status().state = DriveState::CreatingImage;
  log().write(2, "Server::run_mkisofs " + firstTrack_);

  Process p(config_, config_.mkisofsPath);
  const bool measure = config_.imageOnTheFly;
  startMkisofs(p, measure, measure);
  streamingMkisofs_.reset();
  // Not when the image continues a disc: then mkisofs reads the previous
  // session from the drive, which one run at a time should do.
  const bool overlap =
      measure && !(options_.medium == kMediumCD && medium_.nextSessionStart > 0 && !options_.blankTOC);
  // Whatever ends the measurement early also stops the writing step's mkisofs.
  struct StopStreaming {
    std::unique_ptr<Process>& streaming;
    bool keep = false;
    ~StopStreaming() {
      if (!keep) streaming.reset();
    }
  } stopStreaming{streamingMkisofs_};
  for (;;) {
    std::optional<std::string> line;
    try {
      line = p.readLine(kMkisofsTimeoutSeconds);
    } catch (const Exception& e) {
      if (!isTimeout(e)) throw;
      p.terminate();
      throw Exception("mkisofs timeout");
    }
    if (!line) break;
    if (overlap && !streamingMkisofs_) {
      // The measuring run has begun (its first line is here, so it also
      // comes first in any record of the calls): the run that streams the
      // image into cdrecord starts now and reads the tree meanwhile; its
      // output waits in the pipe until cdrecord takes it.
      streamingMkisofs_ = std::make_unique<Process>(config_, config_.mkisofsPath);
      startMkisofs(*streamingMkisofs_, false, true);
    }
    ctx_.toolLine("MKISOFS", *line);
    MkisofsLine m = readMkisofsLine(*line);
    if (m.scheduledSectors) medium_.imageSectors = *m.scheduledSectors;
    if (m.extentsWritten) {
      medium_.imageKB = 2 * *m.extentsWritten;
      log().note(3, "mkisofs extentsWritten = %d MB", medium_.imageKB / 1024);
    }
    if (m.kbytes) {
      ctx_.hint(format("KByte %lld", *m.kbytes));
    } else if (m.percent) {
      ctx_.hint(format("%s %f", "percentDone", *m.percent));
      status().percent = static_cast<int>(*m.percent);
    }
  }
  if (!Process::succeeded(p.getResult())) throw Exception("can't make CD-image");
  stopStreaming.keep = true;
}

// -------------------------------------------------------------- CD writing

void BurnJob::writeTracks() {
  try {
    runCdrecord2();
  } catch (const Exception& e) {
    if (e.message() == "restartWithoutMulti") {
      // Too little room for a further session: this disc gets closed.
      options_.closeCD = true;
      runCdrecord2();
      return;
    }
    if (e.message() == "perhaps a DVD+RW") throw Exception("Invalid medium!");
    throw;
  }
}

void BurnJob::runCdrecord2() {
  writingStart_ = time(nullptr);
  status().buffer = 100;
  status().percent = 0;
  status().state = DriveState::Writing;
  log().write(4, "Server::run_cdrecord2");

  Cdrecord cd(config_, writer_, &medium_);
  TrackSet tracks;
  tracks.data = dataJob_;
  tracks.imageSectors = medium_.imageSectors;
  tracks.imageFile = imageFile();
  if (!dataJob_) tracks.tracks = tracks_;
  addArgs(cd, cdrecordArguments(config_, options_, tracks));
  if (options_.overburn) cd.setOverburnAllowed(true);

  const bool onTheFly = dataJob_ && config_.imageOnTheFly;
  std::unique_ptr<Process> mk;
  if (onTheFly) {
    // The one runMkisofs started beside the measurement, else a new one.
    mk = std::move(streamingMkisofs_);
    if (!mk) {
      mk = std::make_unique<Process>(config_, config_.mkisofsPath);
      startMkisofs(*mk, false, true);
    }
    // The image runs through a pipe between the two tools, never through us.
    // A larger pipe lets each tool move bigger blocks per wake-up and keeps
    // a reserve for the writer; the system may refuse (then 64 KiB stay).
    Fd image = mk->releaseOutput();
    if (image) ::fcntl(image.get(), F_SETPIPE_SZ, kImagePipeBytes);
    cd.setInput(std::move(image));
  }
  cd.traceArgs();
  attachLog(cd);
  cd.start();
  // The real-time priority only once cdrecord runs: a producer at that
  // priority can hold this thread's processor until the pipe is full, which
  // would keep cdrecord from starting while mkisofs reads the tree.
  if (mk) setRealTimePriority(config_, mk->pid());

  bool mkWatched = mk != nullptr;
  long reads = 0;
  for (;;) {
    bool cdReady = cd.lineBuffered();
    bool mkReady = mkWatched && mk->lineBuffered();
    if (!cdReady && !mkReady) {
      struct pollfd fds[2];
      nfds_t n = 0;
      fds[n++] = {cd.lineFd(), POLLIN, 0};
      if (mkWatched) fds[n++] = {mk->lineFd(), POLLIN, 0};
      int r = ::poll(fds, n, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Exception("poll failed: %s", errnoText(errno).c_str());
      }
      cdReady = fds[0].revents != 0;
      mkReady = mkWatched && fds[1].revents != 0;
    }
    if (mkReady) {
      // mkisofs's messages only go to its log file.
      do {
        bool pending = false;
        std::optional<std::string> line = readLineOrPending(*mk, &pending);
        log().trace("imageOTF", "mkisofs read %ld", ++reads);
        if (pending) break;
        if (!line) {
          mkWatched = false;
          break;
        }
      } while (mk->lineBuffered());
    }
    if (!cdReady) continue;
    bool ended = false;
    do {
      bool pending = false;
      std::optional<std::string> line = readLineOrPending(cd, &pending);
      log().trace("imageOTF", "cdrecord read %ld", ++reads);
      if (pending) break;
      if (!line) {
        ended = true;
        break;
      }
      onWriteLine(cd, *line);
    } while (cd.lineBuffered());
    if (ended) break;
  }

  // A failed cdrecord explains the failure itself; mkisofs then mostly
  // died of the closed image pipe.
  if (!Process::succeeded(cd.getResult())) throw cdrecordError(cd);
  if (mk) {
    // cdrecord pads a short image with zeros and ends well: only mkisofs's
    // own result tells whether the disc holds the whole image. Its last
    // messages are read first, so that none of them meets a closed pipe.
    if (mkWatched) drainMessages(*mk);
    int mkResult = mk->getResult();
    if (!Process::succeeded(mkResult)) {
      log().note(3, "mkisofs ended with %s while writing", Process::resultText(mkResult).c_str());
      throw Exception("can't make CD-image");
    }
  }
  if (medium_.singleSession) ctx_.hint("CD was closed");
}

void BurnJob::onWriteLine(Cdrecord& cd, const std::string& line) {
  ctx_.toolLine("CDRECORD", line);
  if (cd.progressKind() == Cdrecord::Progress::Capacity) {
    ctx_.hint(capacityHint(medium_.totalBlocks, medium_.currentBlocks, medium_.remainingBlocks, medium_.sectorSize));
  } else if (cd.progressKind() == Cdrecord::Progress::Write) {
    ctx_.hint(format("Track 01: %lld of %lld", static_cast<long long>(cd.writtenMB()),
                     static_cast<long long>(cd.totalMB())));
    status().percent = percentOf(cd.writtenMB(), cd.totalMB());
    status().buffer = cd.fifo();
  } else if (startsWith(line, "Fixating...")) {
    status().buffer = 100;
    status().percent = 0;
    status().state = DriveState::Fixating;
    ctx_.hint("fixating");
  }
}

// ---------------------------------------------------------------- blanking

void BurnJob::runCdrecordBlank(const std::string& kind) {
  beginStep(DriveState::Blanking, "Server::run_cdrecordBlank");

  Cdrecord cd(config_, writer_, &medium_);
  cd.addArg("blank=%s", kind.c_str());
  if (config_.gracetimeSet()) cd.addArg("gracetime=%d", config_.gracetime());
  cd.addArg("speed=%d", options_.speed);
  cd.addArg("-v");
  cd.traceArgs();
  attachLog(cd);
  cd.start();
  // The queues' clock, so that a test can move time on.
  const WaitTiming& timing = queues_.timing();
  const time_t start = timing.now();
  for (;;) {
    std::optional<std::string> line;
    try {
      line = cd.readLine(1);
    } catch (const Exception& e) {
      if (!isTimeout(e)) throw;
      double p = blankPercent(static_cast<long>(timing.now() - start), blankExpectedSeconds(kind, medium_));
      ctx_.hint(format("%s %f", "percentDone", p));
      status().percent = static_cast<int>(p);
      continue;
    }
    if (!line) break;
    ctx_.toolLine("CDRECORD", *line);
  }
  if (Process::succeeded(cd.getResult())) {
    ctx_.hint(format("%s %f", "percentDone", 100.0));
    status().percent = 100;
    return;
  }
  throw cdrecordError(cd);
}

void BurnJob::beginStep(DriveState state, const char* step) {
  status().buffer = 100;
  status().percent = 0;
  status().state = state;
  log().write(4, step);
}

Exception BurnJob::cdrecordError(const Cdrecord& cd) {
  std::optional<std::string> error = cd.errorText();
  return Exception(error ? *error : std::string("unknown cdrecord error"));
}

// --------------------------------------------------- inspection and tray

DiscCalls BurnJob::disc() {
  DiscHooks hooks;
  hooks.hint = [this](std::string_view text) { ctx_.hint(text); };
  hooks.nextSubprocessLogPath = [this] { return ctx_.subprocessLogPath(); };
  return DiscCalls(config_, writer_, medium_, std::move(hooks));
}

bool BurnJob::noDisc(bool ejectEmpty) { return disc().noDisc(ejectEmpty); }
void BurnJob::readATIP() { disc().readATIP(); }
void BurnJob::readTOC() { disc().readTOC(); }
void BurnJob::readMsinfo() { disc().readMsinfo(); }
void BurnJob::ejectWriter() { disc().ejectWriter(); }
void BurnJob::loadWriter() { disc().loadWriter(); }

// ------------------------------------------------------ real-time priority

bool setRealTimePriority(const Config& config, pid_t pid, int priority) {
  struct sched_param param = {};
  param.sched_priority = priority;
  if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return true;

  // The helper may hold the right that the server lacks.
  std::string program = config.OrvprioPath;
  std::string pidText = std::to_string(pid), policy = "RR", prio = std::to_string(priority);
  char* argv[] = {program.data(), pidText.data(), policy.data(), prio.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = spawnProgram(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  bool ok = child > 0 && retryEintr([&] { return ::waitpid(child, &status, 0); }) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  if (!ok) log().note(4, "Cannot set scheduler to RR %d", priority);
  return ok;
}

}  // namespace orv

// The copy job (a master disc in a reader onto blank discs in a writer) and
// the blank job, with the cdrecord and cdrdao copy steps.
//
// States of a copy (burnCopy):
//   reader queued  - in the reader queue until a reader is free
//   holding reader - the reader is taken and ejected for the master disc
//   writer queued  - in the writer queue; then the writer is taken and the
//                    client is asked to insert the master
//   per copy:
//     reserved     - reserveWriter: wait for a blank disc
//     blanking     - with blankTOC: a fast blank
//     copying      - reader Reading; cdrecord -isosize or cdrdao copies
//     verifying    - with verify: Orvcheck compares the copy with the master
//     recorded     - a "C" record; the copy is always ejected
//   done           - reader ejected, "OK cdrecord success"
//   released       - on every path: writer and reader Free and out of their
//                    queues; after a failure the disc is recorded with the
//                    error, the copy and the master are ejected
//
// States of a blank (blankDisc):
//   queued, holding - as for a session burn
//   reserved        - reserveWriter, then ATIP and table of contents
//   blanking        - cdrecord blank=<kind> with an estimated progress
//   done            - eject when ejectOnDone, "OK cdrecord success"
//   released        - writer Free and out of the queue; after a failure the
//                     disc is ejected when ejectOnDone says so
#include <ctime>
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "burn/burn_job.h"
#include "burn/copy_args.h"
#include "config/config.h"
#include "drive/cdrdao.h"
#include "drive/disc.h"
#include "drive/process.h"

namespace orv {

namespace {

template <typename T>
const T& entryOf(const std::vector<T>& list, int index, const char* what) {
  if (index < 0 || static_cast<size_t>(index) >= list.size())
    throw Exception("invalid %s number %d", what, index);
  return list[static_cast<size_t>(index)];
}

// Whether reader `reader` holds a disc with its tray closed: its answer to
// TEST UNIT READY ("cdrecord dev=<entry> -inq -V"). The lines are read by
// the cdrecord interpreter of `writer`, which is never started itself.
bool readerHoldsDisc(const Config& config, int reader, int writer) {
  Process p(config, config.cdrecordPath());
  p.addArg("dev=%s", entryOf(config.CDROMs, reader, "reader").c_str());
  p.addArg("-inq");
  p.addArg("-V");
  Cdrecord probe(config, writer, nullptr);
  try {
    p.start();
    while (std::optional<std::string> line = p.readLine(0)) probe.interpretLine(*line);
  } catch (const Exception& e) {
    log().note(3, "probing reader %d: %s", reader, e.message().c_str());
    return false;
  }
  return Process::succeeded(p.getResult()) && probe.unitReadySucceeded();
}

}  // namespace

DriveStatus& BurnJob::readerStatus() { return queues_.readerStatus()[reader_]; }

std::string BurnJob::readerEntry() const { return entryOf(config_.CDROMs, reader_, "reader"); }

std::string BurnJob::readerDevice() const { return entryOf(drives_.readers, reader_, "reader").device; }

std::string BurnJob::writerEntry() const { return entryOf(config_.CDwriters, writer_, "writer"); }

std::string BurnJob::writerDevice() const { return entryOf(drives_.writers, writer_, "writer").device; }

// ------------------------------------------------------------------- copy

void BurnJob::burnCopy() {
  copyJob_ = true;
  jobStart_ = time(nullptr);
  try {
    queues_.readerQueue().enter(ctx_.connectionNumber());
    inReaderQueue_ = true;
    reader_ = queues_.waitForReader(ctx_);
    // The user puts the master disc into the open tray.
    ejectReader(config_, reader_);

    queues_.writerQueue().enter(ctx_.connectionNumber());
    inQueue_ = true;
    writer_ = queues_.waitForWriter(ctx_);
    writingStart_ = time(nullptr);
    ctx_.info(format("Please insert the master CD into the CD-ROM drive No. %d!", reader_ + 1));
    waitForMaster();

    burnCopies('C');
    ejectReader(config_, reader_);
    ctx_.sendOK("cdrecord success");
  } catch (...) {
    releaseCopyDrives(true);
    throw;
  }
  releaseCopyDrives(false);
}

// The reader's tray was opened for the master; a writer that already holds
// a blank would otherwise start the copy before the user could put it in.
// Polls like the writer reservation: any client input cancels, and the wait
// ends after waitForCD minutes.
void BurnJob::waitForMaster() {
  const WaitTiming& timing = queues_.timing();
  const std::time_t deadline = timing.now() + static_cast<std::time_t>(config_.waitForCD) * 60;
  while (!readerHoldsDisc(config_, reader_, writer_)) {
    if (timing.now() > deadline) throw Exception("no master CD in the CD-ROM drive No. %d", reader_ + 1);
    if (ctx_.quiet())
      sleepMs(timing.discPollMs);
    else if (ctx_.inputPending(timing.discPollMs))
      throw Exception(std::string("waiting for the master CD cancelled"));
  }
}

void BurnJob::copyOneDisc() {
  if (options_.blankTOC) {
    ctx_.hint("blanking TOC");
    runCdrecordBlank("fast");
  }
  ctx_.hint("cdrecord started");
  readerStatus().state = DriveState::Reading;
  if (config_.cdrdao)
    runCdrdaoCopy();
  else
    runCdrecordCopy();
  // cdrecord copies only the master's data track; cdrdao tells what track 1 is.
  if (options_.verify && (!config_.cdrdao || medium_.dataFirstTrack)) verify();
}

// Never throws: every copy ends with both drives Free and out of their queues.
void BurnJob::releaseCopyDrives(bool failed) {
  // A failed copy leaves the disc to be taken out, whatever ejectOnDone says.
  freeWriter(failed, true);
  if (reader_ >= 0) {
    if (failed) {
      try {
        ejectReader(config_, reader_);
      } catch (const std::exception& e) {
        log().note(3, "releasing reader %d: %s", reader_, e.what());
      }
    }
    queues_.readerStatus().setFree(reader_);
    reader_ = -1;
  }
  if (inReaderQueue_) {
    queues_.readerQueue().leave(ctx_.connectionNumber());
    inReaderQueue_ = false;
  }
}

void BurnJob::runCdrecordCopy() {
  writingStart_ = time(nullptr);
  beginStep(DriveState::Writing, "Server::run_cdrecordCopy");

  Cdrecord cd(config_, writer_, &medium_);
  addArgs(cd, cdrecordCopyArguments(config_, options_, readerDevice()));
  cd.traceArgs();
  attachLog(cd);
  cd.start();
  while (std::optional<std::string> line = cd.readLine(0)) onWriteLine(cd, *line);
  if (Process::succeeded(cd.getResult())) {
    if (medium_.singleSession) ctx_.hint("CD was closed");
    return;
  }
  throw cdrecordError(cd);
}

void BurnJob::runCdrdaoCopy() {
  writingStart_ = time(nullptr);
  beginStep(DriveState::Writing, "Server::run_cdrdaoCopy");

  Cdrdao cd(config_, &medium_);
  addArgs(cd, cdrdaoCopyArguments(config_, options_, readerEntry(), writerEntry()));
  cd.traceArgs();
  attachLog(cd);
  cd.start();
  std::string last;  // cdrdao's last words explain a failed copy
  while (std::optional<std::string> line = cd.readLine(0)) {
    ctx_.toolLine("CDRECORD", *line);
    if (line->find_first_not_of(" \t") != std::string::npos) last = *line;
    if (cd.progressKind() != Cdrdao::Progress::Write) continue;
    ctx_.hint(format("Track 01: %d of %d", cd.writtenMB(), cd.totalMB()));
    status().percent = percentOf(cd.writtenMB(), cd.totalMB());
    status().buffer = cd.buffer();
  }
  int result = cd.getResult();
  if (Process::succeeded(result)) return;
  log().note(3, "result of cdrdao = %d (%s)", result, Process::resultText(result).c_str());
  throw Exception(last.empty() ? std::string("cdrdao copy failed") : last);
}

// ------------------------------------------------------------------ blank

void BurnJob::blankDisc(const std::string& commandLine) {
  try {
    queues_.writerQueue().enter(ctx_.connectionNumber());
    inQueue_ = true;
    writer_ = queues_.waitForWriter(ctx_);
    const std::string kind = blankKind(commandLine);

    reserveDisc();
    readATIP();
    readTOC();

    ctx_.hint("cdrecord started");
    runCdrecordBlank(kind);
    // cdrecord only lists its kinds then, and may well end with 0: the disc
    // is not blanked, so the job must not answer success.
    if (kind == "help") throw Exception(std::string("blank [all | fast | session]"));
    status().percent = 100;
    try {
      readTOC();
    } catch (const Exception& ignored) {
      log().note(3, "readTOC after blanking: %s", ignored.message().c_str());
    }
    if (config_.ejectOnDone) ejectWriter();
    log().write(3, "cdrecord success");
    ctx_.sendOK("cdrecord success");
  } catch (...) {
    // A blank has no image of its own to empty.
    freeWriter(true, config_.ejectOnDone);
    throw;
  }
  freeWriter(false, config_.ejectOnDone);
}

}  // namespace orv

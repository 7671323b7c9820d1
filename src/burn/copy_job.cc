// The copy job's steps on the drives: the reader, the wait for the master,
// and the copy with cdrecord or cdrdao.
#include <ctime>
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"
#include "burn/burn_job.h"
#include "burn/copy_args.h"
#include "config/config.h"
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
    while (LineRead line = p.readLine(0)) probe.interpretLine(*line);
  } catch (const Exception& e) {
    log().note(3, "probing reader %d: %s", reader, e.message().c_str());
    return false;
  }
  return Process::succeeded(p.getResult()) && probe.unitReadySucceeded();
}

}  // namespace

void BurnJob::useReader(int reader) {
  reader_ = reader;
  copyJob_ = true;
}

DriveStatus& BurnJob::readerStatus() { return queues_.readerStatus()[reader_]; }

std::string BurnJob::readerEntry() const { return entryOf(config_.CDROMs, reader_, "reader"); }

std::string BurnJob::readerDevice() const { return entryOf(drives_.readers, reader_, "reader").device; }

std::string BurnJob::writerDevice() const { return entryOf(drives_.writers, writer_, "writer").device; }

void BurnJob::ejectReader() { orv::ejectReader(config_, reader_); }

// The reader's tray was opened for the master; a writer that already holds
// a blank would otherwise start the copy before the user could put it in.
// Polls like the writer reservation: any client input cancels, and the wait
// ends after waitForCD minutes.
void BurnJob::waitForMaster() {
  const WaitTiming& timing = queues_.timing();
  const std::time_t deadline = timing.now() + static_cast<std::time_t>(config_.waitForCD) * 60;
  while (!readerHoldsDisc(config_, reader_, writer_)) {
    if (timing.now() > deadline) throw Exception(protocol::kNoMasterCD, reader_ + 1);
    if (ctx_.waitOrCancelled(timing.discPollMs))
      throw Exception(std::string(protocol::kWaitingForMasterCancelled));
  }
}

void BurnJob::copyDisc() {
  readerStatus().state = DriveState::Reading;
  if (config_.cdrdao)
    cdWriter().copyWithCdrdao(readerEntry());
  else
    cdWriter().copyWithCdrecord(readerDevice());
}

// cdrecord copies only the master's data track; cdrdao tells what track 1 is.
bool BurnJob::copyVerifiable() const { return !config_.cdrdao || medium_.dataFirstTrack; }

}  // namespace orv

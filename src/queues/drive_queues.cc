// Writer and reader queues, and the writer reservation for one disc.
#include "queues/drive_queues.h"

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"
#include "base/string.h"
#include "base/sys.h"

namespace orv {

DriveQueues::DriveQueues(int capacity, int writers, int readers)
    : writerQueue_(capacity), readerQueue_(capacity), writerStatus_(writers), readerStatus_(readers) {}

int DriveQueues::takeDrive(ClientWait& ctx, ServiceQueue& queue, DriveStatusTable& table,
                           const char* cancelled) {
  if (waitForService(ctx, queue, table.drives() - 1, timing_) != 0) throw Exception(std::string(cancelled));
  int i = table.takeFree();
  // The queue admits no more connections than there are drives, and a job
  // frees its drive before it leaves the queue; a miss is a broken job.
  if (i < 0) throw Exception("internal error: no free drive");
  return i;
}

int DriveQueues::waitForWriter(ClientWait& ctx) {
  return takeDrive(ctx, writerQueue_, writerStatus_, protocol::kWaitingForWriterCancelled);
}

int DriveQueues::waitForReader(ClientWait& ctx) {
  return takeDrive(ctx, readerQueue_, readerStatus_, protocol::kWaitingForReaderCancelled);
}

namespace {

void replaceFirst(std::string& s, std::string_view what, const std::string& with) {
  size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string fillReservationLine(std::string line, int minutes, int writerNo, const std::string& writerType) {
  std::string m = std::to_string(minutes);
  replaceFirst(line, "%d", m);
  replaceFirst(line, "$reservedMinutes", m);
  replaceFirst(line, "$writerNo", std::to_string(writerNo));
  replaceFirst(line, "$writerType", writerType);
  return line;
}

void DriveQueues::sendReservationMessage(JobContext& ctx, int writer, const ReservationSettings& settings) {
  std::string text;
  if (!tryReadFile(settings.noticeFile, &text)) {
    ctx.info("Please insert a CD-R(W)!");
    return;
  }
  // Lines as a 1024-byte line reader yields them: at most 1023 characters,
  // a longer line arrives in pieces.
  for (std::string_view line : splitLines(text, 1023))
    ctx.info(
        fillReservationLine(std::string(line), settings.waitForCDMinutes, writer + 1, settings.writerType));
}

void DriveQueues::reserveWriter(JobContext& ctx, int writer, WriterTray& tray,
                                const ReservationSettings& settings) {
  if (settings.ejectOnReservation) tray.eject();
  sendReservationMessage(ctx, writer, settings);
  const bool offline = ctx.burnOffline();
  if (offline) {
    ctx.sendOK(protocol::kBurningOffline);
    ctx.setQuiet();
  } else {
    ctx.hint(protocol::hint::kWriterReserved);
  }
  DriveStatus& d = writerStatus_[writer];
  const int64_t deadline = static_cast<int64_t>(timing_.now()) + int64_t{settings.waitForCDMinutes} * 60;
  d.deadline = deadline;
  writerStatus_.setOwner(writer, ctx.connectionNumber(), ctx.ownerText());
  d.state = DriveState::Reserved;
  log().note(2, "writer reserved - waiting for CD");

  bool cancelled = false, timedOut = false;
  for (;;) {
    if (!tray.noDisc(true)) break;
    if (cancelled || timedOut) break;
    // Offline, the connection is quiet by now: only the disc or the deadline ends the wait.
    if (ctx.waitOrCancelled(timing_.discPollMs)) cancelled = true;
    timedOut = static_cast<int64_t>(timing_.now()) > deadline;
  }
  if (cancelled || timedOut) {
    tray.load();
    throw Exception(std::string(cancelled ? protocol::kReservationCancelled : protocol::kReservationTimeout));
  }
  ctx.hint(protocol::hint::kDiscDetected);
  ctx.resetMediumInfo();
}

}  // namespace orv

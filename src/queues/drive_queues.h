// The process-wide writer and reader queues with their drive status tables,
// and the reservation of a writer for one disc.
//
// A connection passes through these states:
//   not queued      - before a job enters a queue
//   queued          - waitForWriter/waitForReader: waiting, "rank N" hints
//   holding a drive - the drive's entry is Reserved and belongs to the job
//   reserved        - reserveWriter: notice sent, polling for a disc until
//                     the deadline or a cancel; offline jobs go quiet here
//   working         - the burn steps set Blanking .. Reading
//   released        - the job sets the drive Free and leaves the queue
#pragma once

#include <string>

#include "queues/drive_status.h"
#include "queues/job_context.h"
#include "queues/job_table.h"
#include "queues/service_queue.h"

namespace orv {

// Tray control and disc probe of one writer, provided by the burn engine.
class WriterTray {
 public:
  virtual ~WriterTray() = default;
  virtual void eject() = 0;
  virtual void load() = 0;
  // True when the writer holds no disc; with `ejectEmpty` an empty closed
  // tray is opened so that the user can insert one.
  virtual bool noDisc(bool ejectEmpty) = 0;
};

// What a reservation needs from the configuration and the drive detection.
struct ReservationSettings {
  std::string noticeFile;        // the "waitForCD" notice in the configuration directory
  int waitForCDMinutes = 10;     // waitForCD
  bool ejectOnReservation = false;
  std::string writerType = "unknown";  // type of the reserved writer
};

class DriveQueues {
 public:
  // Queues of `capacity` (maxOpenConnections) entries and tables of
  // `writers` and `readers` drives.
  DriveQueues(int capacity, int writers, int readers);

  ServiceQueue& writerQueue() { return writerQueue_; }
  ServiceQueue& readerQueue() { return readerQueue_; }
  DriveStatusTable& writerStatus() { return writerStatus_; }
  DriveStatusTable& readerStatus() { return readerStatus_; }
  const DriveStatusTable& writerStatus() const { return writerStatus_; }
  const DriveStatusTable& readerStatus() const { return readerStatus_; }
  WaitTiming& timing() { return timing_; }
  // The jobs that have an ID, waiting or holding drives.
  JobTable& jobs() { return jobs_; }

  // Waits for a place among the first `writers` entries of the writer queue
  // (which the connection has entered), then takes a free writer and
  // returns its index. Throws "waiting for writer cancelled".
  int waitForWriter(ClientWait& ctx);
  // The same for readers; throws "waiting for reader cancelled".
  int waitForReader(ClientWait& ctx);

  // Sends the reservation notice for `writer` as INFO lines.
  void sendReservationMessage(JobContext& ctx, int writer, const ReservationSettings& settings);
  // Once per disc after waitForWriter: sends the notice, then polls the
  // writer until it holds a disc. With burnOffline the client's command is
  // answered "burning offline" at once and the connection goes quiet; such a
  // wait ends only by a disc or the deadline. Throws "reservation cancelled"
  // or "reservation timeout" (after closing the tray).
  void reserveWriter(JobContext& ctx, int writer, WriterTray& tray, const ReservationSettings& settings);

 private:
  int takeDrive(ClientWait& ctx, ServiceQueue& queue, DriveStatusTable& table, const char* cancelled);

  ServiceQueue writerQueue_, readerQueue_;
  DriveStatusTable writerStatus_, readerStatus_;
  WaitTiming timing_;
  JobTable jobs_;
};

// The notice line with its placeholders filled: the first "%d" and the first
// "$reservedMinutes" by `minutes`, the first "$writerNo" by `writerNo`, the
// first "$writerType" by `writerType`.
std::string fillReservationLine(std::string line, int minutes, int writerNo, const std::string& writerType);

}  // namespace orv

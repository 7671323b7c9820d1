// A job's hold on one writer or reader: its place in the drive's queue and
// the drive taken from the status table, released on every path.
#pragma once

#include <functional>

#include "queues/drive_queues.h"

namespace orv {

enum class DriveKind { Writer, Reader };

// Made by a job when it needs a drive: enters the queue of `kind` (throws
// "too many users at the same time" with nothing entered), waits for a
// place and takes a free drive (throws "waiting for writer cancelled" or
// "waiting for reader cancelled" after leaving the queue again).
//
// The destructor runs the release action (when one is set), then sets the
// drive Free, then leaves the queue. The action learns whether the lease
// ends by an exception, so that a failed job can take its disc out; it must
// not throw (DriveLease logs and swallows what it throws).
class DriveLease {
 public:
  using ReleaseAction = std::function<void(bool failed)>;

  DriveLease(DriveQueues& queues, ClientWait& client, DriveKind kind);
  DriveLease(const DriveLease&) = delete;
  DriveLease& operator=(const DriveLease&) = delete;
  ~DriveLease();

  int index() const { return index_; }
  DriveStatus& status() { return table()[index_]; }
  // Run by the destructor while the drive is still this job's.
  void onRelease(ReleaseAction action) { release_ = std::move(action); }

 private:
  // The place in the queue; left by its destructor, also when taking the
  // drive throws.
  class QueuePlace {
   public:
    QueuePlace(ServiceQueue& queue, ClientWait& client) : queue_(queue), connection_(client.connectionNumber()) {
      queue_.enter(connection_);
      client.enteredQueue();
    }
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() { queue_.leave(connection_); }

   private:
    ServiceQueue& queue_;
    int connection_;
  };

  DriveStatusTable& table() { return kind_ == DriveKind::Writer ? queues_.writerStatus() : queues_.readerStatus(); }

  DriveQueues& queues_;
  const DriveKind kind_;
  QueuePlace place_;
  int index_;
  const int exceptionsAtStart_;
  ReleaseAction release_;
};

}  // namespace orv

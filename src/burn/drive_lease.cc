// Drive leases.
#include "burn/drive_lease.h"

#include <exception>

#include "base/log.h"

namespace orv {

DriveLease::DriveLease(DriveQueues& queues, ClientWait& client, DriveKind kind)
    : queues_(queues),
      kind_(kind),
      place_(kind == DriveKind::Writer ? queues.writerQueue() : queues.readerQueue(), client),
      index_(kind == DriveKind::Writer ? queues.waitForWriter(client) : queues.waitForReader(client)),
      exceptionsAtStart_(std::uncaught_exceptions()) {
  client.tookDrive(kind == DriveKind::Writer, index_);
}

DriveLease::~DriveLease() {
  if (release_) {
    const bool failed = std::uncaught_exceptions() > exceptionsAtStart_;
    try {
      release_(failed);
    } catch (const std::exception& e) {
      log().note(3, "releasing %s %d: %s", kind_ == DriveKind::Writer ? "writer" : "reader", index_, e.what());
    }
  }
  table().setFree(index_);
  // place_ leaves the queue after this body.
}

}  // namespace orv

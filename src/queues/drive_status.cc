// Drive status tables.
#include "queues/drive_status.h"

#include <algorithm>

namespace orv {

DriveStatusTable::DriveStatusTable(int drives) : drives_(std::clamp(drives, 0, kMaxDrives)) {}

int DriveStatusTable::takeFree() {
  MutexLock lock(mutex_);
  for (int i = 0; i < drives_; ++i) {
    DriveStatus& d = entries_[static_cast<size_t>(i)];
    if (d.state.load() == DriveState::Free) {
      d.state = DriveState::Reserved;
      return i;
    }
  }
  return -1;
}

void DriveStatusTable::setFree(int i) {
  if (i < 0 || i >= drives_) return;
  MutexLock lock(mutex_);
  DriveStatus& d = entries_[static_cast<size_t>(i)];
  d.ownerConnection = -1;
  d.percent = 0;
  d.deadline = 0;
  d.buffer = 100;
  ownerTexts_[static_cast<size_t>(i)].clear();
  d.state = DriveState::Free;
}

void DriveStatusTable::setOwner(int i, int connection, std::string text) {
  if (i < 0 || i >= drives_) return;
  MutexLock lock(mutex_);
  entries_[static_cast<size_t>(i)].ownerConnection = connection;
  ownerTexts_[static_cast<size_t>(i)] = std::move(text);
}

std::string DriveStatusTable::ownerText(int i) const {
  if (i < 0 || i >= drives_) return {};
  MutexLock lock(mutex_);
  return ownerTexts_[static_cast<size_t>(i)];
}

bool DriveStatusTable::creatingImage() const {
  for (int i = 0; i < drives_; ++i) {
    const DriveStatus& d = entries_[static_cast<size_t>(i)];
    if (d.state.load() == DriveState::CreatingImage && d.percent.load() <= 99) return true;
  }
  return false;
}

}  // namespace orv

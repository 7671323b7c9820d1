// A ByteSource over bytes held in memory, for the tests of uploads: it hands
// out at most `chunk` bytes a read (as a socket might) and tells how much is
// left unread. Header-only; tests only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "store/upload.h"

namespace orv::testing {

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data, size_t chunk = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), chunk_(chunk) {}
  size_t readSome(char* buf, size_t max) override {
    size_t n = std::min({max, data_.size() - pos_, chunk_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  size_t left() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace orv::testing

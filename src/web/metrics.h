// The counters behind GET /metrics, and the text of that page. The counters
// are plain atomics in one object built with the daemon's other
// process-wide objects; the places where things happen count them (the
// HTTP server its answers, the upload commands the bytes stored, the burn
// job's disc record its discs). The gauges are read when a request comes,
// through StatusSource, so that the page runs no tool and waits for no job.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "queues/job_context.h"

namespace orv {

class StatusSource;

class Metrics {
 public:
  // The status codes the HTTP server answers with, each counted under its
  // own label; any other code is counted under "other". A fixed set, so
  // that no peer can grow the label set.
  static constexpr std::array<int, 6> kCodes = {200, 301, 400, 404, 501, 503};
  // What became of a disc: "OK" is ok, a cancel is cancelled, every other
  // result (an error text) failed. The text itself is never a label.
  enum class DiscResult { kOk, kFailed, kCancelled };
  static constexpr int kDiscResults = 3;
  static constexpr int kDiscKinds = 3;

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void countResponse(int code);
  // One recorded disc of `kind` with the result text of the usage records
  // and the bytes they record as written.
  void countDisc(DiscKind kind, std::string_view result, int64_t bytesWritten);
  // Bytes of an upload (putFile, putTrack) stored in the spool.
  void addUploaded(int64_t bytes);

  static DiscResult resultOf(std::string_view result);

  // The counts so far. responses(0) is the count of codes outside kCodes.
  int64_t responses(int code) const;
  int64_t discs(DiscKind kind, DiscResult result) const;
  int64_t writtenBytes() const { return writtenBytes_.load(std::memory_order_relaxed); }
  int64_t uploadedBytes() const { return uploadedBytes_.load(std::memory_order_relaxed); }

 private:
  static int kindIndex(DiscKind kind);

  std::array<std::atomic<int64_t>, kCodes.size() + 1> responses_{};  // the last: other codes
  std::array<std::atomic<int64_t>, kDiscKinds * kDiscResults> discs_{};
  std::atomic<int64_t> writtenBytes_{0};
  std::atomic<int64_t> uploadedBytes_{0};
};

// The label words of the disc kinds and results ("data", "image", "copy";
// "ok", "failed", "cancelled").
const char* discKindLabel(DiscKind kind);
const char* discResultLabel(Metrics::DiscResult result);

// The whole /metrics page (text exposition 0.0.4): the counters of
// `metrics` and the gauges `source` shows now.
std::string metricsText(const Metrics& metrics, const StatusSource& source);

}  // namespace orv

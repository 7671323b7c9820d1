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
#include <map>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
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
  static constexpr int kDiscKinds = 4;  // data, image, audio (an image session of tracks), copy

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void countResponse(int code);
  // One recorded disc of `kind` (an ImageSession of audio tracks when
  // `audio`) with the result text of the usage records and the bytes they
  // record as written. Those bytes replace what job `job` reported while
  // the disc was written (writing()), in one step: no scrape counts both.
  void countDisc(DiscKind kind, std::string_view result, int64_t bytesWritten, bool audio = false,
                 int job = 0) EXCLUDES(mutex_);
  // Job `job` has written `bytes` of the disc at work so far; they count in
  // writtenBytes() until the disc's record replaces them. A smaller figure
  // than before is ignored (the counter never goes back).
  void writing(int job, int64_t bytes) EXCLUDES(mutex_);
  // Job `job` has ended: what it reported and no record replaced is dropped.
  void endJob(int job) EXCLUDES(mutex_);
  // Bytes of an upload (putFile, putTrack) stored in the spool.
  void addUploaded(int64_t bytes);

  static DiscResult resultOf(std::string_view result);

  // The counts so far. responses(0) is the count of codes outside kCodes.
  int64_t responses(int code) const;
  int64_t discs(DiscKind kind, DiscResult result, bool audio = false) const;
  // The bytes of the recorded discs and of the discs being written.
  int64_t writtenBytes() const EXCLUDES(mutex_);
  int64_t uploadedBytes() const { return uploadedBytes_.load(std::memory_order_relaxed); }

 private:
  static int kindIndex(DiscKind kind, bool audio);

  std::array<std::atomic<int64_t>, kCodes.size() + 1> responses_{};  // the last: other codes
  std::array<std::atomic<int64_t>, kDiscKinds * kDiscResults> discs_{};
  mutable Mutex mutex_;  // the written bytes, recorded and in progress
  int64_t writtenBytes_ GUARDED_BY(mutex_) = 0;
  // Per job: the bytes of its disc at work. At most one entry per running
  // job, each dropped by its record or endJob.
  std::map<int, int64_t> inProgress_ GUARDED_BY(mutex_);
  std::atomic<int64_t> uploadedBytes_{0};
};

// The label words of the disc kinds and results ("data", "image", "audio",
// "copy"; "ok", "failed", "cancelled").
const char* discKindLabel(DiscKind kind, bool audio = false);
const char* discResultLabel(Metrics::DiscResult result);

// The whole /metrics page (text exposition 0.0.4): the counters of
// `metrics` and the gauges `source` shows now.
std::string metricsText(const Metrics& metrics, const StatusSource& source);

}  // namespace orv

// The counters of /metrics and the page built from them and from the
// gauges of the status source.
#include "web/metrics.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/protocol_texts.h"
#include "base/string.h"
#include "web/exposition.h"
#include "web/status.h"

namespace orv {

namespace {

// The kinds as /metrics labels them: an image session of audio tracks is "audio".
constexpr struct {
  DiscKind kind;
  bool audio;
} kKinds[] = {{DiscKind::DataSession, false},
              {DiscKind::ImageSession, false},
              {DiscKind::ImageSession, true},
              {DiscKind::Copy, false}};
constexpr Metrics::DiscResult kResults[] = {Metrics::DiscResult::kOk, Metrics::DiscResult::kFailed,
                                            Metrics::DiscResult::kCancelled};

// Every drive state, each a series of orvane_drive_state.
constexpr DriveState kStates[] = {DriveState::Free,          DriveState::Reserved, DriveState::Blanking,
                                  DriveState::CreatingImage, DriveState::Writing,  DriveState::Fixating,
                                  DriveState::Verifying,     DriveState::Reading};

struct NamedDrive {
  std::string name;  // "writer1", "reader2"
  const char* kind;  // "writer", "reader"
  StatusSource::Drive drive;
};

std::vector<NamedDrive> drivesOf(const StatusSource& source) {
  std::vector<NamedDrive> out;
  int n = 0;
  for (StatusSource::Drive& d : source.writers())
    out.push_back({format("writer%d", ++n), "writer", std::move(d)});
  n = 0;
  for (StatusSource::Drive& d : source.readers())
    out.push_back({format("reader%d", ++n), "reader", std::move(d)});
  return out;
}

}  // namespace

const char* discKindLabel(DiscKind kind, bool audio) {
  switch (kind) {
    case DiscKind::DataSession:
      return "data";
    case DiscKind::ImageSession:
      return audio ? "audio" : "image";
    case DiscKind::Copy:
      return "copy";
  }
  return "data";
}

const char* discResultLabel(Metrics::DiscResult result) {
  switch (result) {
    case Metrics::DiscResult::kOk:
      return "ok";
    case Metrics::DiscResult::kFailed:
      return "failed";
    case Metrics::DiscResult::kCancelled:
      return "cancelled";
  }
  return "failed";
}

int Metrics::kindIndex(DiscKind kind, bool audio) {
  switch (kind) {
    case DiscKind::DataSession:
      return 0;
    case DiscKind::ImageSession:
      return audio ? 2 : 1;
    case DiscKind::Copy:
      return 3;
  }
  return 0;
}

Metrics::DiscResult Metrics::resultOf(std::string_view result) {
  if (equalsIgnoreCase(result, protocol::result::kOK)) return DiscResult::kOk;
  // A disc stopped while it was written, or before it started.
  if (equalsIgnoreCase(result, protocol::result::kCancelled) ||
      equalsIgnoreCase(result, protocol::kJobCancelled))
    return DiscResult::kCancelled;
  return DiscResult::kFailed;
}

void Metrics::countResponse(int code) {
  auto at = std::find(kCodes.begin(), kCodes.end(), code);
  responses_[static_cast<size_t>(at - kCodes.begin())].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::countDisc(DiscKind kind, std::string_view result, int64_t bytesWritten, bool audio, int job) {
  const int i = kindIndex(kind, audio) * kDiscResults + static_cast<int>(resultOf(result));
  discs_[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mutex_);
  inProgress_.erase(job);
  if (bytesWritten > 0) writtenBytes_ = saturatingAdd(writtenBytes_, bytesWritten);
}

void Metrics::writing(int job, int64_t bytes) {
  if (bytes <= 0) return;
  MutexLock lock(mutex_);
  int64_t& now = inProgress_[job];
  now = std::max(now, bytes);
}

void Metrics::endJob(int job) {
  MutexLock lock(mutex_);
  inProgress_.erase(job);
}

int64_t Metrics::writtenBytes() const {
  MutexLock lock(mutex_);
  int64_t sum = writtenBytes_;
  for (const auto& [job, bytes] : inProgress_) sum = saturatingAdd(sum, bytes);
  return sum;
}

void Metrics::addUploaded(int64_t bytes) {
  if (bytes > 0) saturatingAdd(uploadedBytes_, bytes);
}

int64_t Metrics::responses(int code) const {
  auto at = std::find(kCodes.begin(), kCodes.end(), code);
  return responses_[static_cast<size_t>(at - kCodes.begin())].load(std::memory_order_relaxed);
}

int64_t Metrics::discs(DiscKind kind, DiscResult result, bool audio) const {
  const int i = kindIndex(kind, audio) * kDiscResults + static_cast<int>(result);
  return discs_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
}

std::string metricsText(const Metrics& metrics, const StatusSource& source) {
  using Type = Exposition::Type;
  Exposition out;

  out.family("orvane_start_time_seconds", Type::kGauge,
             "Time the daemon started, in seconds since the epoch.");
  out.sample(source.startTime());
  out.family("orvane_configuration_error", Type::kGauge,
             "1 while the configuration check left an error (no jobs are taken), else 0.");
  out.sample(int64_t{source.configError().has_value() ? 1 : 0});

  const std::vector<NamedDrive> drives = drivesOf(source);
  out.family("orvane_drive_state", Type::kGauge,
             "State of each drive: 1 for its current state, 0 for the others.");
  for (const NamedDrive& d : drives) {
    for (DriveState s : kStates)
      out.sample({{"drive", d.name}, {"kind", d.kind}, {"state", driveStateWord(s)}},
                 int64_t{d.drive.state == s ? 1 : 0});
  }
  out.family("orvane_drive_progress_ratio", Type::kGauge,
             "Progress of the current step of each drive, 0 to 1.");
  for (const NamedDrive& d : drives)
    out.sample({{"drive", d.name}, {"kind", d.kind}}, std::clamp(d.drive.percent, 0, 100) / 100.0);

  // As listJobs sees them: a job runs once it holds its writer; a copy that
  // holds only its reader still waits (for the writer).
  const std::vector<JobView> jobs = source.jobs().jobs;
  const int64_t waiting =
      std::count_if(jobs.begin(), jobs.end(), [](const JobView& j) { return j.waiting(); });
  out.family("orvane_jobs_waiting", Type::kGauge, "Jobs waiting in a queue for their writer or reader.");
  out.sample(waiting);
  out.family("orvane_jobs_running", Type::kGauge,
             "Jobs holding their writer (reserved or at work on a disc).");
  out.sample(static_cast<int64_t>(jobs.size()) - waiting);
  out.family("orvane_connections", Type::kGauge, "Client connections being served.");
  out.sample(int64_t{source.openConnections()});

  // Without a store (a configuration error) the spool families have no samples.
  const std::optional<StatusSource::StoreFigures> store = source.store();
  out.family("orvane_spool_used_bytes", Type::kGauge, "Space the sessions in the spool take.");
  if (store) out.sample(store->sizeKB * 1024);
  out.family("orvane_spool_limit_bytes", Type::kGauge, "Most space the spool may take.");
  if (store) out.sample(store->maxSizeKB * 1024);

  out.family("orvane_discs", Type::kCounter, "Discs written or failed since start, by kind and result.");
  for (const auto& k : kKinds) {
    for (Metrics::DiscResult result : kResults)
      out.sample({{"kind", discKindLabel(k.kind, k.audio)}, {"result", discResultLabel(result)}},
                 metrics.discs(k.kind, result, k.audio));
  }
  out.family("orvane_written_bytes", Type::kCounter,
             "Bytes written to discs since start: the writers' progress while they write, replaced by the "
             "usage records' figure when a disc ends.");
  out.sample(metrics.writtenBytes());
  out.family("orvane_uploaded_bytes", Type::kCounter,
             "Bytes of files and tracks uploaded into the spool since start.");
  out.sample(metrics.uploadedBytes());

  out.family("orvane_http_requests", Type::kCounter,
             "HTTP requests answered on the client port, by status code.");
  for (int code : Metrics::kCodes) out.sample({{"code", std::to_string(code)}}, metrics.responses(code));
  if (int64_t other = metrics.responses(0)) out.sample({{"code", "other"}}, other);
  return out.text();
}

}  // namespace orv

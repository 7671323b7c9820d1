// The writer's progress reports.
#include "burn/progress.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/protocol_texts.h"

namespace orv {

void reportProgress(JobContext& ctx, DriveStatus& status, double done, std::string_view progressHint) {
  if (std::optional<int64_t> left = status.report(done))
    ctx.hint(format("%s %lld", protocol::hint::kSecondsLeft, static_cast<long long>(*left)));
  if (!progressHint.empty()) ctx.hint(progressHint);
}

void reportDiscBytes(JobContext& ctx, DriveStatus& status, int64_t bytes) {
  if (bytes <= 0) return;
  status.discBytes = bytes;
  ctx.hint(format("%s %lld", protocol::hint::kDiscBytes, static_cast<long long>(bytes)));
}

int64_t bytesSoFar(int64_t writtenMB, int64_t discBytes) {
  if (writtenMB <= 0) return 0;
  const int64_t bytes = writtenMB > (INT64_MAX >> 20) ? INT64_MAX : writtenMB << 20;
  return discBytes > 0 ? std::min(bytes, discBytes) : bytes;
}

}  // namespace orv

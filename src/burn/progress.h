// The writer's progress as one set of figures for everyone: each report of
// a step sets the writer's status entry (percent, time left) and tells the
// client the same time left, the disc's size and the bytes written so far,
// so that pelorin, the status page, /status.json and /metrics agree.
#pragma once

#include <cstdint>
#include <string_view>

#include "queues/drive_status.h"
#include "queues/job_context.h"

namespace orv {

// A progress report of the writer's current step, `done` of it (0 to 1):
// the status entry's percent and time left (DriveStatus::report), then the
// hint "secondsLeft N" when there is an estimate, then `progressHint` (the
// tool's own figures, "Track 01: 12 of 42", "percentDone 30") unless empty.
void reportProgress(JobContext& ctx, DriveStatus& status, double done, std::string_view progressHint);

// The disc at work gets `bytes` (by the writing tool's fit check): the
// status entry's discBytes and the hint "discBytes N".
void reportDiscBytes(JobContext& ctx, DriveStatus& status, int64_t bytes);

// Bytes so far of a write that the tool reports in whole MB: at most the
// disc's size when that is known, so that the figure never passes the one
// the usage record counts at the end.
int64_t bytesSoFar(int64_t writtenMB, int64_t discBytes);

}  // namespace orv

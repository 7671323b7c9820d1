// Job IDs: every burnSession, burnCopy and blank is a job with a number
// that stays unique across restarts of the server. The last number given
// out is kept in logDir/jobID; a new one is written to a temporary file
// that is then renamed over it, under a lock (a mutex for the threads of
// this process, flock(2) on logDir/jobID.lock for other processes sharing
// the directory), so that a crash never leaves a half-written counter.
#pragma once

#include <string>

namespace orv {

// The next job ID for the counter in `logDir`, from 1. When the counter
// cannot be read or written (logDir missing or not writable) the ID comes
// from this process's memory instead, above every ID given out before, and
// the failure is logged: a job never fails for its number.
int nextJobID(const std::string& logDir);

}  // namespace orv

// For the store layer's tests: the settings of a spool that only the limits
// a test is about constrain.
#pragma once

#include <string>

#include "store/store.h"

namespace orv::testing {

// A spool at `spoolDir` with room for 100 MB, nothing reserved,
// `megabytesPerSession` a session and `openSessions` sessions open at once.
inline StoreSettings spoolSettings(std::string spoolDir, int megabytesPerSession, int openSessions) {
  StoreSettings s;
  s.spoolDir = std::move(spoolDir);
  s.maxMBytesInSpoolDir = 100;
  s.maxMBytesPerSession = megabytesPerSession;
  s.reservedMBytes = 0;
  s.maxOpenSessions = openSessions;
  return s;
}

}  // namespace orv::testing

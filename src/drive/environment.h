// The environment check (`reload`): re-reads the configuration file, then
// checks that the machine fits it (service user and group, directories and
// their rights, every tool, the tools' versions, the drives) and works out
// the session slots. What it finds apart from the settings (the drives, the
// tools' versions, the first failure) is its result.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "drive/drives.h"
#include "drive/tools.h"

namespace orv {

// What one environment check found. `error` is the configuration error: the
// first failure, none when every step passed. The drives and versions are
// those read before it.
struct EnvironmentCheck {
  DriveInventory drives;
  ToolVersions tools;
  std::optional<Exception> error;
};

// Runs every step in order; the first Exception ends the run and becomes the
// result's error, always with a hint (what to do). Only the tools in use are
// checked: cdrdao with cdrdao and copySupport on, growisofs and
// dvd+rw-format when a writer writes DVD+RW, the verification tool with
// verify on, mpg123 with MP3decoding on. Never throws. `config` is read from its file again and
// left with the settings resolved: the tool paths, the drive lists left on
// "auto" (see drives.h) and, on success, the session slots.
EnvironmentCheck reload(Config& config);
// The same with the process's effective user and group given (reload uses
// geteuid and getegid); lets a test check a service user it does not run as.
// The check never writes the configuration file (Config::reread): a missing
// one is an error, an empty one reads as no lines. With `createNoticeFiles`
// false no notice file is created either (the check of `Orvane -t`, which
// changes no file).
EnvironmentCheck reload(Config& config, uid_t effectiveUser, gid_t effectiveGroup, bool createNoticeFiles = true);

// Throws unless the service user (config.userId) can run the program at
// `path` with the rights it needs: "Cannot find %s." when the file's status
// cannot be read, with a hint that names `key` (the setting of its path)
// when given. Root may run anything that exists. Otherwise, with
// setuidTools on, the program must be set-user-ID root and executable for
// the configured group (or for others): "Cannot run %s as root." with a
// hint (the set-user-ID mend or the group route). With setuidTools off it
// need only be executable for the service user (the owner, group or others
// bit that applies to that user): "Cannot run %s as user %s." with a hint.
void checkTool(const Config& config, const std::string& path, const char* key = nullptr);

// True when `path` (links followed) is readable and writable for the user
// `uid` with group `gid` by its permission bits, and, for a directory with
// `depth` > 0, every entry below it to that depth as well.
bool canReadWrite(const std::string& path, uid_t uid, gid_t gid, int depth);
// True when `path` (links not followed) and everything below it belong to `uid`.
bool ownedBy(const std::string& path, uid_t uid);

// The session-slot rule: with maxOpenSessions 0 ("auto") the slots follow
// from maxMBytesInSpoolDir and maxMBytesPerSession (the latter lowered to
// fit the spool where needed) and both are stored back. Throws a
// configuration error when maxMBytesPerSession is below 1 or the spool
// cannot hold one session (with its image when images are not made on the fly).
void applySessionSlots(Config& config);

}  // namespace orv

// The external tools: resolving a program name through PATH, the start-up
// preparation done while the daemon is still root (log file owners, the
// private cdrdao copy), and the probes that read the tools' versions and
// options during the environment check.
#pragma once

#include <string>

#include "config/config.h"

namespace orv {

// The version texts the probes read; the initial texts stand until a probe
// reads one.
struct ToolVersions {
  std::string cdrecord = "cdrecord";
  std::string mkisofs = "mkisofs";
  std::string mpg123;
};

// A name that contains "/" is returned unchanged. Otherwise the elements of
// PATH are tried in order (an empty element tries the bare name, relative to
// the working directory); the first candidate whose status can be read is
// the result. With no hit, or no PATH, the name is returned unchanged.
std::string findInPath(const std::string& program);

// Hands logDir/connects and logDir/log to the service user and group.
// Symbolic links are changed themselves, never followed, so a link placed
// in logDir cannot lend another file to the service user. Reports nothing.
void prepareLogFiles(const Config& config);

// Resolves `path` (every link followed) and returns the program it names
// when that may run as root: a regular file owned by root that neither its
// group nor others may write. Otherwise throws the configuration error
// "Cannot trust <program> to run as root." with a hint that names the fault
// and the mends ("Cannot find <path>." when it does not exist).
std::string checkSetuidSource(const Config& config, const std::string& path);

// Start-up, as root. With setuidTools on: copies the program that cdrdaoPath
// names (found through PATH, links resolved, and only when
// checkSetuidSource accepts it) to homeDir/bin/<base name>, owned by root
// and the configured group with mode 04710, makes homeDir/bin (root's own)
// 0755, and stores the copy as cdrdaoPath. With setuidTools off (the group
// route), or when not run as root, no copy is made, cdrdao runs as found,
// and a copy an earlier start made is removed. A refused source leaves
// cdrdaoPath as it is (the environment check then reports it). Returns a
// line for the log, which is not open yet: what was installed (path,
// source, owner, group, mode) or why nothing was. Direct system calls, no
// shell.
std::string installCdrdao(Config& config);

// The probes; each throws an Exception with the message of the failure.
// mkisofsPath "-version": the first two words of the first line are the
// mkisofs version. Throws "can't run mkisofs", "error running mkisofs
// -version", "can't get version of mkisofs".
std::string probeMkisofsVersion(const Config& config);
// cdrecordPath "-version", the same for the cdrecord version ("can't run
// cdrecord", "error running cdrecord -version", "can't get version of cdrecord").
std::string probeCdrecordVersion(const Config& config);
// cdrecordPath "-help": a line containing "gracetime=#" sets gracetime to 2
// (which then counts as set: cdrecord gets the option).
void probeCdrecordOptions(Config& config);
// mpg123Path "--longhelp": the word after "Version " of the last such line
// is the mpg123 version (empty when there is none). Throws "cannot run mpg123 (<path>)" when the
// program prints nothing at all.
std::string probeMpg123Version(const Config& config);

}  // namespace orv

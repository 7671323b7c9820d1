// Small helpers that the system tests share: where the build is, whether
// the virtual drive is built (REQUIRE_VDRIVE skips a test without it),
// whether other users reach the build, finding programs on the search path,
// running shell command lines with their output captured, lines of text, the
// names on a disc image, a WAV file to upload, and recording stand-ins for
// the virtual drive's tools. Header-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testutil.h"

namespace orv {

// The build folder: $ORVANE_BUILD_DIR, else the one the tests were built in.
inline std::string buildDir() {
  const char* dir = getenv("ORVANE_BUILD_DIR");
  return dir && *dir ? dir : ORVANE_BUILD_DIR;
}

// The folder of the virtual drive's program and its tool links.
inline std::string vdriveBin() { return buildDir() + "/bin/vdrive"; }

inline bool haveVirtualDrive() { return access((vdriveBin() + "/vdrive").c_str(), X_OK) == 0; }

// Skips the test when the virtual drive is not built.
#define REQUIRE_VDRIVE() \
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built"

// Whether another user can reach the built programs: every folder above the
// build folder must let others pass (a checkout under /root does not).
inline bool buildReachableByOthers() {
  std::filesystem::path dir = std::filesystem::absolute(ORVANE_BUILD_DIR);
  for (; !dir.empty(); dir = dir.parent_path()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// The path of the first executable `program` in $PATH, or "".
using testutil::findProgram;

// `s` as one word of a shell command line.
// Debian's interpreter: python3-jsonschema and python3-prometheus-client
// live in its dist-packages, which another python3 on the PATH may not see.
inline std::string debianPython() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command line; its standard output, and its exit status in *status
// (-1 when it did not exit normally).
inline std::string capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int s = pclose(p);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// The lines, each ended by a LF, for failure messages.
using testutil::joined;

// The lines of `text`, without their LFs.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names isoinfo finds on a disc image with `options` ("-R" for the
// Rock Ridge names, "-J" for Joliet), sorted, one per line.
inline std::string isoNames(const std::string& image, const std::string& options) {
  std::vector<std::string> names =
      splitLines(capture("isoinfo " + options + " -f -i " + shellQuote(image) + " 2>&1"));
  std::sort(names.begin(), names.end());
  return joined(names);
}

// A canonical PCM WAV file: 44-byte header, then `dataBytes` of samples
// (16-bit stereo at 44 100 Hz: 176 400 bytes per second).
inline std::string wav(uint32_t dataBytes) {
  std::string samples(dataBytes, '\0');
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7);
  return testutil::wavHeader(dataBytes) + samples;
}

// A folder of recording stand-ins for the virtual drive's tools: each call
// appends one line "<tool> <arg1> <arg2> ..." to calls.log, then runs the
// virtual drive's tool with the same arguments.
class ToolRecorder {
 public:
  struct Tool {
    const char* name;  // the virtual drive's tool, "cdrecord"
    const char* key;   // the configuration key of its path, "cdrecordPath"
  };
  explicit ToolRecorder(std::vector<Tool> tools) : tools_(std::move(tools)) {
    for (const Tool& t : tools_) {
      // One write per call: tools such as mkisofs and cdrecord run at the same time.
      testutil::writeScript(dir_ + "/" + t.name, std::string("#!/bin/sh\n") + "line=" + t.name +
                                                     "; for a in \"$@\"; do line=\"$line <$a>\"; done\n" +
                                                     "printf '%s\\n' \"$line\" >> " +
                                                     shellQuote(dir_ + "/calls.log") + "\n" + "exec " +
                                                     shellQuote(vdriveBin() + "/" + t.name) + " \"$@\"\n");
    }
  }
  // The configuration lines "<key> = <stand-in>", in the order of the tools.
  std::vector<std::string> config() const {
    std::vector<std::string> lines;
    for (const Tool& t : tools_) lines.push_back(std::string(t.key) + " = " + dir_ + "/" + t.name);
    return lines;
  }
  // The recorded calls of `tool` whose line contains `marker`, oldest first.
  std::vector<std::string> calls(const std::string& tool, const std::string& marker = "") const {
    std::ifstream in(dir_ + "/calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(tool + " ", 0) == 0 && line.find(marker) != std::string::npos) out.push_back(line);
    return out;
  }
  void clear() const { std::ofstream(dir_ + "/calls.log", std::ios::trunc); }

 private:
  std::vector<Tool> tools_;
  testutil::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

}  // namespace orv

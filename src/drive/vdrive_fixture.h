// For the drive layer's tests: a virtual drive state folder made for one
// test (when the vdrive program is built), a configuration whose tools are
// the virtual drive's stand-ins.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testutil.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv::testutil {

// The build folder: $ORVANE_BUILD_DIR, else the one the tests were built in.
inline std::string buildDir() {
  const char* dir = getenv("ORVANE_BUILD_DIR");
  return dir && *dir ? dir : ORVANE_BUILD_DIR;
}

// The folder of the built stand-ins (cdrecord, mkisofs, ... and vdrive).
inline std::string vdriveBinDir() { return buildDir() + "/bin/vdrive"; }

inline bool vdriveBuilt() { return access((vdriveBinDir() + "/vdrive").c_str(), X_OK) == 0; }

// A virtual drive state in a temporary folder, named by $ORVANE_VDRIVE for
// the test's lifetime. `config` gets the stand-ins and the raw device prefix.
class VirtualDrive {
 public:
  // `initArgs` follow "vdrive init" (the scale is 0: no waits).
  explicit VirtualDrive(const std::vector<std::string>& initArgs = {}) {
    std::vector<std::string> args = {"init", "--scale", "0"};
    args.insert(args.end(), initArgs.begin(), initArgs.end());
    control(args);
  }
  VirtualDrive(const VirtualDrive&) = delete;
  VirtualDrive& operator=(const VirtualDrive&) = delete;

  std::string state() const { return dir_.file("state"); }
  std::string tool(const std::string& name) const { return vdriveBinDir() + "/" + name; }

  // Runs the control command; returns its exit status.
  int control(const std::vector<std::string>& args) const {
    Config c;
    Process p(c, tool("vdrive"));
    for (const std::string& a : args) p.addArg("%s", a.c_str());
    return p.run();
  }

  // One "key=value" field of drive n's state file.
  std::string field(int n, const std::string& key) const {
    for (const std::string& line : readLines(state() + "/drive" + std::to_string(n) + ".state"))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return std::string();
  }

  // Points the drive tools of `config` at the stand-ins.
  void configure(Config& config) const {
    config.setCdrecordPath(tool("cdrecord"));
    config.setGrowisofsPath(tool("growisofs"));
    config.setDVDplusRWFormatPath(tool("dvd+rw-format"));
    config.cdrdaoPath = tool("cdrdao");
    config.mkisofsPath = tool("mkisofs");
    config.rawDevicePrefix = state() + "/dev/scd";
  }

 private:
  TempDir dir_;
  ScopedEnv env_{"ORVANE_VDRIVE", dir_.file("state")};
};

}  // namespace orv::testutil

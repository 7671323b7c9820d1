// For the drive layer's tests: a virtual drive state folder made for one
// test (when the vdrive program is built), a configuration whose tools are
// the virtual drive's stand-ins, and small executable fixture scripts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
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

// Writes an executable file.
inline void writeScript(const std::string& path, const std::string& text, mode_t mode = 0755) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// A virtual drive state in a temporary folder, named by $ORVANE_VDRIVE for
// the test's lifetime. `config` gets the stand-ins and the raw device prefix.
class VirtualDrive {
 public:
  // `initArgs` follow "vdrive init" (the scale is 0: no waits).
  explicit VirtualDrive(const std::vector<std::string>& initArgs = {}) {
    const char* old = getenv("ORVANE_VDRIVE");
    if (old) oldValue_ = old;
    setenv("ORVANE_VDRIVE", state().c_str(), 1);
    std::vector<std::string> args = {"init", "--scale", "0"};
    args.insert(args.end(), initArgs.begin(), initArgs.end());
    control(args);
  }
  VirtualDrive(const VirtualDrive&) = delete;
  VirtualDrive& operator=(const VirtualDrive&) = delete;
  ~VirtualDrive() {
    if (oldValue_)
      setenv("ORVANE_VDRIVE", oldValue_->c_str(), 1);
    else
      unsetenv("ORVANE_VDRIVE");
  }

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
  std::optional<std::string> oldValue_;
};

}  // namespace orv::testutil

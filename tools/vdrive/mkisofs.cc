// The mkisofs stand-in: runs the real mkisofs (genisoimage) with the same
// arguments, except that a previous session named by a drive's bus address
// ("-M 0,0,0") is read from that drive's disc file, as a drive would supply it.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/exception.h"
#include "tools/vdrive/output.h"
#include "tools/vdrive/state.h"
#include "tools/vdrive/tools.h"

namespace orv::vdrive {

int mkisofsMain(int argc, char** argv) {
  std::optional<StateDir> st;
  try {
    st.emplace(StateDir::fromEnvironment());
  } catch (const Exception&) {
    // Without a state folder there is no drive to translate: plain mkisofs.
  }
  std::string real = realMkisofs(st ? &*st : nullptr);
  if (real.empty()) {
    errLine("mkisofs: vdrive: the real mkisofs (genisoimage) is not installed");
    return 1;
  }
  std::vector<std::string> args = {real};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    bool prev = a == "-M" || a == "-prev-session" || a == "-dev";
    if (prev && i + 1 < argc && st) {
      std::string target = argv[++i];
      std::optional<int> n = st->findDrive(target);
      args.push_back(n ? st->discPath(*n) : target);
    }
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(real.c_str(), cargs.data());
  errLine("mkisofs: vdrive: can't run %s: %s", real.c_str(), errnoText(errno).c_str());
  return 1;
}

}  // namespace orv::vdrive

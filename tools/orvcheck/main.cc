// Entry point of Orvcheck, the verification tool that the server runs after
// writing a disc: Orvcheck [maxSpeed=N] SOURCE DEVICE.
#include <cstdio>

#include "base/exception.h"
#include "tools/orvcheck/orvcheck.h"

int main(int argc, char** argv) {
  orv::orvcheck::Report report(stdout);
  orv::orvcheck::Arguments args;
  try {
    args = orv::orvcheck::parseArguments(argc - 1, argv + 1);
  } catch (const orv::Exception& e) {
    report.message(e.message());
    return orv::orvcheck::kExitFailed;
  }
  return orv::orvcheck::run(args, report);
}

// Acting out the armed faults of a virtual drive.
#include "tools/vdrive/faults.h"

#include "tools/vdrive/output.h"

namespace orv::vdrive {

namespace {

bool take(LockedDrive& d, int Drive::*count) {
  if ((*d).*count <= 0) return false;
  --((*d).*count);
  d.save();
  return true;
}

}  // namespace

const FaultKind* faultKind(std::string_view name) {
  for (const FaultKind& f : kFaultKinds)
    if (name == f.name) return &f;
  return nullptr;
}

bool takeNotReady(LockedDrive& d) { return take(d, &Drive::faultNotReady); }
bool takeNoMedium(LockedDrive& d) { return take(d, &Drive::faultNoMedium); }

bool writeFaultArmed(const Drive& d, bool dryRun) {
  return !dryRun && (d.faultSense > 0 || d.faultCrash > 0);
}

void strikeWriteFault(LockedDrive& d) {
  if (take(d, &Drive::faultCrash)) crash();
  --d->faultSense;
}

}  // namespace orv::vdrive

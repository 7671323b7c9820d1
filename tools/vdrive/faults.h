// The faults armed on a virtual drive and how its tools act them out: one
// table of the kinds (the state file, `vdrive fault` and `vdrive status` read
// it), and the two moments a tool meets one, a probe of the unit and a write
// half way through. A fault that strikes is used up in the drive's state.
#pragma once

#include <string_view>

#include "tools/vdrive/state.h"

namespace orv::vdrive {

// One kind of fault: its name (in "fault.<name>" of the state file and in
// `vdrive fault N <name>`), its count in Drive, and whether arming it adds
// to the count (writes) or sets it (probes).
struct FaultKind {
  const char* name;
  int Drive::*count;
  bool adds;
};
// In the order the state file and the status line show them.
inline constexpr FaultKind kFaultKinds[] = {
    {"sense", &Drive::faultSense, true},
    {"nomedium", &Drive::faultNoMedium, false},
    {"notready", &Drive::faultNotReady, false},
    {"crash", &Drive::faultCrash, true},
};

// The kind named `name`, or null.
const FaultKind* faultKind(std::string_view name);

// The probe faults, met where a tool tests the unit: uses up one
// "becoming ready" (takeNotReady) or "medium not present" (takeNoMedium)
// fault and saves the drive at once; false when none is armed.
bool takeNotReady(LockedDrive& d);
bool takeNoMedium(LockedDrive& d);

// Whether a write (or a blank or a format) on the drive meets an armed sense
// or crash fault half way; a dry run never does.
bool writeFaultArmed(const Drive& d, bool dryRun);
// Where the armed write fault strikes: an armed crash is used up (saved at
// once) and the tool dies by SIGABRT; otherwise one sense fault is used up,
// and the caller saves it together with what the failure does to the disc.
void strikeWriteFault(LockedDrive& d);

}  // namespace orv::vdrive

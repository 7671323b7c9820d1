// The configuration that the argument-list tests of the burn steps start
// from: defaults only (no file is read), with no configured words, so that
// each case adds exactly the words it is about.
#pragma once

#include "config/config.h"

namespace orv::testing {

inline Config toolArgsConfig() {
  Config c("/nonexistent/config");
  c.mkisofsArgs = "";
  c.cdrecordArgs = "";
  c.cdrdaoArgs = "";
  c.organization = "Org";
  c.burnProof = false;
  c.laser = true;
  c.imageOnTheFly = false;
  return c;
}

}  // namespace orv::testing

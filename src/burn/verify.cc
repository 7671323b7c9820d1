// Verification of a written disc: Orvcheck compares it with the session's
// data tree or image, or a copy with the master in the reader, and reports
// megabytes compared, "error:" lines and its own messages.
#include <optional>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "burn/burn_job.h"
#include "burn/copy_args.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv {

void BurnJob::verify() {
  log().write(4, "Server::verify()");
  if (!verifyApplies(config_, options_, copyJob_, source_.data, source_.root)) return;
  status().percent = 0;
  status().state = DriveState::Verifying;
  ctx_.hint("verifying");

  // The drive reads the new disc from its start.
  ejectWriter();
  loadWriter();

  Process p(config_, config_.verifyPath);
  // The session's tree or image as the disc was made from it.
  addArgs(p, verifyArguments(config_, copyJob_ ? readerDevice() : source_.root, writerDevice()));
  p.traceArgs();
  attachLog(p);
  if (!copyJob_) p.passDescriptors(source_.descriptors);
  p.start();

  VerifyOutput output(medium_);
  while (LineRead line = p.readLine(0)) {
    if (!line->empty()) ctx_.toolLine("Orvcheck", *line);
    VerifyOutput::Line l = output.interpret(*line);
    if (l.percent) {
      ctx_.hint(format("%s %d", "percentDone", *l.percent));
      status().percent = *l.percent;
    } else if (l.error && config_.logLevel <= 4) {
      // Above level 4 the tool's lines are in the log already.
      log().write(2, *line);
    }
  }
  output.finish(p.getResult(), !copyJob_ && source_.data);
}

}  // namespace orv

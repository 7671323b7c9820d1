// Verification of a written disc: Orvcheck compares it with the session's
// data tree or image, or a copy with the master in the reader, and reports
// megabytes compared, "error:" lines and its own messages.
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"
#include "burn/burn_job.h"
#include "burn/copy_args.h"
#include "burn/progress.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv {

void BurnJob::verify() {
  log().write(4, "Server::verify()");
  if (!verifyApplies(config_, options_, copyJob_, source_.data, source_.root)) return;
  status().percent = 0;
  status().state = DriveState::Verifying;
  ctx_.hint(protocol::hint::kVerifying);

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

  // Orvcheck reports every megabyte it compares: one that falls silent for
  // verifyTimeout seconds is stuck (a disc its reader follows without end,
  // a drive that no longer answers). It is killed as `p` goes, and the
  // disc fails.
  VerifyOutput output(medium_);
  for (;;) {
    LineRead line = p.readLine(config_.verifyTimeout);
    if (line.timedOut()) {
      log().note(1, "verify: %s printed nothing for %d seconds and is stopped", config_.verifyPath.c_str(),
                 config_.verifyTimeout);
      throw Exception("verification stopped: Orvcheck printed nothing for %d seconds", config_.verifyTimeout);
    }
    if (!line) break;
    if (!line->empty()) ctx_.toolLine(protocol::kind::kOrvcheckLine, *line);
    VerifyOutput::Line l = output.interpret(*line);
    if (l.percent) {
      reportProgress(ctx_, status(), *l.percent / 100.0,
                     format("%s %d", protocol::hint::kPercentDone, *l.percent));
    } else if (l.error && config_.logLevel <= 4) {
      // Above level 4 the tool's lines are in the log already.
      log().write(2, *line);
    }
  }
  output.finish(p.getResult(), !copyJob_ && source_.data);
}

}  // namespace orv

// The cancel keys of the anonymous jobs this user's pelorin started, kept
// in a private folder while the job runs, so that `pelorin cancel ID` in
// another terminal of the same user can cancel them (the server accepts
// an anonymous job's cancel only with its key).
#pragma once

#include <cstdint>
#include <string>

namespace orv::pelorin {

// $XDG_RUNTIME_DIR/pelorin, else $HOME/.cache/pelorin; "" when neither is
// an absolute path. The folder is made with mode 0700 and used only when
// it is a real folder of this user that no one else can write to.
std::string jobKeyFolder();

// Keeps `key` for job `job` of host:port (mode 0600). Returns "" when it is
// kept, else what stopped it: the folder or file and why ("/run/user/1000/
// pelorin: others can write to it, mode 0777"). A key that is not kept only
// means that another terminal cannot cancel the job.
std::string keepJobKey(const std::string& host, uint16_t port, int job, const std::string& key);
// The key kept for the job, or "" when there is none.
std::string jobKey(const std::string& host, uint16_t port, int job);
void forgetJobKey(const std::string& host, uint16_t port, int job);

}  // namespace orv::pelorin

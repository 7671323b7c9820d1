// Connecting to a server as the global options say (protocol level 4, the
// login), and what a reply that is not OK comes to: one rule for every
// command of pelorin.
#pragma once

#include <string>

#include "client/cli.h"
#include "client/client.h"
#include "client/messages.h"

namespace orv::pelorin {

// The first line of the file at `path` (a password file); throws when it
// cannot be read.
std::string firstLineOf(const std::string& path);

// What a failed reply says for people (explainError); a lost connection
// (no final line) throws Unreachable.
std::string failureText(const Reply& reply, const ErrorContext& context = {});

// How expectOK words a refusal.
enum class Wording {
  Explained,  // failureText: explained for people; a lost connection is Unreachable
  AsSent,     // the server's text as it came; a closed connection is a failure like any
};

// Returns when `reply` is OK; else throws Exception("<what>: <text>").
void expectOK(const Reply& reply, const std::string& what, Wording wording = Wording::Explained);

// Connects at protocol level 4 and logs in when a user was given (asking
// for the password once per run when there is no password file); the
// greeting goes to `greeting`. Throws Unreachable when the server cannot
// be reached.
Client connectTo(const Global& g, Reply* greeting = nullptr);

}  // namespace orv::pelorin

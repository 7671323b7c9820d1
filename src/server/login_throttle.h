// Growing waits before logins that follow failed ones, per peer address and
// per account, so that passwords cannot be guessed at the speed of the line,
// and the one log line of a failed login that fail2ban matches.
//
// The policy is a plain object over an injectable clock: it says how long a
// login must wait and counts the failures; the caller does the waiting,
// holding no lock of it (nor any other). Both tables are bounded, so that a
// flood of addresses or names cannot grow them without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace orv {

// What LoginThrottle counts and how long it makes logins wait.
struct LoginThrottlePolicy {
  // Failures that cost nothing (typing errors); each further one doubles
  // the wait, starting at `firstWait`, up to the caller's ceiling.
  int freeFailures = 3;
  std::chrono::milliseconds firstWait{1000};
  // A record without a failure for this long is forgotten: its next
  // failure counts as the first again.
  std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
  // Records kept per table (addresses, accounts); when one is full, the
  // forgotten records go first, then the one whose last failure is oldest.
  size_t capacity = 4096;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::milliseconds;
  using Policy = LoginThrottlePolicy;

  explicit LoginThrottle(Policy policy = {}, std::function<Clock::time_point()> now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // How long a login from `peer` for `account` waits before its password is
  // checked: what is left of the longer of the two records' waits, each
  // wait at most `ceiling` (0: no wait at all).
  Milliseconds waitBefore(const std::string& peer, const std::string& account, Milliseconds ceiling) const
      EXCLUDES(mutex_);
  // Counts a failed login for `peer` and, when it is set, for `account` (the
  // caller leaves out names that are no account, so that made-up names
  // cannot push real accounts out of the table). Returns the failures now
  // counted for `peer`.
  int failed(const std::string& peer, const std::optional<std::string>& account) EXCLUDES(mutex_);
  // A login with the right password: the account's failures are forgotten.
  // The address's stay: one known password must not buy guesses at others.
  void succeeded(const std::string& account) EXCLUDES(mutex_);

  // Records held now.
  size_t addresses() const EXCLUDES(mutex_);
  size_t accounts() const EXCLUDES(mutex_);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;
  };
  using Table = std::unordered_map<std::string, Record>;

  Milliseconds waitOf(const Table& table, const std::string& key, Clock::time_point now,
                      Milliseconds ceiling) const REQUIRES(mutex_);
  int count(Table& table, const std::string& key, Clock::time_point now) REQUIRES(mutex_);
  bool forgotten(const Record& record, Clock::time_point now) const;

  const Policy policy_;
  const std::function<Clock::time_point()> now_;
  mutable Mutex mutex_;  // guards the tables; taken alone, never held while a login waits
  Table peers_ GUARDED_BY(mutex_), accounts_ GUARDED_BY(mutex_);
};

// The log line of a failed login. The peer address comes first, after fixed
// words only, and the user's text after it, so that no user name can make a
// log filter read another address: "login failed from ADDRESS (failure N
// from this address), user USER: REASON".
std::string failedLoginText(const std::string& peer, int failures, const std::string& user,
                            const std::string& reason);

}  // namespace orv

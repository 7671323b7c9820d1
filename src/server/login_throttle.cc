// The waits after failed logins and their bounded tables.
#include "server/login_throttle.h"

#include <algorithm>
#include <utility>

namespace orv {

namespace {

// Failure counts saturate here; the wait reached the ceiling long before.
constexpr int kMostFailures = 1 << 20;
// Doubling stops here: 2^30 times the first wait is above any ceiling.
constexpr int kMostDoublings = 30;

}  // namespace

LoginThrottle::LoginThrottle(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {}

// The limit itself counts as forgotten: with the default policy, a record exactly 15 minutes old
// no longer causes a wait.
bool LoginThrottle::forgotten(const Record& record, Clock::time_point now) const {
  return now - record.last >= policy_.forgetAfter;
}

// With the default policy the fourth failure gives past = 1, no doubling and 1000 ms; the sixth
// gives 4000 ms. Under a ceiling of 5000 the seventh, wanting 8000, is cut to 5000.
LoginThrottle::Milliseconds LoginThrottle::waitOf(const Table& table, const std::string& key,
                                                  Clock::time_point now, Milliseconds ceiling) const {
  auto found = table.find(key);
  if (found == table.end() || forgotten(found->second, now)) return Milliseconds(0);
  const int past = found->second.failures - policy_.freeFailures;
  if (past <= 0) return Milliseconds(0);
  const int doublings = std::min(past - 1, kMostDoublings);
  // In milliseconds as a double: no shift or product can overflow.
  const double wanted = static_cast<double>(policy_.firstWait.count()) * static_cast<double>(1LL << doublings);
  const Milliseconds wait(static_cast<Milliseconds::rep>(std::min(wanted, static_cast<double>(ceiling.count()))));
  // The wait runs from the last failure, so time already passed counts: 1500 ms into a wait of
  // 2000, 500 are left.
  const auto due = found->second.last + wait;
  if (due <= now) return Milliseconds(0);
  // Rounded up: a wait of a few microseconds is still a wait.
  return std::chrono::ceil<Milliseconds>(due - now);
}

LoginThrottle::Milliseconds LoginThrottle::waitBefore(const std::string& peer, const std::string& account,
                                                      Milliseconds ceiling) const {
  if (ceiling <= Milliseconds(0)) return Milliseconds(0);
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  // The longer wait covers the shorter one, so they are not added up.
  return std::max(waitOf(peers_, peer, now, ceiling), waitOf(accounts_, account, now, ceiling));
}

// Makes room only for a key that is not in the table yet; a known key is updated in place and
// pushes nothing out.
int LoginThrottle::count(Table& table, const std::string& key, Clock::time_point now) {
  auto found = table.find(key);
  if (found == table.end() && table.size() >= policy_.capacity) {
    std::erase_if(table, [&](const auto& entry) { return forgotten(entry.second, now); });
    if (table.size() >= policy_.capacity) {
      auto oldest = std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      // With a capacity of 0 the table can be empty here, and erasing end() is undefined.
      if (oldest != table.end()) table.erase(oldest);
    }
  }
  // Taken after the erasures, so the reference cannot be left dangling by them.
  Record& record = table[key];
  // A record just created has no failures, so this matters only for an old one that starts again
  // at 1.
  if (forgotten(record, now)) record.failures = 0;
  if (record.failures < kMostFailures) ++record.failures;
  record.last = now;
  return record.failures;
}

// One clock reading and one lock serve both tables; the account's count is dropped, since the
// result is about the address.
int LoginThrottle::failed(const std::string& peer, const std::optional<std::string>& account) {
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  if (account) count(accounts_, *account, now);
  return count(peers_, peer, now);
}

void LoginThrottle::succeeded(const std::string& account) {
  MutexLock lock(mutex_);
  accounts_.erase(account);
}

// Includes forgotten records, which stay until a new key finds the table full.
size_t LoginThrottle::addresses() const {
  MutexLock lock(mutex_);
  return peers_.size();
}

size_t LoginThrottle::accounts() const {
  MutexLock lock(mutex_);
  return accounts_.size();
}

std::string failedLoginText(const std::string& peer, int failures, const std::string& user,
                            const std::string& reason) {
  return "login failed from " + peer + " (failure " + std::to_string(failures) + " from this address), user " +
         user + ": " + reason;
}

}  // namespace orv

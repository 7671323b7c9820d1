// The waits after failed logins: their growth and ceiling, per address and
// per account, forgetting, the bounded tables, and the failed-login line.
#include "server/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

using Ms = LoginThrottle::Milliseconds;

// A throttle on a clock that moves only when the test says so.
class LoginThrottleTest : public ::testing::Test {
 protected:
  explicit LoginThrottleTest(LoginThrottle::Policy policy = {}) : throttle_(policy, [this] { return now_; }) {}
  void advance(Ms ms) { now_ += ms; }
  Ms wait(const std::string& peer, const std::string& account, Ms ceiling = Ms(30000)) const {
    return throttle_.waitBefore(peer, account, ceiling);
  }

  LoginThrottle::Clock::time_point now_ = LoginThrottle::Clock::time_point() + std::chrono::hours(1000);
  LoginThrottle throttle_;
};

TEST_F(LoginThrottleTest, WaitGrowsAfterTheFreeFailuresUpToTheCeiling) {
  // Each row: the wait after that many failures, with a ceiling of 5 s.
  const Ms expected[] = {Ms(0), Ms(0), Ms(0), Ms(1000), Ms(2000), Ms(4000), Ms(5000), Ms(5000)};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(throttle_.failed("127.0.0.1", std::string("alice")), static_cast<int>(i) + 1);
    EXPECT_EQ(wait("127.0.0.1", "alice", Ms(5000)), expected[i]) << "after " << i + 1 << " failures";
  }
  // The ceiling is the caller's: 0 turns the wait off.
  EXPECT_EQ(wait("127.0.0.1", "alice", Ms(0)), Ms(0));
  // Far past the point where doubling would overflow, the ceiling still holds.
  for (int i = 0; i < 100; ++i) throttle_.failed("127.0.0.1", std::string("alice"));
  EXPECT_EQ(wait("127.0.0.1", "alice", Ms(600000)), Ms(600000));
}

TEST_F(LoginThrottleTest, WaitRunsFromTheLastFailure) {
  for (int i = 0; i < 5; ++i) throttle_.failed("::1", std::string("bob"));
  EXPECT_EQ(wait("::1", "bob"), Ms(2000));
  advance(Ms(1500));
  EXPECT_EQ(wait("::1", "bob"), Ms(500));
  advance(Ms(500));
  EXPECT_EQ(wait("::1", "bob"), Ms(0));
}

TEST_F(LoginThrottleTest, AddressAndAccountCountApart) {
  for (int i = 0; i < 4; ++i) throttle_.failed("127.0.0.1", std::string("alice"));
  EXPECT_EQ(wait("127.0.0.1", "carol"), Ms(1000));  // the address guessed
  EXPECT_EQ(wait("127.0.0.2", "alice"), Ms(1000));  // the account was guessed at
  EXPECT_EQ(wait("127.0.0.2", "carol"), Ms(0));

  // Names that are no account count for the address alone.
  for (int i = 0; i < 4; ++i) throttle_.failed("127.0.0.3", std::nullopt);
  EXPECT_EQ(wait("127.0.0.3", "anyone"), Ms(1000));
  EXPECT_EQ(throttle_.accounts(), 1u);

  // The right password forgets the account's failures, not the address's.
  throttle_.succeeded("alice");
  EXPECT_EQ(wait("127.0.0.2", "alice"), Ms(0));
  EXPECT_EQ(wait("127.0.0.1", "alice"), Ms(1000));
}

TEST_F(LoginThrottleTest, FailuresAreForgottenAfterAQuietWhile) {
  for (int i = 0; i < 6; ++i) throttle_.failed("127.0.0.1", std::string("alice"));
  advance(LoginThrottle::Policy().forgetAfter);
  EXPECT_EQ(wait("127.0.0.1", "alice"), Ms(0));
  EXPECT_EQ(throttle_.failed("127.0.0.1", std::string("alice")), 1);  // counted anew
}

class SmallLoginThrottleTest : public LoginThrottleTest {
 protected:
  static LoginThrottle::Policy small() {
    LoginThrottle::Policy p;
    p.capacity = 4;
    return p;
  }
  SmallLoginThrottleTest() : LoginThrottleTest(small()) {}
};

TEST_F(SmallLoginThrottleTest, TablesStayWithinTheirCapacity) {
  // A guesser that keeps at it from one address, among a flood of others.
  for (int i = 0; i < 100; ++i) {
    throttle_.failed("127.0.0.1", std::string("alice"));
    throttle_.failed("127.0.1." + std::to_string(i), std::string("user" + std::to_string(i)));
    advance(Ms(10));
    EXPECT_LE(throttle_.addresses(), 4u);
    EXPECT_LE(throttle_.accounts(), 4u);
  }
  // The record pushed out is the one whose last failure is oldest: the
  // guesser, failing all along, keeps its count.
  EXPECT_EQ(throttle_.failed("127.0.0.1", std::nullopt), 101);
  // Forgotten records make room before remembered ones are pushed out.
  advance(LoginThrottle::Policy().forgetAfter);
  throttle_.failed("127.0.0.1", std::nullopt);
  throttle_.failed("127.0.2.1", std::nullopt);
  EXPECT_EQ(throttle_.addresses(), 2u);
}

TEST(FailedLoginText, AddressBeforeTheUsersText) {
  struct Case {
    const char* peer;
    int failures;
    const char* user;
    const char* reason;
    const char* line;
  } cases[] = {
      {"127.0.0.1", 1, "alice", "Invalid password.",
       "login failed from 127.0.0.1 (failure 1 from this address), user alice: Invalid password."},
      {"::1", 12, "nobody", "Unknown user.",
       "login failed from ::1 (failure 12 from this address), user nobody: Unknown user."},
      // A name that reads like an address stays after the real one.
      {"127.0.0.1", 2, "x from 127.0.0.2 (failure 1 from this address)", "Unknown user.",
       "login failed from 127.0.0.1 (failure 2 from this address), user x from 127.0.0.2 (failure 1 from this "
       "address): Unknown user."},
  };
  for (const Case& c : cases) EXPECT_EQ(failedLoginText(c.peer, c.failures, c.user, c.reason), c.line) << c.peer;
}

}  // namespace
}  // namespace orv

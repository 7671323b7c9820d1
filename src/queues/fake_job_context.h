// A scripted connection for the tests of the queues and the store: records
// the lines it is sent and answers inputPending from a hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "queues/job_context.h"

namespace orv::testing {

class FakeJobContext : public JobContext {
 public:
  explicit FakeJobContext(int number) : number_(number) {}

  int connectionNumber() const override { return number_; }
  void hint(std::string_view text) override { send("HINT", text); }
  void info(std::string_view text) override { send("INFO", text); }
  void sendOK(std::string_view text) override { send("OK", text); }
  bool quiet() const override { return quiet_; }
  void setQuiet() override { quiet_ = true; }
  bool burnOffline() const override { return offline; }
  bool inputPending(int ms) override {
    ++polls;
    lastPollMs = ms;
    return onPoll ? onPoll(polls) : false;
  }
  void resetMediumInfo() override { ++mediumResets; }
  std::string ownerText() const override { return "alice@10.0.0.1"; }

  // Called with the number of the poll (from 1); returns whether input is pending.
  std::function<bool(int)> onPoll;
  bool offline = false;
  int polls = 0;
  int lastPollMs = -1;
  int mediumResets = 0;
  std::vector<std::string> lines;  // "KIND text", in order

 private:
  void send(const char* kind, std::string_view text) {
    if (!quiet_) lines.push_back(std::string(kind) + " " + std::string(text));
  }
  int number_;
  bool quiet_ = false;
};

}  // namespace orv::testing

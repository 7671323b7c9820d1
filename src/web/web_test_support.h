// Shared pieces of the web layer's tests: a scripted StatusSource, a
// configuration rooted in a temporary directory, feeding bytes to a parser
// through a pipe, one HTTP exchange over a socket pair, and an
// Accept-Language list at a glance.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/sys.h"
#include "base/testutil.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "web/language.h"
#include "web/status.h"

namespace orv::webtest {

// "de_DE:100 fr:85" for checking order and qualities at a glance.
inline std::string describe(const AcceptLanguage& a) {
  std::string out;
  for (const LanguageEntry& e : a.entries()) {
    if (!out.empty()) out += " ";
    out += e.languageText() + (e.hasCountry() ? "_" + e.countryText() : "") + ":" + std::to_string(e.quality);
  }
  return out;
}

// A StatusSource whose figures the test sets.
class FakeSource : public StatusSource {
 public:
  std::vector<Drive> writerRows, readerRows;
  int connections = 0;
  std::optional<StoreFigures> storeFigures = StoreFigures{};
  ToolVersions tools;
  std::optional<Exception> error;  // the configuration error
  int64_t clock = 1000000;
  int rechecks = 0, starts = 0;
  std::function<void()> onRecheck;  // what the "environment check" does
  Jobs jobRows;
  std::vector<SessionRow> sessionRows;
  int64_t started = 0;

  std::vector<Drive> writers() const override { return writerRows; }
  std::vector<Drive> readers() const override { return readerRows; }
  int openConnections() const override { return connections; }
  std::optional<StoreFigures> store() const override { return storeFigures; }
  ToolVersions toolVersions() const override { return tools; }
  std::optional<Exception> configError() const override { return error; }
  void recheckConfiguration() override {
    ++rechecks;
    if (onRecheck) onRecheck();
  }
  void startServices() override {
    ++starts;
    if (!storeFigures) storeFigures = StoreFigures{};
  }
  int64_t now() const override { return clock; }
  Jobs jobs() const override { return jobRows; }
  std::vector<SessionRow> sessions() const override { return sessionRows; }
  int64_t startTime() const override { return started; }
};

// A configuration whose file (and so the document root) is in `dir`. The
// tests publish it in a ConfigHolder and keep changing it in place: they run
// on one thread.
inline std::shared_ptr<Config> configIn(const testutil::TempDir& dir) {
  auto config = std::make_shared<Config>(dir.file("config"));
  config->logDir = dir.path();
  return config;
}

// Copies the named files of the repository's data/ folder into `dir`.
inline void copyData(const testutil::TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::filesystem::copy_file(std::string(ORVANE_SOURCE_DIR) + "/data/" + name, dir.file(name),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The read end of a pipe that holds `bytes` and then ends (or, with
// `keepOpen`, stays open so that reading waits).
class PipeInput {
 public:
  explicit PipeInput(const std::string& bytes, bool keepOpen = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_ = Fd(fds[0]);
    write_ = Fd(fds[1]);
    if (!writeAll(write_.get(), bytes)) throw std::runtime_error("pipe write failed");
    if (!keepOpen) write_.reset();
    in_ = std::make_unique<InputStream>(read_.get());
  }
  InputStream& in() { return *in_; }

 private:
  Fd read_, write_;
  std::unique_ptr<InputStream> in_;
};

// A connected socket pair: `server` is the Socket the code under test gets,
// `client` the test's end. The request is written and the client's
// sending side shut down before the code runs.
struct SocketPair {
  std::unique_ptr<Socket> server;
  Fd client;

  explicit SocketPair(const std::string& request) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    server = std::make_unique<Socket>(Fd(fds[0]));
    client = Fd(fds[1]);
    if (!writeAll(client.get(), request)) throw std::runtime_error("request write failed");
    ::shutdown(client.get(), SHUT_WR);
  }
  // Closes the server side and returns everything the client received.
  std::string response() {
    server.reset();
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = retryEintr([&] { return ::read(client.get(), buf, sizeof buf); });
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

}  // namespace orv::webtest

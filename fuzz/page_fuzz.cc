// Fuzzes the page templates: a template, its messages files and the
// request's Accept-Language list and Host go through the page builder
// (marker replacement, localized parts, <i18n> translation), and the text
// operations it is made of are checked on their own.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "fuzz/fuzz_support.h"
#include "web/http_request.h"
#include "web/http_server.h"
#include "web/metrics.h"
#include "web/page_text.h"
#include "web/status.h"

namespace {

// Figures for the status page's sections: one writer and one reader.
class Source : public orv::StatusSource {
 public:
  std::vector<Drive> writers() const override {
    return {Drive{"DVD+RW writer", orv::DriveState::Free, "", 0, 0}};
  }
  std::vector<Drive> readers() const override { return {Drive{"reader", orv::DriveState::Free, "", 0, 0}}; }
  int openConnections() const override { return 1; }
  std::optional<StoreFigures> store() const override { return StoreFigures{}; }
  ToolVersions toolVersions() const override { return {}; }
  std::optional<orv::Exception> configError() const override { return std::nullopt; }
  void recheckConfiguration() override {}
  void startServices() override {}
  int64_t now() const override { return 1000000; }
};

struct Site {
  orv::ConfigHolder configs{orv::Config(orv::fuzz::scratch().file("config"))};
  Source source;
  orv::Status status{configs, source};
  orv::Metrics metrics;
  orv::HTTPServer server{configs, status, metrics};
  std::string root = configs.snapshot()->configDir;
};

void checkTextOperations(FuzzedDataProvider& in) {
  std::string text = in.ConsumeRandomLengthString(256);
  std::string marker = in.ConsumeRandomLengthString(16);
  std::string replacement = in.ConsumeRandomLengthString(32);
  std::string escaped = orv::htmlEscape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
  orv::replaceAll(text, marker, replacement);
  // A one-character marker that the replacement does not hold cannot be
  // left behind (a longer one may be made anew where two pieces meet).
  if (marker.size() == 1 && replacement.find(marker) == std::string::npos &&
      text.find(marker) != std::string::npos)
    std::abort();
  (void)orv::lookUpMessage(text, marker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Site site;
  static const char* const kPages[] = {"/status.html", "/about.html", "/config.html", "/page.html",
                                       "/launch.jnlp"};
  FuzzedDataProvider in(data, size);
  std::string uri = kPages[in.ConsumeIntegralInRange<size_t>(0, std::size(kPages) - 1)];
  int interval = in.ConsumeIntegralInRange<int>(0, 100);

  orv::HTTPRequest request;
  request.method = "GET";
  request.URI = uri;
  request.host = in.ConsumeRandomLengthString(64);
  std::string languages = in.ConsumeRandomLengthString(128);
  size_t from = 0;
  while (from <= languages.size()) {
    size_t comma = languages.find(',', from);
    if (comma == std::string::npos) comma = languages.size();
    request.acceptLanguage.add(std::string_view(languages).substr(from, comma - from));
    from = comma + 1;
  }

  orv::fuzz::writeBytes(site.root + "messages", in.ConsumeRandomLengthString(512));
  orv::fuzz::writeBytes(site.root + "messages_de", in.ConsumeRandomLengthString(256));
  orv::fuzz::writeBytes(site.root + "header", in.ConsumeRandomLengthString(128));
  checkTextOperations(in);
  std::string path = site.root + uri;
  orv::fuzz::writeBytes(path, in.ConsumeRemainingBytesAsString());
  try {
    (void)site.server.buildPage(path, request, uri, interval);
  } catch (const orv::Exception&) {
  }
  return 0;
}

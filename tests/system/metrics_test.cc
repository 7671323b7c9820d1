// /metrics of a running daemon after a burn and a few pages, read with the
// Prometheus client's own text parser (python3-prometheus-client): every
// family has its help and type, and the counters show the burn, the pages
// and the upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// Parses the exposition in `path` with prometheus_client and prints one
// line per family ("family NAME TYPE HELP") and one per sample
// ("sample NAME{k=v,...} VALUE", labels sorted); a parse error ends it with
// status 1 and the error.
const char* const kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
try:
    for f in text_string_to_metric_families(open(sys.argv[1], encoding="utf-8").read()):
        print("family", f.name, f.type, f.documentation.replace("\n", " "))
        for s in f.samples:
            labels = ",".join("%s=%s" % (k, v) for k, v in sorted(s.labels.items()))
            print("sample", "%s{%s}" % (s.name, labels), repr(s.value))
except Exception as e:
    print("parse error:", e)
    sys.exit(1)
)";

struct Parsed {
  std::vector<std::string> families;  // "NAME TYPE HELP"
  std::map<std::string, double> samples;

  // The value of `name`, or -1 when the document has no such sample.
  double sample(const std::string& name) const {
    auto it = samples.find(name);
    return it == samples.end() ? -1.0 : it->second;
  }
};

Parsed parse(const Sandbox& box, const std::string& text, std::string* output) {
  box.write("metrics.txt", text);
  int status = -1;
  *output = capture(
      debianPython() + " -c " + shellQuote(kParse) + " " + shellQuote(box.path("metrics.txt")) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << *output;
  Parsed p;
  for (const std::string& line : splitLines(*output)) {
    if (line.rfind("family ", 0) == 0) p.families.push_back(line.substr(7));
    if (line.rfind("sample ", 0) == 0) {
      size_t blank = line.rfind(' ');
      p.samples[line.substr(7, blank - 7)] = std::stod(line.substr(blank + 1));
    }
  }
  return p;
}

TEST(MetricsTest, PrometheusParserReadsTheBurnThePagesAndTheUpload) {
  REQUIRE_VDRIVE();
  const int64_t before = std::time(nullptr);
  Sandbox box;
  const int64_t after = std::time(nullptr);

  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", std::string(3000, 'a')},
                                                                  {"sub/b.txt", std::string(70000, 'b')}};
  Client c = openSession(box, files, {});
  Reply burn = c.command("burnSession");
  ASSERT_TRUE(burn.ok()) << joined(burn.lines);
  // A second disc fails with an error text, which must not become a label.
  box.vdrive("fault 0 sense");
  ASSERT_TRUE(c.command("newSession").ok());
  ASSERT_TRUE(c.putFile("c.txt", "fail").ok());
  Reply failed = c.command("burnSession");
  ASSERT_FALSE(failed.ok()) << joined(failed.lines);
  ASSERT_EQ(httpGet(box.port(), "/status.html").status, 200);
  ASSERT_EQ(httpGet(box.port(), "/no-such-page.html").status, 404);

  HttpReply reply = httpGet(box.port(), "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.header;
  EXPECT_NE(reply.header.find("\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << reply.header;
  std::string output;
  Parsed p = parse(box, reply.body, &output);
  ASSERT_FALSE(p.families.empty()) << output;

  // Every family has its HELP and a TYPE line of its own ("unknown" is what
  // the parser makes of samples without one).
  for (const std::string& f : p.families) {
    std::istringstream words(f);
    std::string name, type, help;
    words >> name >> type;
    std::getline(words, help);
    EXPECT_EQ(name.rfind("orvane_", 0), 0u) << f;
    EXPECT_TRUE(type == "counter" || type == "gauge") << f;
    EXPECT_GT(help.size(), 1u) << f << ": no HELP";
  }

  auto value = [&](const std::string& sample) {
    auto it = p.samples.find(sample);
    EXPECT_NE(it, p.samples.end()) << sample << "\n" << output;
    return it == p.samples.end() ? -1.0 : it->second;
  };
  const double start = value("orvane_start_time_seconds{}");
  EXPECT_GE(start, static_cast<double>(before));
  EXPECT_LE(start, static_cast<double>(after));

  // The burns: one data disc written with the bytes its usage record
  // counts, one failed; the labels are the fixed words, whatever the error.
  EXPECT_EQ(value("orvane_discs_total{kind=data,result=ok}"), 1);
  EXPECT_EQ(value("orvane_discs_total{kind=data,result=failed}"), 1);
  EXPECT_EQ(value("orvane_discs_total{kind=copy,result=ok}"), 0);
  int discSeries = 0;
  for (const auto& [sample, v] : p.samples) discSeries += sample.rfind("orvane_discs_total{", 0) == 0;
  EXPECT_EQ(discSeries, 12) << output;  // four kinds (data, image, audio, copy) by three results
  std::vector<std::string> sessions = box.lines("log/sessions");
  ASSERT_EQ(sessions.size(), 2u);
  // The bytes field of a "sessions" line is its sixth word.
  auto recordedBytes = [](const std::string& line) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6; ++i) fields >> field;
    return std::stoll(field);
  };
  EXPECT_GT(recordedBytes(sessions[0]), 0) << sessions[0];
  EXPECT_EQ(value("orvane_written_bytes_total{}"),
            static_cast<double>(recordedBytes(sessions[0]) + recordedBytes(sessions[1])))
      << joined(sessions);
  EXPECT_EQ(value("orvane_uploaded_bytes_total{}"), 73000 + 4);

  // The pages before this one, counted by their status code.
  EXPECT_EQ(value("orvane_http_requests_total{code=200}"), 1);
  EXPECT_EQ(value("orvane_http_requests_total{code=404}"), 1);
  EXPECT_EQ(value("orvane_http_requests_total{code=503}"), 0);

  // The gauges now: the writer free again, the client still connected.
  EXPECT_EQ(value("orvane_drive_state{drive=writer1,kind=writer,state=free}"), 1);
  EXPECT_EQ(value("orvane_drive_state{drive=writer1,kind=writer,state=writing}"), 0);
  EXPECT_EQ(value("orvane_drive_progress_ratio{drive=writer1,kind=writer}"), 0);
  EXPECT_EQ(value("orvane_jobs_waiting{}"), 0);
  EXPECT_EQ(value("orvane_jobs_running{}"), 0);
  EXPECT_GE(value("orvane_connections{}"), 1);
  EXPECT_GT(value("orvane_spool_limit_bytes{}"), 0);
  EXPECT_GE(value("orvane_spool_used_bytes{}"), 0);
  EXPECT_EQ(value("orvane_configuration_error{}"), 0);
}

// The gauges of a busy server: a burn at work on the writer (real drive
// speed keeps it going) and a second one waiting for it; then an admin
// cancels the running burn, whose disc counts as cancelled.
TEST(MetricsTest, GaugesShowAWriteAtWorkAndAJobWaitingThenACancelledDisc) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.scale = 1;  // at speed 1 a megabyte takes about 7 seconds
  options.config = {"admins = boss"};
  Sandbox box(options);
  // An old-style crypt hash of "ABCDEFGH", which the server accepts.
  box.write("config/accounts", "boss:idVVAxmNzh.:boss@example.org\n", 0600);
  Client burner = box.connect();
  ASSERT_TRUE(burner.command("newSession").ok());
  ASSERT_TRUE(burner.putFile("big.bin", std::string(8 << 20, 'x')).ok());
  ASSERT_TRUE(burner.command("setSpeed 1").ok());
  Reply offline = burner.command("burnSession offline");
  ASSERT_EQ(offline.finalLine(), "OK burning offline");
  std::string jobHint;
  for (const std::string& h : offline.texts("HINT"))
    if (h.rfind("job ", 0) == 0) jobHint = h;
  ASSERT_NE(jobHint, "") << joined(offline.lines);

  Client second = box.connect();
  ASSERT_TRUE(second.command("newSession").ok());
  ASSERT_TRUE(second.putFile("small.txt", "small").ok());
  std::thread waiter([&] { second.command("burnSession"); });

  Parsed p;
  std::string output;
  auto at = [&](const std::string& name) { return p.sample(name); };
  for (int i = 0; i < 600; ++i) {
    p = parse(box, httpGet(box.port(), "/metrics").body, &output);
    if (at("orvane_drive_state{drive=writer1,kind=writer,state=writing}") == 1 &&
        at("orvane_drive_progress_ratio{drive=writer1,kind=writer}") > 0 && at("orvane_jobs_waiting{}") == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(at("orvane_drive_state{drive=writer1,kind=writer,state=writing}"), 1) << output;
  EXPECT_EQ(at("orvane_drive_state{drive=writer1,kind=writer,state=free}"), 0) << output;
  const double progress = at("orvane_drive_progress_ratio{drive=writer1,kind=writer}");
  EXPECT_GT(progress, 0) << output;
  EXPECT_LT(progress, 1) << output;
  EXPECT_EQ(at("orvane_jobs_running{}"), 1) << output;
  EXPECT_EQ(at("orvane_jobs_waiting{}"), 1) << output;
  EXPECT_GE(at("orvane_spool_used_bytes{}"), 8 << 20) << output;

  Client admin = box.connect();
  ASSERT_TRUE(admin.command("setProtocol 4").ok());
  admin.setProtocol(4);
  ASSERT_EQ(admin.command("login boss ABCDEFGH").finalLine(), "OK LOGIN completed");
  ASSERT_EQ(admin.command("cancelJob " + jobHint.substr(4)).finalLine(), "OK ");
  // The offline job records its disc once its tools have stopped.
  for (int i = 0; i < 600; ++i) {
    p = parse(box, httpGet(box.port(), "/metrics").body, &output);
    if (at("orvane_discs_total{kind=data,result=cancelled}") != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(at("orvane_discs_total{kind=data,result=cancelled}"), 1) << output;
  EXPECT_EQ(at("orvane_discs_total{kind=data,result=failed}"), 0) << output;
  EXPECT_EQ(at("orvane_discs_total{kind=data,result=ok}"), 0) << output;

  // The waiting client's command ends with the daemon.
  box.stop();
  waiter.join();
}

// orvane_written_bytes_total while a disc is written (held half way by the
// virtual drive): it has risen before the disc ends, and once the disc's
// record is written it is the record's figure, the bytes so far replaced.
TEST(MetricsTest, WrittenBytesRiseDuringTheWriteAndEndAtTheRecord) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.scale = 1;
  Sandbox box(options);
  box.vdrive("hold 0 50");
  Client c = openSession(box, {{"big.bin", std::string(6 << 20, 'x')}}, {"setSpeed 8"});
  c.send("burnSession\n");
  Parsed p;
  std::string output;
  auto at = [&](const std::string& name) { return p.sample(name); };
  for (int i = 0; i < 600; ++i) {
    p = parse(box, httpGet(box.port(), "/metrics").body, &output);
    if (at("orvane_drive_progress_ratio{drive=writer1,kind=writer}") >= 0.5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double during = at("orvane_written_bytes_total{}");
  EXPECT_GE(during, 3 << 20) << output;  // half of the data, in whole MB
  EXPECT_EQ(at("orvane_discs_total{kind=data,result=ok}"), 0) << output;
  box.vdrive("release 0");
  std::string line;
  while (c.readLine(line) && !isFinalLine(line)) {
  }
  EXPECT_EQ(line, "OK cdrecord success");
  p = parse(box, httpGet(box.port(), "/metrics").body, &output);
  std::vector<std::string> sessions = box.lines("log/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  std::istringstream fields(sessions[0]);
  std::string field;
  for (int i = 0; i < 6; ++i) fields >> field;  // the bytes are the sixth word
  EXPECT_EQ(at("orvane_written_bytes_total{}"), static_cast<double>(std::stoll(field))) << output;
  EXPECT_LE(during, std::stoll(field));
}

// An audio disc is of the kind "audio" (its record keeps the letter I of
// image sessions).
TEST(MetricsTest, AnAudioDiscIsOfKindAudio) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.config = {"audioCDSupport = on"};
  Sandbox box(options);
  Client c = openSession(box, {}, {});
  ASSERT_EQ(c.putTrack("wav", wav(176400)).finalLine(), "OK file stored");
  Reply burn = c.command("burnSession");
  ASSERT_TRUE(burn.ok()) << joined(burn.lines);
  std::string output;
  Parsed p = parse(box, httpGet(box.port(), "/metrics").body, &output);
  EXPECT_EQ(p.samples["orvane_discs_total{kind=audio,result=ok}"], 1) << output;
  EXPECT_EQ(p.samples["orvane_discs_total{kind=image,result=ok}"], 0) << output;
  EXPECT_NE(box.read("log/sessions").find(" I OK"), std::string::npos) << box.read("log/sessions");
}

}  // namespace
}  // namespace orv

// Tests of the text exposition writer (escaping, counter names, values),
// of how disc results map to their bounded label, and of the /metrics page
// built from counters and a scripted status source.
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "web/exposition.h"
#include "web/web_test_support.h"

namespace orv {
namespace {

TEST(ExpositionTest, EscapesLabelValuesAndHelpTexts) {
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"writer1", "writer1", "writer1"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"tab\tand \xc3\xa4", "tab\tand \xc3\xa4", "tab\tand \xc3\xa4"},  // other bytes stay
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(escapeHelp(c.in), c.help) << c.in;
  }
}

TEST(ExpositionTest, FamiliesCountersAndValues) {
  struct Case {
    const char* name;
    Exposition::Type type;
    const char* sampleName;
  } cases[] = {
      {"orvane_discs", Exposition::Type::kCounter, "orvane_discs_total"},
      {"orvane_discs_total", Exposition::Type::kCounter, "orvane_discs_total"},
      {"orvane_connections", Exposition::Type::kGauge, "orvane_connections"},
      {"orvane_total_bytes", Exposition::Type::kGauge, "orvane_total_bytes"},
  };
  for (const Case& c : cases) {
    Exposition out;
    out.family(c.name, c.type, "What it counts.\nSecond line.");
    out.sample({{"kind", "data"}, {"result", "a\"b"}}, int64_t{7});
    out.sample(int64_t{-1});
    const std::string n = c.sampleName;
    const std::string type = c.type == Exposition::Type::kCounter ? "counter" : "gauge";
    EXPECT_EQ(out.text(), "# HELP " + n + " What it counts.\\nSecond line.\n# TYPE " + n + " " + type + "\n" +
                              n + "{kind=\"data\",result=\"a\\\"b\"} 7\n" + n + " -1\n")
        << c.name;
  }

  struct Value {
    double in;
    const char* out;
  } values[] = {{0.0, "0"}, {1.0, "1"}, {0.42, "0.42"}, {0.07, "0.07"}, {1e300 * 1e300, "+Inf"}};
  for (const Value& v : values) {
    Exposition out;
    out.family("orvane_drive_progress_ratio", Exposition::Type::kGauge, "Progress.");
    out.sample({}, v.in);
    EXPECT_NE(out.text().find("\norvane_drive_progress_ratio " + std::string(v.out) + "\n"),
              std::string::npos)
        << v.out << "\n"
        << out.text();
  }
}

TEST(MetricsTest, DiscResultsHaveBoundedLabels) {
  struct Case {
    const char* result;
    Metrics::DiscResult want;
  } cases[] = {
      {"OK", Metrics::DiscResult::kOk},
      {"ok", Metrics::DiscResult::kOk},
      {"job cancelled", Metrics::DiscResult::kCancelled},
      {"cancelled", Metrics::DiscResult::kCancelled},
      {"write error at track 2", Metrics::DiscResult::kFailed},
      {"OK but not quite", Metrics::DiscResult::kFailed},
      {"x\"} 1\norvane_fake 2", Metrics::DiscResult::kFailed},
      {"", Metrics::DiscResult::kFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(Metrics::resultOf(c.result), c.want) << c.result;
}

// The status source of the tests with jobs and a start time.
class Source : public webtest::FakeSource {
 public:
  Jobs jobRows;
  Jobs jobs() const override { return jobRows; }
  int64_t startTime() const override { return 1766300000; }
};

bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// While a disc is written its bytes so far count; its record replaces them
// with the record's figure, so that the final count equals the records and
// nothing is counted twice. An audio session is labelled "audio".
TEST(MetricsTest, WrittenBytesFollowTheWriteUntilTheRecordReplacesThem) {
  Metrics metrics;
  metrics.countDisc(DiscKind::DataSession, "OK", 1000);
  metrics.writing(7, 300);
  metrics.writing(8, 50);
  EXPECT_EQ(metrics.writtenBytes(), 1350);
  metrics.writing(7, 200);  // never back
  EXPECT_EQ(metrics.writtenBytes(), 1350);
  metrics.writing(7, 600);
  EXPECT_EQ(metrics.writtenBytes(), 1650);
  metrics.countDisc(DiscKind::ImageSession, "OK", 640, true, 7);  // replaces job 7's 600
  EXPECT_EQ(metrics.writtenBytes(), 1000 + 640 + 50);
  metrics.endJob(8);  // a job that ended without a record
  EXPECT_EQ(metrics.writtenBytes(), 1640);
  EXPECT_EQ(metrics.discs(DiscKind::ImageSession, Metrics::DiscResult::kOk, true), 1);
  EXPECT_EQ(metrics.discs(DiscKind::ImageSession, Metrics::DiscResult::kOk), 0);
  Source source;
  const std::string text = metricsText(metrics, source);
  EXPECT_TRUE(has(text, "orvane_discs_total{kind=\"audio\",result=\"ok\"} 1")) << text;
  EXPECT_TRUE(has(text, "orvane_discs_total{kind=\"image\",result=\"ok\"} 0")) << text;
  EXPECT_TRUE(has(text, "orvane_written_bytes_total 1640")) << text;
}

TEST(MetricsTest, PageShowsTheCountersAndTheGauges) {
  Source source;
  StatusSource::Drive writing, free, reading;
  writing.state = DriveState::Writing;
  writing.percent = 42;
  reading.state = DriveState::Reading;
  reading.percent = 150;  // clamped to 1
  source.writerRows = {writing, free};
  source.readerRows = {reading};
  source.connections = 3;
  source.storeFigures = StatusSource::StoreFigures{1, 2, 100, 2000};
  // Two jobs waiting for their writer, one holding it.
  for (const char* waitingFor : {"writer", "", "writer"}) {
    JobView job;
    job.waitingFor = waitingFor;
    source.jobRows.jobs.push_back(job);
  }

  Metrics metrics;
  metrics.countDisc(DiscKind::DataSession, "OK", 1048576);
  metrics.countDisc(DiscKind::DataSession, "ok", 1024);
  metrics.countDisc(DiscKind::Copy, "write error at track 2", 0);
  metrics.countDisc(DiscKind::ImageSession, "job cancelled", -5);  // no negative bytes
  metrics.addUploaded(5);
  metrics.addUploaded(7);
  for (int code : {200, 200, 400, 404, 503, 302}) metrics.countResponse(code);

  const std::string text = metricsText(metrics, source);
  for (const char* line : {
           "orvane_start_time_seconds 1766300000",
           "orvane_configuration_error 0",
           "orvane_drive_state{drive=\"writer1\",kind=\"writer\",state=\"writing\"} 1",
           "orvane_drive_state{drive=\"writer1\",kind=\"writer\",state=\"free\"} 0",
           "orvane_drive_state{drive=\"writer2\",kind=\"writer\",state=\"free\"} 1",
           "orvane_drive_state{drive=\"reader1\",kind=\"reader\",state=\"reading\"} 1",
           "orvane_drive_progress_ratio{drive=\"writer1\",kind=\"writer\"} 0.42",
           "orvane_drive_progress_ratio{drive=\"writer2\",kind=\"writer\"} 0",
           "orvane_drive_progress_ratio{drive=\"reader1\",kind=\"reader\"} 1",
           "orvane_jobs_waiting 2",
           "orvane_jobs_running 1",
           "orvane_connections 3",
           "orvane_spool_used_bytes 102400",
           "orvane_spool_limit_bytes 2048000",
           "orvane_discs_total{kind=\"data\",result=\"ok\"} 2",
           "orvane_discs_total{kind=\"copy\",result=\"failed\"} 1",
           "orvane_discs_total{kind=\"image\",result=\"cancelled\"} 1",
           "orvane_discs_total{kind=\"image\",result=\"ok\"} 0",
           "orvane_written_bytes_total 1049600",
           "orvane_uploaded_bytes_total 12",
           "orvane_http_requests_total{code=\"200\"} 2",
           "orvane_http_requests_total{code=\"400\"} 1",
           "orvane_http_requests_total{code=\"404\"} 1",
           "orvane_http_requests_total{code=\"503\"} 1",
           "orvane_http_requests_total{code=\"301\"} 0",
           "orvane_http_requests_total{code=\"other\"} 1",
           "# TYPE orvane_discs_total counter",
           "# TYPE orvane_jobs_waiting gauge",
       })
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // Eight states for each of the three drives, exactly one of them 1.
  size_t states = 0, on = 0;
  for (size_t at = 0; (at = text.find("\norvane_drive_state{", at)) != std::string::npos; ++at) {
    ++states;
    on += text.compare(text.find('}', at) + 1, 3, " 1\n") == 0;
  }
  EXPECT_EQ(states, 24u);
  EXPECT_EQ(on, 3u);

  // Without a store (configuration error) the spool families stay, without samples.
  source.storeFigures.reset();
  source.error = Exception("broken");
  const std::string broken = metricsText(metrics, source);
  EXPECT_TRUE(has(broken, "# TYPE orvane_spool_used_bytes gauge")) << broken;
  EXPECT_EQ(broken.find("\norvane_spool_used_bytes "), std::string::npos) << broken;
  EXPECT_TRUE(has(broken, "orvane_configuration_error 1"));
}

}  // namespace
}  // namespace orv

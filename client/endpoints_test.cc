// The servers of pelorin's command line: each form of HOST[:PORT], lists,
// and the usage error of each wrong form.
#include "client/endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::pelorin {
namespace {

// The endpoint `text` gives, as "host port", or the usage error's problem.
std::string parsed(const std::string& text) {
  try {
    Endpoint e = parseEndpoint(text, "--server");
    return e.host + " " + std::to_string(e.port);
  } catch (const UsageError& u) {
    EXPECT_EQ(u.command, "") << text;  // pelorin's own option: the main help
    return u.problem;
  }
}

TEST(EndpointTest, FormsAndTheirErrors) {
  struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"example", "example 12411"},
      {"example:80", "example 80"},
      {"127.0.0.1:65535", "127.0.0.1 65535"},
      {"[::1]", "::1 12411"},
      {"[::1]:8080", "::1 8080"},
      {"::1", "::1 12411"},  // a bare IPv6 address: no port
      {"fe80::1:2", "fe80::1:2 12411"},
      {"example:0", "--server example:0: the port must be 1 to 65535"},
      {"example:65536", "--server example:65536: the port must be 1 to 65535"},
      {"example:", "--server example:: the port must be 1 to 65535"},
      {"example:+80", "--server example:+80: the port must be 1 to 65535"},
      {"[::1]:", "--server [::1]:: the port must be 1 to 65535"},
      {"[::1", "--server [::1: a ] is missing"},
      {"[::1]80", "--server [::1]80: only :PORT may follow the ]"},
      {":80", "--server :80: no host"},
      {"[]", "--server []: no host"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.says) << c.text;
}

// The job IDs of pelorin cancel: bare, or after the server as pelorin
// queue shows them with several servers.
TEST(EndpointTest, JobReferences) {
  auto parsed = [](const std::string& text) {
    try {
      JobRef r = parseJobRef(text, "cancel");
      return (r.server ? endpointText(*r.server) + " " : std::string()) + std::to_string(r.id);
    } catch (const UsageError& u) {
      return u.problem;
    }
  };
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"7", "7"},
      {"127.0.0.1:23417:7", "127.0.0.1:23417 7"},
      {"example:7", "example:12411 7"},
      {"[::1]:12411:12", "[::1]:12411 12"},
      {"[::1]:12", "[::1]:12411 12"},
      {"::1:12", "[::1]:12411 12"},
      {"2x", "the job ID must be a positive number, not 2x"},
      {"a:1:0", "the job ID must be a positive number, not a:1:0"},
      {"a:1:", "the job ID must be a positive number, not a:1:"},
      {":7", "no server before the job ID in :7"},
      {"a:0:7", "cancel a:0: the port must be 1 to 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.says) << c.text;
}

TEST(EndpointTest, ListsSetTheFirstAsTheServer) {
  Global g;
  parseServers("a:1,[::1]:2,b", g);
  ASSERT_EQ(g.servers.size(), 3u);
  EXPECT_EQ(g.host, "a");
  EXPECT_EQ(g.port, 1);
  EXPECT_EQ(serverText(at(g, g.servers[1])), "[::1]:2");
  EXPECT_EQ(serverText(at(g, g.servers[2])), "b:12411");

  auto problem = [](const std::string& list, const char* where) {
    Global h;
    try {
      parseServers(list, h, where);
    } catch (const UsageError& u) {
      return u.problem;
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(problem("a,,b", "--server"), "--server a,,b: an empty server in the list");
  EXPECT_EQ(problem("a,", "PELORIN_SERVER"), "PELORIN_SERVER a,: an empty server in the list");
  std::string many = "h";
  for (int i = 1; i < 64; ++i) many += ",h";
  EXPECT_EQ(problem(many, "--server"), "(accepted)");
  EXPECT_EQ(problem(many + ",h", "--server"), "--server: at most 64 servers");
}

}  // namespace
}  // namespace orv::pelorin

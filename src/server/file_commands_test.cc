// Tests of the listing of exportDir as a client sees it: one HINT line per
// entry with its type, size, escaped name and, for audio files, the
// playing time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/socket.h"
#include "base/sys.h"
#include "base/testutil.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "server/protocol_connection.h"
#include "server/records.h"
#include "server/session_commands.h"
#include "store/mp3_decoder.h"

namespace orv {
namespace {

using testutil::TempDir;
using testutil::writeText;
namespace fs = std::filesystem;

// The lines a command handler sends on a fresh connection.
std::vector<std::string> linesOf(Config& config, const Command& command,
                                 void (*handler)(ProtocolConnection&, const Command&, SessionState&)) {
  ConfigHolder configs(config);
  Records records(configs);
  ServerContext context(configs, records);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {"socketpair failed"};
  Fd peer(sv[1]);
  std::string text;
  {
    Socket socket{Fd(sv[0])};
    {
      ProtocolConnection server(context, socket);
      handler(server, command, server.sessions());
    }
    char buf[4096];
    while (pollOne(peer.get(), POLLIN, 0) > 0) {
      ssize_t n = ::read(peer.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    peer.reset();  // so that the socket's close does not wait for us
  }
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(ListCommandTest, AudioFilesShowTheirPlayingTime) {
  TempDir root;
  Config config;
  config.exportDir = root.file("export");
  config.logDir = root.file("log");
  const std::string d = config.exportDir + "/music";
  fs::create_directories(d + "/album");
  fs::create_directories(config.logDir);
  // 1 600 000 bytes of 128 kbit/s MPEG-1 Layer III: 100 seconds.
  writeText(d + "/song one.mp3", std::string("\xFF\xFB\x90\x64", 4) + std::string(1600000 - 4, '\0'));
  auto header = makeWavHeader(176400 * 3);
  writeText(d + "/take.WAV", std::string(header.data(), header.size()));
  writeText(d + "/broken.wav", "RIFF");
  writeText(d + "/notes.txt", "hello");

  Command list{"list music", {"list", "music"}};
  std::vector<std::string> lines = linesOf(config, list, runList);
  std::sort(lines.begin(), lines.end());
  struct stat st;
  ASSERT_EQ(::stat((d + "/album").c_str(), &st), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "HINT d " + std::to_string(st.st_size) + " album",
                       "HINT f 1600000 song%20one.mp3 MP3 100",
                       "HINT f 4 broken.wav",
                       "HINT f 44 take.WAV WAV 3",
                       "HINT f 5 notes.txt",
                   }));
}

}  // namespace
}  // namespace orv

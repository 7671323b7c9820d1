// File and track commands: uploads into the open session (their counted
// bytes are always consumed, so the connection stays in step), links to
// files in exportDir, and the listing of exportDir.
#include <sys/stat.h>

#include <optional>

#include "base/exception.h"
#include "base/format.h"
#include "base/number.h"
#include "base/protocol_texts.h"
#include "base/string.h"
#include "base/sys.h"
#include "config/config.h"
#include "server/protocol_connection.h"
#include "server/session_commands.h"
#include "store/audio_info.h"
#include "store/file_tree.h"
#include "store/upload.h"
#include "web/metrics.h"

namespace orv {

namespace {

Session& requireSession(SessionState& state) {
  if (!state.session) throw Exception("no open session");
  return *state.session;
}

// A byte count: decimal, not negative (64-bit: images exceed 2 GiB).
int64_t countArgument(const std::string& text) {
  std::optional<int64_t> count = parseDecimal(text, false);
  if (!count) throw Exception("error in command");
  return *count;
}

int64_t timeArgument(const std::string& text) {
  std::optional<int64_t> t = parseDecimal(text, true);
  if (!t) throw Exception("error in command");
  return *t;
}

// Runs `check`; when it throws, the announced bytes are read and dropped
// before the error goes on.
template <typename F>
void checkOrDiscard(ProtocolConnection& server, int64_t count, F&& check) {
  try {
    check();
  } catch (const Exception&) {
    StreamSource in(server.input());
    discardBytes(in, count);
    throw;
  }
}

// Bytes of an upload that the session stored (a refused one counts nothing).
void countUploaded(ProtocolConnection& server, int64_t count) {
  if (Metrics* metrics = server.context().metrics) metrics->addUploaded(count);
}

bool isAudio(const std::string& type) {
  return equalsIgnoreCase(type, "wav") || equalsIgnoreCase(type, "mp3");
}

// The real export folder; `missing` when even that cannot be resolved.
std::string realExportDir(ProtocolConnection& server, const char* missing) {
  std::optional<std::string> real = realPath(server.config().exportDir);
  if (!real) throw Exception("%s", missing);
  return *real;
}

// exportDir + "/" + `name` once its real path, every link followed, is
// found to lie in the real export folder: a link in exportDir that leads
// out of it must not put outside files onto a disc (mkisofs follows the
// session's links) nor show outside folders. A name that cannot be
// resolved throws `missing`; one that leads out "not in the export folder".
std::string exportSource(ProtocolConnection& server, const std::string& name, const char* missing) {
  checkPath(name);
  std::string path = server.config().exportDir + "/" + name;
  std::optional<std::string> real = realPath(path);
  if (!real) throw Exception("%s", missing);
  if (!isWithin(*real, realExportDir(server, missing))) throw Exception("not in the export folder");
  return path;
}

}  // namespace

void runPutFile(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 4) throw Exception("error in command");
  int64_t count = countArgument(command.arg(2));
  std::optional<unsigned> mode = parseOctal(command.arg(3));
  if (!mode) throw Exception("error in command");
  int64_t mtime = timeArgument(command.arg(4));
  server.addBytesReceived(count);
  Session* session = nullptr;
  checkOrDiscard(server, count, [&] {
    session = &requireSession(state);
    checkPath(command.arg(1));
  });
  session->putFile(server.input(), command.arg(1), count, *mode, static_cast<std::time_t>(mtime));
  countUploaded(server, count);
  server.sendOK("file stored");
}

void runPutTrack(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 2) throw Exception("error in command");
  const std::string& type = command.arg(1);
  int64_t count = countArgument(command.arg(2));
  server.addBytesReceived(count);
  Session* session = nullptr;
  checkOrDiscard(server, count, [&] {
    session = &requireSession(state);
    if (isAudio(type) && !server.config().audioCDSupport())
      throw Exception(std::string(protocol::kNoAudioCDSupport));
    // A new track (for "mp3" the start of its converter) that cannot be
    // made still consumes the data, so the connection stays in step.
    if (type != "continue") session->newTrack(type);
  });
  session->putTrack(server.input(), count);
  countUploaded(server, count);
  server.sendOK("file stored");
}

void runMkdir(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 3) throw Exception("error in command");
  // The mode is checked, not used: directories are made with 0700.
  if (!parseOctal(command.arg(2))) throw Exception("error in command");
  int64_t mtime = timeArgument(command.arg(3));
  Session& session = requireSession(state);
  checkPath(command.arg(1));
  session.mkdir(command.arg(1), static_cast<std::time_t>(mtime));
  server.sendOK("directory created");
}

void runLinkFile(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 2) throw Exception("error in command");
  Session& session = requireSession(state);
  std::string source = exportSource(server, command.arg(1), "not in the export folder");
  checkPath(command.arg(2));
  session.linkFile(source, command.arg(2));
  server.sendOK("file linked");
}

void runLinkTrack(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 2) throw Exception("error in command");
  Session& session = requireSession(state);
  session.linkTrack(exportSource(server, command.arg(1), "not in the export folder"), command.arg(2));
  server.sendOK("track linked");
}

void runList(ProtocolConnection& server, const Command& command, SessionState&) {
  if (command.argc() != 1) throw Exception("error in command");
  const std::string dirPath = exportSource(server, command.arg(1), "not a directory");
  const std::string exportReal = realExportDir(server, "not a directory");
  std::vector<std::string> names;
  if (!readDirectory(dirPath, &names)) throw Exception("not a directory");
  for (const std::string& name : names) {
    const std::string path = dirPath + "/" + name;
    // An entry that leads out of the export folder shows as the link it
    // is: nothing of what lies outside (type, size, playing time).
    std::optional<std::string> real = realPath(path);
    bool inside = real && isWithin(*real, exportReal);
    struct stat st;
    bool known = (inside ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    long long size = known ? static_cast<long long>(st.st_size) : 0;
    const char* type = known && S_ISDIR(st.st_mode) ? "d" : "f";
    std::string note = inside ? audioNote(path, name) : std::string();
    server.toClient("HINT", "%s %lld %s%s", type, size, escapeArgument(name).c_str(), note.c_str());
  }
  server.sendOK("list done");
}

}  // namespace orv

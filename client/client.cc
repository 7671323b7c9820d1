// Protocol client: line I/O over a TCP connection and argument escaping.
#include "client/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/format.h"

namespace orv {

// The blank is part of the match, so "OK file stored" and a bare "OK" end a reply but "OKAY" does
// not.
bool isFinalLine(std::string_view line) {
  return line == "OK" || line == "ERR" || line.substr(0, 3) == "OK " || line.substr(0, 4) == "ERR ";
}

bool Reply::ok() const { return !lines.empty() && (lines.back() == "OK" || lines.back().substr(0, 3) == "OK "); }

// The reference points into `lines`, so it lasts only while the reply is unchanged. A reply
// without lines gives a static empty string, so callers can compare without checking first.
const std::string& Reply::finalLine() const {
  static const std::string kNone;
  return lines.empty() ? kNone : lines.back();
}

// "OK file stored" gives "file stored"; a bare "OK" has no blank and gives "".
std::string Reply::text() const {
  const std::string& line = finalLine();
  size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

std::vector<std::string> Reply::texts(std::string_view kind) const {
  std::vector<std::string> out;
  // The trailing blank keeps the kind "INFO" from matching "INFOS x"; a line of the bare kind
  // without a blank is skipped too.
  std::string prefix = std::string(kind) + " ";
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

std::string escapeArgumentLevel1(std::string_view arg) {
  std::string out;
  for (char c : arg) {
    if (c == ' ')
      out += "\\_";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// protocol_ starts at 1, so the simple escaping applies until setProtocol is called.
std::string Client::escape(std::string_view arg) const {
  return protocol_ >= 4 ? escapeArgument(arg) : escapeArgumentLevel1(arg);
}

void Client::connectSilently(const std::string& host, uint16_t port) {
  fd_ = connectTcp(host, port);
  // Commands wait for their replies: a small last piece of a command must
  // not wait for the acknowledgement of the piece before it (Nagle's rule
  // against the server's delayed ACK costs 40 ms per command).
  int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Bytes left over from an earlier connection would otherwise be read as the start of this one's
  // greeting.
  buffer_.clear();
  pos_ = 0;
}

Reply Client::connect(const std::string& host, uint16_t port) {
  connectSilently(host, port);
  send("ORVX\n");
  return readReply();
}

// The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
// turns a closed peer into an error here instead of a SIGPIPE that ends the process.
void Client::send(std::string_view bytes) {
  if (!fd_) throw Exception("not connected");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("cannot send to the server: %s", errnoText(errno).c_str());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Bytes come back as 0 to 255, so 0xFF is not mistaken for the -1 that marks the end. A read error
// also gives -1; a time-out throws.
int Client::readByte() {
  if (pos_ < buffer_.size()) return static_cast<unsigned char>(buffer_[pos_++]);
  if (!fd_) return -1;
  int ready = pollOne(fd_.get(), POLLIN, readTimeoutMs_);
  if (ready == 0) throw Exception("timeout waiting for the server");
  char chunk[4096];
  ssize_t n = retryEintr([&] { return ::read(fd_.get(), chunk, sizeof chunk); });
  if (n <= 0) return -1;
  buffer_.assign(chunk, static_cast<size_t>(n));
  pos_ = 0;
  return static_cast<unsigned char>(buffer_[pos_++]);
}

// Without a connection this is true, since a read then returns at once.
bool Client::pending(int ms) {
  if (pos_ < buffer_.size() || !fd_) return true;
  return pollOne(fd_.get(), POLLIN, ms) != 0;
}

// Input that ends without an LF still yields its last partial line; false means nothing at all was
// read.
bool Client::readLine(std::string& line) {
  line.clear();
  for (;;) {
    int c = readByte();
    if (c < 0) return !line.empty();
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
}

Reply Client::readReply() {
  Reply reply;
  std::string line;
  while (readLine(line)) {
    reply.lines.push_back(line);
    if (isFinalLine(line)) return reply;
  }
  return reply;  // the server closed before a final line
}

// What the server still sends is read and dropped. The time-out applies to each wait, not to the
// whole call.
bool Client::closedByServer() {
  try {
    for (;;) {
      if (readByte() < 0) return true;
    }
  } catch (const Exception&) {
    return false;  // still open after the read time-out
  }
}

Reply Client::command(std::string_view line) {
  send(std::string(line) + "\n");
  return readReply();
}

namespace {

// Small uploads go out with their command line in one piece.
constexpr size_t kJoinedUpload = 64 * 1024;

}  // namespace

Reply Client::upload(std::string line, std::string_view data) {
  // With Nagle's rule off, two sends could leave as two packets. Larger data is sent from where it
  // lies, which saves copying it.
  if (data.size() <= kJoinedUpload) {
    line.append(data);
    send(line);
  } else {
    send(line);
    send(data);
  }
  return readReply();
}

// The mode is written in octal, so 0644 goes out as "644". The size counts the raw bytes of
// `data`, which are not escaped.
Reply Client::putFile(std::string_view name, std::string_view data, unsigned mode, long long mtime) {
  return upload(format("putFile %s %zu %o %lld\n", escape(name).c_str(), data.size(), mode, mtime), data);
}

Reply Client::putTrack(std::string_view type, std::string_view data) {
  return upload(format("putTrack %s %zu\n", escape(type).c_str(), data.size()), data);
}

}  // namespace orv

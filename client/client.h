// The client side of the Orvane protocol: connect (skipping the server's
// 10-second wait with ORVX), send command lines, read the reply lines up to
// the final OK or ERR, upload counted data, and escape arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/socket.h"
#include "base/string.h"
#include "base/sys.h"

namespace orv {

// The lines the server sent for one command (or the greeting), each
// without its LF; the final OK or ERR line is the last one.
struct Reply {
  std::vector<std::string> lines;

  bool ok() const;                   // the final line is an OK line
  const std::string& finalLine() const;
  std::string text() const;          // the text of the final line ("" for "OK ")
  // The texts of the lines of one kind ("INFO", "HINT", ...), in order.
  std::vector<std::string> texts(std::string_view kind) const;
};

// True for a line whose kind word is OK or ERR.
bool isFinalLine(std::string_view line);

// Arguments for protocol level 4 and above are escaped by escapeArgument
// (base/string.h), the same rule the server's listings use.
// Escapes one argument for protocol levels 1 to 3: a blank becomes "\_" and
// a backslash "\\".
std::string escapeArgumentLevel1(std::string_view arg);

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  // Connects (to an IPv4 or IPv6 address, or the first address of a host
  // name that answers), sends "ORVX" at once and reads the greeting up to
  // its final line. Throws when the connection fails.
  Reply connect(const std::string& host, uint16_t port);
  // Connects without ORVX: the server greets after its 10-second wait.
  void connectSilently(const std::string& host, uint16_t port);

  // The escaping level used by the argument-building calls below (the
  // level the client told the server with setProtocol).
  void setProtocol(int level) { protocol_ = level; }
  int protocol() const { return protocol_; }
  std::string escape(std::string_view arg) const;

  // Sends one command line and reads its reply.
  Reply command(std::string_view line);
  // putFile <name> <size> <mode> <mtime> followed by the bytes of `data`.
  Reply putFile(std::string_view name, std::string_view data, unsigned mode = 0644, long long mtime = 0);
  // putTrack <type> <size> followed by the bytes of `data`.
  Reply putTrack(std::string_view type, std::string_view data);

  // Low level: raw bytes out; one line in (false at the end of input); the
  // lines up to a final one.
  void send(std::string_view bytes);
  bool readLine(std::string& line);
  // True when something can be read within `ms` (a buffered byte, data,
  // or the end of the connection); false when the time passed first.
  bool pending(int ms);
  Reply readReply();
  // True when the server has closed the connection (reads what is left).
  bool closedByServer();
  void close() { fd_.reset(); }
  bool connected() const { return fd_.valid(); }

  // Each wait for the server is limited to this (a stuck server fails the
  // caller with "timeout waiting for the server" instead of hanging it).
  void setReadTimeout(int ms) { readTimeoutMs_ = ms; }

 private:
  int readByte();
  // Sends `line` (with its LF) and the counted bytes after it; the reply.
  Reply upload(std::string line, std::string_view data);

  Fd fd_;
  std::string buffer_;
  size_t pos_ = 0;
  int protocol_ = 1;
  int readTimeoutMs_ = 120000;
};

}  // namespace orv

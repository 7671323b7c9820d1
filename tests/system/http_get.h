// A plain HTTP/1.0 GET against a daemon of the system tests, for checking
// the pages it serves on its client port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/sys.h"

namespace orv {

struct HttpReply {
  int status = 0;      // the code of the status line; 0 when none arrived
  std::string header;  // the status line and header lines, as sent
  std::string body;
};

// Sends "GET <uri> HTTP/1.0" with a Host header and the extra header lines
// (without their CR LF) to 127.0.0.1:port and reads the response up to the
// server's close. Waits at most a minute for each part of it.
HttpReply httpGet(uint16_t port, const std::string& uri, const std::vector<std::string>& headers = {});
// The same to `address` ("::1" or "127.0.0.1") with the Host header `host`
// ("[::1]:12411", say).
HttpReply httpGetAt(const std::string& address, uint16_t port, const std::string& uri,
                    const std::string& host, const std::vector<std::string>& headers = {});

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (127.0.0.2 stands for another machine); invalid when it cannot be made.
Fd connectFrom(const char* source, uint16_t port);

// The text a browser shows for an HTML fragment: tags dropped, the common
// entities decoded, every run of white space made one blank, trimmed.
std::string visibleText(const std::string& html);

}  // namespace orv

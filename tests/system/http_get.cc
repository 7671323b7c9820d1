// The HTTP helper of the system tests.
#include "tests/system/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/socket.h"
#include "base/sys.h"

namespace orv {

// Fetches pages over a fresh connection per request and reduces their HTML to text that tests can
// search. httpGet only fills in the loopback address and Host header for httpGetAt, which sends
// the request, collects the whole response and then splits it; a body from there can go through
// visibleText. connectFrom shares nothing with these and hands its caller a bare connected socket.
HttpReply httpGet(uint16_t port, const std::string& uri, const std::vector<std::string>& headers) {
  return httpGetAt("127.0.0.1", port, uri, "127.0.0.1:" + std::to_string(port), headers);
}

HttpReply httpGetAt(const std::string& address, uint16_t port, const std::string& uri,
                    const std::string& host, const std::vector<std::string>& headers) {
  Fd fd = connectTcp(address, port);
  std::string request = "GET " + uri + " HTTP/1.0\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n";
  HttpReply reply;
  if (!writeAll(fd.get(), request)) return reply;
  std::string all;
  char buffer[8192];
  // An HTTP/1.0 request without keep-alive ends with the server's close, seen here as a read of 0.
  // A timeout or read error also leaves the loop, and whatever had arrived is still parsed.
  while (pollOne(fd.get(), POLLIN, 60000) > 0) {
    ssize_t n = retryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  // Without a blank line, end is npos: everything received becomes the header and the body stays
  // empty.
  size_t end = all.find("\r\n\r\n");
  reply.header = all.substr(0, end);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  // In "HTTP/1.0 200 OK" the code starts at index 9, and atoi stops at the space after 200.
  if (all.rfind("HTTP/", 0) == 0 && all.size() > 12) reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

std::string visibleText(const std::string& html) {
  static const struct {
    const char* entity;
    const char* text;
  } kEntities[] = {{"&nbsp;", " "},          {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
                   {"&middot;", "\xC2\xB7"}, {"&amp;", "&"}};
  // Style sheets are not shown.
  std::string shown;
  for (size_t at = 0;;) {
    size_t style = html.find("<style", at);
    shown.append(html, at, style == std::string::npos ? std::string::npos : style - at);
    if (style == std::string::npos) break;
    size_t end = html.find("</style>", style);
    // An unclosed style element drops the rest of the page.
    if (end == std::string::npos) break;
    at = end + 8;
  }
  std::string text;
  bool inTag = false;
  for (char c : shown) {
    if (c == '<') {
      inTag = true;
      text += ' ';  // a tag boundary separates words (table cells, say)
    } else if (c == '>' && inTag) {
      inTag = false;
    } else if (!inTag) {
      text += c;
    }
  }
  // Decoding waits until the tags are gone, so a "<" made from "&lt;" is not taken for one.
  // "&amp;" must stay last: "&amp;lt;" then ends as "&lt;", not "<".
  for (const auto& e : kEntities) {
    std::string decoded;
    std::string_view rest(text);
    for (size_t at; (at = rest.find(e.entity)) != std::string_view::npos;) {
      decoded += rest.substr(0, at);
      decoded += e.text;
      rest.remove_prefix(at + std::string_view(e.entity).size());
    }
    decoded += rest;
    text = std::move(decoded);
  }
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Fd connectFrom(const char* source, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The local port is chosen by connect, for the whole address pair: one
  // picked at bind could be in TIME_WAIT towards this very server, which
  // makes connect fail once many tests have connected.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, source, &addr.sin_addr);
  // The port is still 0 here, so this fixes only the source address.
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

}  // namespace orv

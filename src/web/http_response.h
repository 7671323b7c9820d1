// One HTTP/1.0 response: the error pages, the redirect, a text body or a
// file from the document root, and how it is sent on a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/socket.h"
#include "base/sys.h"

namespace orv {

class HTTPResponse {
 public:
  HTTPResponse() = default;

  // 301, 400, 404, 501 or 503 with its reason and the error page as a text/html body.
  static HTTPResponse error(int code);
  // The 301 error response with a Location header for `address`.
  static HTTPResponse redirect(std::string_view address);
  // The 503 error response with a Retry-After header: the server is busy,
  // the client may ask again after that many seconds.
  static HTTPResponse unavailable(int retryAfterSeconds);
  // 200 with `text` as the body.
  static HTTPResponse text(std::string text, std::string_view type);
  // 200 with the file at `path` after the (empty) body; the media type
  // comes from the name. Throws "Cannot open <path>".
  static HTTPResponse file(const std::string& path);

  // The media type of a plain file, by the end of its name.
  static const char* mediaType(std::string_view name);
  static const char* reason(int code);

  // The status line and header fields, ending with the empty line.
  std::string header() const;
  // Sends the header alone, or the header, the body and the file in blocks
  // of 4096 bytes; bytesSent() then counts the body and the file bytes.
  // Throws what the writer throws ("timeout") when the peer stops reading.
  void sendHeader(PrintWriter& out);
  void send(PrintWriter& out);

  int code() const { return code_; }
  const std::string& body() const { return body_; }
  int64_t bytesSent() const { return bytesSent_; }

 private:
  void setCode(int code);

  int code_ = 200;
  std::string reason_ = "OK";
  std::string locationLine_, retryLine_, lengthLine_, typeLine_;
  std::string body_;
  Fd file_;
  int64_t bytesSent_ = 0;
};

}  // namespace orv

// The web side of the client port: answers one HTTP request per connection
// with a page built from its template, a plain file of the document root
// (the configuration directory) or an error, and writes the access line.
// A request with the method "ORVX" asks for the client protocol instead,
// which the caller (the connection thread) then runs.
#pragma once

#include <atomic>
#include <string>

#include "base/socket.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/status.h"

namespace orv {

class HTTPServer {
 public:
  // Requests served at once; one more is closed without a reply, so that
  // scanners and stuck browsers cannot take every thread.
  static constexpr int kMaxConcurrentRequests = 32;
  // The request line and header must arrive within this time.
  static constexpr int kRequestTimeoutMs = 30000;

  // Built once by main; `configs` and `status` outlive it. Each request
  // works with the configuration snapshot current when it is answered.
  // `maxRequests` bounds the requests served at once.
  HTTPServer(const ConfigHolder& configs, Status& status, int maxRequests = kMaxConcurrentRequests);
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  enum class Outcome {
    kDone,         // answered (or dropped); close the connection
    kRunProtocol,  // "ORVX": run the client protocol on this connection now
  };

  // Reads one request from `socket` and answers it. For "ORVX" the rest of
  // its line has been read and dropped, and nothing was sent: the caller
  // runs the client protocol on the socket (reading through
  // socket.input(), which may already hold the client's next bytes).
  // Throws the parse error ("method expected", ..., "request timeout");
  // nothing has been sent then.
  Outcome run(Socket& socket);

  // Answers a parsed GET or HEAD request (routing, serving, access line).
  // `peer` is the address shown in the log lines.
  void answer(HTTPRequest& request, PrintWriter& out, const std::string& peer);

  // The text of a page template at `path` for `uri` (after routing), with
  // every marker filled in. Throws "Cannot open <path>".
  std::string buildPage(const std::string& path, HTTPRequest& request, const std::string& uri, int interval);

  // The document root (the configuration directory, ending in "/").
  std::string documentRoot() const { return configs_.snapshot()->configDir; }
  // True for URIs that are never served (accounts, messages, config files,
  // "..", relative names).
  static bool refused(const std::string& uri);
  // Requests being read or answered now.
  int activeRequests() const { return active_.load(); }

  // The built-in texts of the pages.
  static constexpr const char* kAuthor = "The Orvane developers";
  static constexpr const char* kAuthorHome = "https://orvane.example.org/authors.html";
  static constexpr const char* kProjectHome = "https://orvane.example.org/";

 private:
  const ConfigHolder& configs_;
  Status& status_;
  const int maxRequests_;
  std::atomic<int> statusNo_{0};
  std::atomic<int> active_{0};
};

}  // namespace orv

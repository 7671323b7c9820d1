// What pelorin reads from a server's /status.json: the document itself (a
// small HTTP GET), the choice of the server that can take a burn soonest,
// and the short tables of `pelorin status` and `pelorin queue`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::pelorin {

// One server of --server or PELORIN_SERVER.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
// "host:port", an IPv6 address in brackets.
std::string endpointText(const Endpoint& e);

// GET `path` from host:port over HTTP/1.0 and the body of a 200 answer.
// Each wait for the server is bounded by `timeoutMs` in all, and an answer
// of more than `maxBytes` is refused. Throws Exception with the reason.
std::string httpGet(const std::string& host, uint16_t port, const std::string& path, int timeoutMs,
                    size_t maxBytes);

constexpr int kStatusTimeoutMs = 10000;
constexpr size_t kMaxStatusBytes = 8u << 20;

// What a burn asks of a server.
struct JobNeeds {
  bool dvd = false;    // a DVD medium
  bool audio = false;  // audio tracks
  bool mp3 = false;    // MP3 tracks among them
  bool verify = false;
  int copies = 1;
};

// One server as the pick sees it: the body of its /status.json, or nothing
// and why (it did not answer).
struct Candidate {
  std::string name;                     // "host:port"
  std::optional<std::string> document;  // the body of /status.json
  std::string error;                    // why there is no document
};

struct Pick {
  int chosen = -1;  // index of the chosen candidate, -1 when none fits
  // One entry per candidate that was passed over: "NAME: why".
  std::vector<std::string> passedOver;
  std::vector<std::string> unreachable;  // the same for those that did not answer
};

// The candidate that can take the burn soonest: among those whose
// document reads, has no configuration error, at least one writer and the
// capabilities `needs` asks for, the first with a free writer; else the one
// with the fewest jobs waiting for a writer per writer (the first of equals).
Pick pickServer(const std::vector<Candidate>& candidates, const JobNeeds& needs);

// Whether the server of `document` has a writer for DVD+RW (its
// capabilities); false for a document that cannot be read.
bool writesDvd(const std::string& document);

// The short table of `pelorin status` for one document: the server line,
// one line per drive, the queues and the spool. Throws Exception when the
// document cannot be read.
std::string statusTable(const std::string& document);

// `pelorin queue`'s lines (like lpstat -o) from listJobs' HINT lines
// "ID state user drive kind rank percent"; "no jobs" for none. Each ID is
// shown after `idPrefix` ("host:port:" with several servers, the form
// `pelorin cancel` takes).
std::string queueLines(const std::vector<std::string>& listJobsHints, const std::string& idPrefix = "");

// Whether listJobs' HINT lines hold job `id`.
bool listsJob(const std::vector<std::string>& listJobsHints, int id);

}  // namespace orv::pelorin

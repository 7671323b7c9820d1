// The process-wide objects a connection works with, built by main (or by a
// test) and handed to every connection thread. There are no globals besides
// the process log.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/login_throttle.h"
#include "server/mail.h"
#include "web/request_slots.h"

namespace orv {

class Accounts;
class Config;
class ConfigHolder;
class DriveQueues;
struct DriveInventory;
class HTTPServer;
class Metrics;
class Records;
class Store;

struct ServerContext {
  ServerContext(ConfigHolder& c, Records& r) : configs(c), records(r) {}
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // The current configuration; each ProtocolConnection takes a snapshot per command.
  ConfigHolder& configs;
  Records& records;
  // Created once the configuration is free of errors (main, or the status
  // page's re-check); null before. Owned by main.
  std::atomic<Accounts*> accounts{nullptr};
  // The spool store and the drive queues, created with the accounts; null
  // while the configuration has an error. Owned by main.
  std::atomic<Store*> store{nullptr};
  std::atomic<DriveQueues*> queues{nullptr};
  // Serves the web pages of connections that speak HTTP; null in tests that
  // run the protocol only.
  HTTPServer* http = nullptr;
  // The counters of /metrics (discs, bytes written and uploaded); null in
  // tests that do not look at them.
  Metrics* metrics = nullptr;
  // Set while the configuration check left an error: protocol clients then
  // get the configuration-error reply.
  std::atomic<bool> configErrorFlag{false};
  // The mail program; tests may stand in.
  MailFunction mail = sendMail;
  // Whether the first configured writer writes DVD+RW (drive detection);
  // no writer is announced as such while it is empty.
  std::function<bool()> firstWriterIsDVDplusRW;
  // The drives the last environment check found (raw devices, types); null
  // (or a null result) while none was found.
  std::function<std::shared_ptr<const DriveInventory>()> drives;

  // Connection counters: the serial gives each ProtocolConnection its number, the open
  // count is the number of live ProtocolConnection objects.
  std::atomic<int> connectionSerial{1};
  std::atomic<int> openConnections{0};

  // The connections each peer address holds; each greeting takes one with
  // the share of its configuration (connectionsPerAddress), the bound in
  // all is the open-connections count above.
  RequestSlots connectionsByAddress{INT_MAX, INT_MAX};
  // When a client was last refused because maxOpenConnections were open
  // (steady clock, milliseconds; none yet: the lowest value). Connections
  // silent since before then may be closed to make room (ProtocolConnection::run).
  std::atomic<int64_t> refusedForRoomAtMs{INT64_MIN};
  void noteRefusedForRoom() {
    refusedForRoomAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  }
  // The waits after failed logins, per address and per account.
  LoginThrottle loginThrottle;
};

// The text of a client field: its value, or "unknown" while it is not set.
inline std::string textOf(const std::optional<std::string>& field) { return field ? *field : "unknown"; }

}  // namespace orv

// The daemon's configuration: typed items and fixed keys with their defaults,
// the reader of the configuration file and its plain and HTML renderings.
//
// A `Config` has no lock of its own and is never shared while it changes:
// main fills one before any connection thread exists and publishes it in a
// `ConfigHolder` (config_holder.h); the environment check builds its result
// on a copy and publishes that whole. A published Config is never written.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/exception.h"
#include "base/log.h"

namespace orv {

// The typed value of an item: Boolean, Integer or String.
using ConfigValue = std::variant<bool, int, std::string>;

// One item: a setting held as a typed value, read through the getters.
struct ConfigItem {
  std::string name;
  ConfigValue defaultValue;
  ConfigValue activeValue;
  // True until the file or a tool check sets the value; callers that pass the
  // setting to an external program leave the option out while it is true.
  bool untouched = true;

  bool isBoolean() const { return std::holds_alternative<bool>(activeValue); }
  bool isInteger() const { return std::holds_alternative<int>(activeValue); }
  bool isString() const { return std::holds_alternative<std::string>(activeValue); }
  // Replaces the active value (of the same type) and clears `untouched`.
  void set(ConfigValue value) {
    activeValue = std::move(value);
    untouched = false;
  }
};

// A configuration or info file line split into key and value. A line that
// starts with "#" yields two empty texts.
struct KeyValue {
  std::string key;
  std::string value;
};
KeyValue splitLine(std::string_view line);

// One row of the key table as the documentation shows it. The example
// configuration (data/config.eg) and the key list of Orvane.conf(5) are
// generated from these rows (config/key_docs.h), so that they cannot
// disagree with the keys the server accepts.
struct KeyDoc {
  enum class Role { Key, Alias, Refused };
  Role role = Role::Key;
  std::string name;
  std::string type;         // "Boolean", "integer", "integer or auto", "text" or "list"
  std::string defaultText;  // the default as a file line writes it
  std::string defaultNote;  // the default in words ("empty", "not set", ...)
  std::string section;      // "1. Features" ...; empty for keys the server never writes
  bool extension = false;   // a key of this server's own
  bool commentedOut = false;  // written as "#key=example"
  std::string example;        // the example value of a commented-out key
  std::string meaning;        // one short sentence
  std::string target;         // alias: the key it sets; refused: the message
};
// Every row of the key table in table order (the writer's order, then the
// keys never written, then the refused keys; each key followed by its old
// names).
std::vector<KeyDoc> keyDocs();

class Config {
 public:
  static constexpr size_t kMaxItems = 100;
  static constexpr size_t kMaxDevices = 10;

  // Defaults only; touches no file. `path` is the configuration file.
  explicit Config(std::string path = pathFromEnvironment());
  static std::string pathFromEnvironment();  // $OrvaneConfig or "/etc/Orvane/config"

  // The read at start-up: creates the configuration file when it is
  // missing or empty (createConfigFile), then as reread().
  void load();
  // The read of every later check: creates missing or empty greeting and
  // waitForCD files, then reads the configuration file line by line. It
  // never writes the configuration file, which an administrator may be
  // mending (an editor or cp passes through an empty or missing file). The
  // first failing line (with file, line number and line) is logged at level
  // 1 and thrown after the last line; any other failure (a file that cannot
  // be created or opened) is thrown as well.
  void reread();

  // Getters of items; throw "<name> does not exist" for a name that is no
  // item and "invalid item in getActive..." for an item of another type.
  std::string getActiveValue(std::string_view name) const;
  int getActiveInt(std::string_view name) const;
  bool getActiveBoolean(std::string_view name) const;
  ConfigItem* findItem(std::string_view name);  // nullptr when absent
  const ConfigItem* findItem(std::string_view name) const;
  const std::vector<ConfigItem>& items() const { return items_; }
  // Inserts an item in name order; throws "<name> already exists" for a
  // duplicate and "too many items" past kMaxItems.
  void addItem(std::string name, ConfigValue defaultValue);

  // The items by their types, so that callers name no key in a string.
  bool audioCDSupport() const { return getActiveBoolean("audioCDSupport"); }
  bool simulation() const { return getActiveBoolean("simulation"); }
  bool overburnSupport() const { return getActiveBoolean("overburnSupport"); }
  bool useUTF8() const { return getActiveBoolean("useUTF8"); }
  int portNo() const { return getActiveInt("portNo"); }
  int gracetime() const { return getActiveInt("gracetime"); }
  // False while neither the file nor the cdrecord option probe set gracetime:
  // cdrecord then runs with its own grace time.
  bool gracetimeSet() const { return !findItem("gracetime")->untouched; }
  int maxVerifySpeed() const { return getActiveInt("maxVerifySpeed"); }
  bool maxVerifySpeedSet() const { return !findItem("maxVerifySpeed")->untouched; }
  std::string cdrecordPath() const { return getActiveValue("cdrecordPath"); }
  std::string growisofsPath() const { return getActiveValue("growisofsPath"); }
  std::string DVDplusRWFormatPath() const { return getActiveValue("DVDplusRW_formatPath"); }
  std::string overburnSupportArgs() const { return getActiveValue("overburnSupportArgs"); }

  // Sets one setting from its text (one line of the file). Throws with the
  // setting left as it was.
  void setItem(std::string_view key, std::string_view value);
  // Appends the "%d,%d,%d" entries of `text` (";"-separated) to `list`;
  // "auto" changes nothing. Throws "invalid value" for a malformed entry or
  // for more than kMaxDevices entries in all, leaving `list` unchanged.
  static void parseDeviceList(std::string_view text, std::vector<std::string>& list);

  std::string render(bool html) const;    // the plain or HTML rendering of the settings
  std::string configHtml() const;         // the config.html page
  void applyLogSettings(Log& log) const;  // pushes logLevel and debug to the log

  // The steps of load(), for callers that need one of them alone.
  // createConfigFile writes a new file and renames it over the path, never
  // into a file that exists; throws "can't create configFile <path>".
  void createConfigFile() const;
  void createGreetingFile() const;  // throws "can't create <path>"
  void createWaitForCDFile() const;
  void readFile();  // steps 4-7 of load; throws the first error

  // Fixed keys (same names as the keys).
  bool burnProof, cdrdao, copySupport, imageOnTheFly, laser, MP3decoding, verify, anonymousUse, ejectOnDone,
      ejectOnReservation, removeSessions, showUsers, exportArchive, setuidTools;
  std::string admins;  // user IDs that may cancel every job
  std::string group, user, exportDir, homeDir, logDir, spoolDir, cdrdaoPath, mkisofsPath, mpg123Path,
      cdrecordArgs, debug, defaultFilesDir, organization, cdrdaoArgs, mkisofsArgs, OrvprioPath, verifyPath,
      rawDevicePrefix;
  std::optional<std::string> eMailOnError, logoURL;  // "not set" = nullopt
  int statusPortNo, maxOpenConnections, maxMBytesInSpoolDir, maxMBytesPerSession, maxOpenSessions,
      reservedMBytes, defaultSpeed, maxSpeed, logLevel, maxCopies, waitForCD;
  // What one peer may hold or try: connections from one address (0 = auto),
  // seconds of silence before a connection may be closed for another client
  // (0 = never), the longest wait before a login after failures (seconds).
  int maxConnectionsPerAddress, idleTimeout, maxLoginDelay;
  // maxConnectionsPerAddress with auto resolved: half of maxOpenConnections,
  // at least 1.
  int connectionsPerAddress() const {
    return maxConnectionsPerAddress > 0 ? maxConnectionsPerAddress : std::max(1, maxOpenConnections / 2);
  }
  // "%d,%d,%d" entries; empty = auto; <= 10 each. Drive detection fills a
  // list left on "auto" with the addresses it finds (drive/drives.h).
  std::vector<std::string> CDROMs, CDwriters;

  // Derived paths.
  std::string configFile, configDir, accountsFile, greetingFile, waitForCDFile;
  uid_t userId = 0;
  gid_t groupId = 0;

 private:
  std::vector<ConfigItem> items_;  // sorted by name, case-insensitive
};

}  // namespace orv

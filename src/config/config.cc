// The configuration: one key table drives the defaults, setting a key from
// its text and the writer; the file reader with its first-error rule; the
// notice files created beside the configuration file.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/number.h"
#include "base/path.h"
#include "base/string.h"
#include "base/sys.h"
#include "base/values.h"

namespace orv {

namespace {

// ---- the key table ------------------------------------------------------------------

enum class Kind { Item, Fixed, Refused };
enum class ItemType { Boolean, Integer, String };

// How the writer puts a key out.
enum class Write {
  Yes,        // key=value
  PlainOnly,  // only in the plain rendering (the file), not in config.html
  Example,    // always commented out: "#key" with the example value
  WhenSet,    // key=value when set, else "#key" with the example value
  AsAuto,     // always "auto"
  No,         // accepted from the file, never written
};

// What setting a fixed key does besides storing the value.
enum class Effect {
  None,
  User,         // resolve with the password database, store the user ID
  Group,        // resolve with the group database, store the group ID
  Home,         // also export as HOME
  AutoInteger,  // "auto" (any case) stores 0
  RaiseLog,     // on raises logLevel to at least `raiseTo`
};

// The range of an integer key. A value outside it is refused ("invalid
// integer value"), or, with `raise`, a value below `min` becomes `min`.
struct Bounds {
  int min = INT_MIN;
  int max = INT_MAX;
  bool raise = false;
};

using Member = std::variant<std::monostate, bool Config::*, int Config::*, std::string Config::*,
                            std::optional<std::string> Config::*, std::vector<std::string> Config::*>;

struct KeySpec {
  const char* name;
  Kind kind;
  int section;  // 1..7 for written keys, 0 for the rest
  Write write;
  const char* defaultText;  // nullptr: not set (or, for SMTPserver, the host name)
  Member member{};
  ItemType itemType = ItemType::String;
  Effect effect = Effect::None;
  int raiseTo = 0;
  const char* extra = nullptr;  // example value or refusal message
  Bounds bounds{};
  // Older names the file may use for the same key; never written.
  std::array<const char*, 2> aliases{};
  // The documentation of the key: one short sentence for data/config.eg and
  // Orvane.conf(5), and whether the key is one of this server's own.
  const char* meaning = nullptr;
  bool isExtension = false;
  // The value the packaged configuration file sets, where it differs from
  // the server's own default.
  const char* packaged = nullptr;

  KeySpec means(const char* text) const {
    KeySpec s = *this;
    s.meaning = text;
    return s;
  }
  KeySpec extension() const {
    KeySpec s = *this;
    s.isExtension = true;
    return s;
  }
  KeySpec packagedAs(const char* value) const {
    KeySpec s = *this;
    s.packaged = value;
    return s;
  }
};

KeySpec item(const char* name, ItemType type, const char* def, int section, Write write = Write::Yes) {
  KeySpec s{name, Kind::Item, section, write, def};
  s.itemType = type;
  return s;
}

KeySpec fixed(const char* name, Member member, const char* def, int section, Write write = Write::Yes,
              Effect effect = Effect::None, const char* extra = nullptr) {
  KeySpec s{name, Kind::Fixed, section, write, def, member};
  s.effect = effect;
  s.extra = extra;
  return s;
}

KeySpec raiseLog(const char* name, int level) {
  KeySpec s{name, Kind::Fixed, 0, Write::No, nullptr};
  s.effect = Effect::RaiseLog;
  s.raiseTo = level;
  return s;
}

KeySpec withBounds(KeySpec s, Bounds b) {
  s.bounds = b;
  return s;
}

KeySpec withAliases(KeySpec s, const char* a, const char* b = nullptr) {
  s.aliases = {a, b};
  return s;
}

KeySpec refused(const char* name, const char* message) {
  KeySpec s{name, Kind::Refused, 0, Write::No, nullptr};
  s.extra = message;
  return s;
}

constexpr int kFeatures = 1, kServer = 2, kDirectories = 3, kCache = 4, kDrives = 5, kPrograms = 6,
              kOptions = 7;

const char* const kSectionTitles[] = {
    "",
    "# 1. Features",
    "# 2. Server",
    "# 3. Directories",
    "# 4. Cache",
    "# 5. CD-ROM(s) and CD-writer(s)",
    "# 6. Programs",
    "# 7. Options",
};

using C = Config;
using B = ItemType;

// Every key in the order the writer puts them out; the keys that are never
// written follow at the end.
const KeySpec kKeys[] = {
    item("audioCDSupport", B::Boolean, "on", kFeatures)
        .means("audio CDs may be made"),
    fixed("burnProof", &C::burnProof, "off", kFeatures)
        .means("ask the writer to use buffer-underrun protection"),
    fixed("cdrdao", &C::cdrdao, "off", kFeatures)
        .means("copy discs with cdrdao instead of cdrecord"),
    fixed("copySupport", &C::copySupport, "on", kFeatures)
        .means("clients may copy discs"),
    fixed("imageOnTheFly", &C::imageOnTheFly, "on", kFeatures)
        .means("pipe the image from mkisofs straight into the writer instead of a file first"),
    fixed("laser", &C::laser, "on", kFeatures)
        .means("off: every write runs as a simulation (the laser stays off)"),
    fixed("MP3decoding", &C::MP3decoding, "on", kFeatures)
        .means("MP3 files may be put as audio tracks; they are decoded to WAV"),
    item("simulation", B::Boolean, "off", kFeatures)
        .means("all writing tools run as their \"-dummy\" variants (those programs must exist)"),
    fixed("verify", &C::verify, "on", kFeatures)
        .means("written discs are verified"),

    fixed("group", &C::group, "cdwriter", kServer, Write::PlainOnly, Effect::Group)
        .means("group the daemon runs as"),
    fixed("user", &C::user, "cdwriter", kServer, Write::PlainOnly, Effect::User)
        .means("user the daemon runs as"),
    item("portNo", B::Integer, "12411", kServer)
        .means("TCP port of the client protocol and of the web pages"),
    withBounds(fixed("statusPortNo", &C::statusPortNo, "0", kServer), {0, 65535})
        .means("port of the status listener that redirects browsers to portNo; 0 = none"),
    fixed("maxOpenConnections", &C::maxOpenConnections, "10", kServer)
        .means("most client connections at once"),

    withAliases(fixed("exportDir", &C::exportDir, "/etc/Orvane/export", kDirectories), "ftpPubDir")
        .means("server-side files clients may link into their sessions (old name: ftpPubDir)"),
    fixed("homeDir", &C::homeDir, "/home/Orvane", kDirectories, Write::Yes, Effect::Home)
        .means("the users' saved projects and the private cdrdao copy in bin/; also exported as HOME"),
    fixed("logDir", &C::logDir, "/var/log/Orvane", kDirectories)
        .means("the log and the usage record files"),
    fixed("spoolDir", &C::spoolDir, "/var/spool/Orvane", kDirectories)
        .means("the spool directory holding the sessions"),

    fixed("maxMBytesInSpoolDir", &C::maxMBytesInSpoolDir, "1600", kCache)
        .means("spool size limit in MB (replaces the refused key maxStoreMBs)"),
    fixed("maxMBytesPerSession", &C::maxMBytesPerSession, "800", kCache)
        .means("size limit of one session in MB"),
    fixed("maxOpenSessions", &C::maxOpenSessions, "auto", kCache, Write::AsAuto, Effect::AutoInteger)
        .means("number of session slots, or auto to compute them from the spool limits"),
    withBounds(fixed("reservedMBytes", &C::reservedMBytes, "10", kCache), {.min = 10, .raise = true})
        .means("spool space kept free in MB; values below 10 count as 10"),

    withAliases(fixed("CDROMs", &C::CDROMs, "auto", kDrives), "CDROM")
        .means("reading drives as bus,target,lun entries separated by \";\" (at most 10), or auto (old name: CDROM)"),
    withAliases(fixed("CDwriters", &C::CDwriters, "auto", kDrives), "CDwriter", "cdrecordDevArg")
        .means("writers in the same form, e.g. 0,1,0;0,2,0 (old names: CDwriter, cdrecordDevArg)"),
    fixed("defaultSpeed", &C::defaultSpeed, "4", kDrives)
        .means("writing speed offered to clients (the old key speed is refused)"),
    fixed("maxSpeed", &C::maxSpeed, "8", kDrives)
        .means("highest writing speed a client may ask for"),

    fixed("cdrdaoPath", &C::cdrdaoPath, "cdrdao", kPrograms)
        .means("the cdrdao program"),
    item("cdrecordPath", B::String, "cdrecord", kPrograms)
        .means("the cdrecord program"),
    item("DVDplusRW_formatPath", B::String, "dvd+rw-format", kPrograms)
        .means("the DVD+RW formatting program"),
    item("growisofsPath", B::String, "growisofs", kPrograms)
        .means("the DVD+RW writing program"),
    fixed("mkisofsPath", &C::mkisofsPath, "mkisofs", kPrograms)
        .means("the ISO 9660 image maker (keys imageFile and mkisofsMArg are refused: now internal)"),
    fixed("mpg123Path", &C::mpg123Path, "mpg123", kPrograms)
        .means("the MP3 decoder"),

    fixed("anonymousUse", &C::anonymousUse, "on", kOptions)
        .means("clients may work without an account"),
    fixed("cdrecordArgs", &C::cdrecordArgs, "", kOptions)
        .means("extra arguments for cdrecord"),
    fixed("debug", &C::debug, "", kOptions, Write::Example, Effect::None, "Process,Server::noDisc()")
        .means("names of the modules whose trace lines are logged, separated by commas"),
    fixed("defaultFilesDir", &C::defaultFilesDir, "/etc/Orvane/default_files", kOptions, Write::Example,
          Effect::None, "/etc/Orvane/default_files")
        .means("directory whose files are added when images are made"),
    fixed("ejectOnDone", &C::ejectOnDone, "on", kOptions)
        .means("eject the disc after a job"),
    fixed("ejectOnReservation", &C::ejectOnReservation, "on", kOptions)
        .means("eject the tray when a writer is reserved"),
    fixed("eMailOnError", &C::eMailOnError, nullptr, kOptions, Write::WhenSet, Effect::None,
          "root@localhost")
        .means("address that gets a mail when a disc fails; not set: no mail"),
    fixed("logLevel", &C::logLevel, "1", kOptions)
        .means("log level, 1 (most important only) to 9"),
    fixed("logoURL", &C::logoURL, nullptr, kOptions, Write::WhenSet, Effect::None,
          "http://localhost/logo.png")
        .means("picture shown on the web pages; not set: none"),
    fixed("maxCopies", &C::maxCopies, "10", kOptions)
        .means("most copies of one disc per job"),
    fixed("organization", &C::organization, "unknown", kOptions)
        .means("organisation named in the preparer field of images"),
    fixed("removeSessions", &C::removeSessions, "off", kOptions)
        .means("a switch read by the burn job and the audio track steps"),
    fixed("showUsers", &C::showUsers, "on", kOptions)
        .means("the status page names the users"),
    fixed("waitForCD", &C::waitForCD, "10", kOptions)
        .means("minutes a reserved writer waits for a disc"),

    fixed("cdrdaoArgs", &C::cdrdaoArgs, "--source-driver generic-mmc-raw --driver generic-mmc", 0, Write::No)
        .means("driver arguments for cdrdao"),
    fixed("exportArchive", &C::exportArchive, "on", 0, Write::No)
        .means("accepted for older files; no effect"),
    raiseLog("logRequests", 3)
        .means("on raises logLevel to at least 3"),
    raiseLog("logSubProcess", 5)
        .means("on raises logLevel to at least 5"),
    raiseLog("logVerbose", 4)
        .means("on raises logLevel to at least 4"),
    fixed("mkisofsArgs", &C::mkisofsArgs, "", 0, Write::No)
        .means("extra arguments for mkisofs"),
    item("gracetime", B::Integer, "9", 0, Write::No)
        .means("seconds cdrecord waits before writing; passed to cdrecord only when set here"),
    item("maxVerifySpeed", B::Integer, "64", 0, Write::No)
        .means("speed limit for the verification tool; passed only when set here"),
    item("overburnSupport", B::Boolean, "off", 0, Write::No)
        .means("clients are told that writing beyond the nominal capacity is offered"),
    item("overburnSupportArgs", B::String, "-dao -overburn", 0, Write::No)
        .means("cdrecord arguments used for overburning"),
    item("SMTPserver", B::String, nullptr, 0, Write::No)
        .means("mail server name; listed in the log, no other effect (default: this host's name)"),
    item("useUTF8", B::Boolean, "off", 0, Write::No)
        .means("character codes above 127 sent by clients are stored as UTF-8")
        .packagedAs("on"),
    item("PelorinDir", B::String, "Pelorin", 0, Write::No)
        .means("listed in the log, no other effect"),

    // Extensions of this server.
    fixed("OrvprioPath", &C::OrvprioPath, "/usr/bin/Orvprio", 0, Write::No)
        .means("the helper that gives the writing process real-time scheduling")
        .extension(),
    fixed("verifyPath", &C::verifyPath, "/usr/bin/Orvcheck", 0, Write::No)
        .means("the verification tool")
        .extension(),
    withBounds(fixed("verifyTimeout", &C::verifyTimeout, "600", 0, Write::No), {.min = 1})
        .means("seconds the verification tool may print nothing (it reports every megabyte compared) before "
               "it is stopped and the disc fails")
        .extension(),
    fixed("rawDevicePrefix", &C::rawDevicePrefix, "/dev/scd", 0, Write::No)
        .means("a drive's raw device is this prefix followed by its scan index")
        .extension(),
    fixed("setuidTools", &C::setuidTools, "on", 0, Write::No)
        .means("off: the tool check accepts tools the service user can execute without set-user-ID root")
        .extension(),
    fixed("admins", &C::admins, "", 0, Write::No)
        .means("user IDs (separated by blanks or commas) that may cancel any job with cancelJob")
        .extension(),
    withBounds(fixed("maxConnectionsPerAddress", &C::maxConnectionsPerAddress, "auto", 0, Write::No,
                     Effect::AutoInteger),
               {0, INT_MAX})
        .means("most client connections at once from one peer address, or auto for half of maxOpenConnections")
        .extension(),
    withBounds(fixed("idleTimeout", &C::idleTimeout, "600", 0, Write::No), {0, INT_MAX})
        .means("seconds of silence after which a client connection is closed when another client needs its room "
               "(refused at maxOpenConnections, or waiting for its session slot); 0 = never")
        .extension(),
    withBounds(fixed("maxLoginDelay", &C::maxLoginDelay, "30", 0, Write::No), {0, 600})
        .means("longest wait in seconds before a login is checked after repeated failed logins from one "
               "address or for one account; 0 = no wait")
        .extension(),

    refused("speed", "use defaultSpeed and maxSpeed"),
    refused("imageFile", "now internal, remove line"),
    refused("mkisofsMArg", "now internal, remove line"),
    refused("maxStoreMBs", ": use maxMBytesInSpoolDir (see Orvane/config.eg)"),
};

// The row of a key that is no item whose name or alias is `key` (any case);
// nullptr when there is none.
const KeySpec* fixedSpecOf(std::string_view key) {
  for (const KeySpec& s : kKeys) {
    if (s.kind == Kind::Item) continue;
    if (equalsIgnoreCase(key, s.name)) return &s;
    for (const char* a : s.aliases)
      if (a && equalsIgnoreCase(key, a)) return &s;
  }
  return nullptr;
}

// ---- value conversions --------------------------------------------------------------

// strtol in base 10: leading blanks and a sign allowed, the whole text must be
// used, the empty text is 0. Values outside int are refused.
int parseFixedInteger(std::string_view text) {
  if (text.empty()) return 0;
  std::optional<int64_t> v = integerOf(text, INT_MIN, INT_MAX);
  if (!v) throw Exception("invalid integer value");
  return static_cast<int>(*v);
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string joinList(const std::vector<std::string>& list) {
  if (list.empty()) return "auto";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ';';
    out += list[i];
  }
  return out;
}

ConfigValue itemValueFromText(ItemType type, std::string_view text) {
  switch (type) {
    case ItemType::Boolean:
      return parseBoolean(text);
    case ItemType::Integer:
      return static_cast<int>(parseInteger(text));
    case ItemType::String:
      break;
  }
  return std::string(text);
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Stores `text` into the member of a fixed key. With `effects` false (the
// defaults of the constructor) only the value is stored. Every check runs
// before anything is stored, so a failure leaves the setting as it was.
void storeFixed(Config& c, const KeySpec& spec, std::string_view text, bool effects) {
  std::visit(Overload{
                 [&](std::monostate) {
                   if (spec.effect == Effect::RaiseLog && parseBoolean(text))
                     c.logLevel = std::max(c.logLevel, spec.raiseTo);
                 },
                 [&](bool Config::*m) { c.*m = parseBoolean(text); },
                 [&](int Config::*m) {
                   int v = spec.effect == Effect::AutoInteger && equalsIgnoreCase(text, "auto")
                               ? 0
                               : parseFixedInteger(text);
                   if (v < spec.bounds.min && spec.bounds.raise) v = spec.bounds.min;
                   if (v < spec.bounds.min || v > spec.bounds.max)
                     throw Exception("invalid integer value");
                   c.*m = v;
                 },
                 [&](std::string Config::*m) {
                   std::string value(text);
                   if (effects && spec.effect == Effect::User) {
                     auto id = userIdOf(value);
                     if (!id) throw Exception("unknown user: %s", value.c_str());
                     c.userId = *id;
                   } else if (effects && spec.effect == Effect::Group) {
                     auto id = groupIdOf(value);
                     if (!id) throw Exception("unknown group: %s", value.c_str());
                     c.groupId = *id;
                   } else if (effects && spec.effect == Effect::Home) {
                     // Only on a change: a reload then never touches the environment
                     // that other threads may be reading.
                     const char* home = getenv("HOME");
                     if (!home || value != home) setenv("HOME", value.c_str(), 1);
                   }
                   c.*m = std::move(value);
                 },
                 [&](std::optional<std::string> Config::*m) {
                   if (spec.defaultText == nullptr && !effects)
                     (c.*m).reset();
                   else
                     c.*m = std::string(text);
                 },
                 [&](std::vector<std::string> Config::*m) { Config::parseDeviceList(text, c.*m); },
             },
             spec.member);
}

// The text of a fixed key's value as the writer puts it out.
std::string fixedText(const Config& c, const KeySpec& spec) {
  return std::visit(Overload{
                        [](std::monostate) { return std::string(); },
                        [&](bool Config::*m) { return std::string(c.*m ? "on" : "off"); },
                        [&](int Config::*m) { return std::to_string(c.*m); },
                        [&](std::string Config::*m) { return c.*m; },
                        [&](std::optional<std::string> Config::*m) { return (c.*m).value_or(""); },
                        [&](std::vector<std::string> Config::*m) { return joinList(c.*m); },
                    },
                    spec.member);
}

bool isUnset(const Config& c, const KeySpec& spec) {
  auto m = std::get_if<std::optional<std::string> Config::*>(&spec.member);
  return m && !(c.**m).has_value();
}

std::string itemText(const Config& c, const KeySpec& spec) {
  switch (spec.itemType) {
    case ItemType::Boolean:
      return c.getActiveBoolean(spec.name) ? "on" : "off";
    case ItemType::Integer:
      return std::to_string(c.getActiveInt(spec.name));
    case ItemType::String:
      break;
  }
  return c.getActiveValue(spec.name);
}

// True when `path` is missing or empty.
bool missingOrEmpty(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

void writeNotice(const std::string& path, const std::string& text) {
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || !writeAll(fd.get(), text)) throw Exception("can't create %s", path.c_str());
}

}  // namespace

// ---- line splitting -----------------------------------------------------------------

KeyValue splitLine(std::string_view line) {
  KeyValue kv;
  line = line.substr(0, line.find('\0'));  // a line read as C text ends at a NUL
  if (line.empty() || line[0] == '#') return kv;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  size_t i = 0, n = line.size();
  while (i < n && blank(line[i])) ++i;
  size_t keyStart = i;
  while (i < n && !blank(line[i]) && line[i] != '=' && line[i] != '\n') ++i;
  kv.key.assign(line.substr(keyStart, i - keyStart));
  while (i < n && (blank(line[i]) || line[i] == '=')) ++i;
  size_t valueEnd = line.find('\n', i);
  if (valueEnd == std::string_view::npos) valueEnd = n;
  while (valueEnd > i && blank(line[valueEnd - 1])) --valueEnd;
  kv.value.assign(line.substr(i, valueEnd - i));
  return kv;
}

// ---- construction -------------------------------------------------------------------

Config::Config(std::string path) : configFile(std::move(path)) {
  // The directory with its "/", or empty for a file name alone.
  configDir = configFile.substr(0, configFile.size() - baseName(configFile).size());
  accountsFile = configDir + "accounts";
  greetingFile = configDir + "greeting";
  waitForCDFile = configDir + "waitForCD";

  for (const KeySpec& s : kKeys) {
    if (s.kind == Kind::Item) {
      ConfigValue def =
          s.defaultText ? itemValueFromText(s.itemType, s.defaultText) : ConfigValue(localHostName());
      addItem(s.name, std::move(def));
    } else if (s.kind == Kind::Fixed && s.member.index() != 0) {
      storeFixed(*this, s, s.defaultText ? s.defaultText : "", false);
    }
  }

  // The default service user and group; unknown ones fall back to ID 0.
  if (auto id = userIdOf(user)) {
    userId = *id;
  } else {
    userId = 0;
    user = userNameOf(0);
  }
  if (auto id = groupIdOf(group)) {
    groupId = *id;
  } else {
    groupId = 0;
    group = groupNameOf(0);
  }
}

std::string Config::pathFromEnvironment() {
  const char* p = getenv("OrvaneConfig");
  return p ? p : "/etc/Orvane/config";
}

// ---- items --------------------------------------------------------------------------

const ConfigItem* Config::findItem(std::string_view name) const {
  auto it = std::lower_bound(
      items_.begin(), items_.end(), name,
      [](const ConfigItem& item, std::string_view n) { return compareIgnoreCase(item.name, n) < 0; });
  if (it == items_.end() || compareIgnoreCase(it->name, name) != 0) return nullptr;
  return &*it;
}

ConfigItem* Config::findItem(std::string_view name) {
  return const_cast<ConfigItem*>(std::as_const(*this).findItem(name));
}

void Config::addItem(std::string name, ConfigValue defaultValue) {
  size_t at = 0;
  while (at < items_.size()) {
    int cmp = compareIgnoreCase(items_[at].name, name);
    if (cmp == 0) throw Exception(name + " already exists");
    if (cmp > 0) break;
    ++at;
  }
  if (items_.size() >= kMaxItems) throw Exception("too many items");
  ConfigItem item{std::move(name), defaultValue, defaultValue, true};
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}

std::string Config::getActiveValue(std::string_view name) const {
  const ConfigItem* item = findItem(name);
  if (!item) throw Exception(std::string(name) + " does not exist");
  if (!item->isString()) throw Exception("invalid item in getActiveValue");
  return std::get<std::string>(item->activeValue);
}

int Config::getActiveInt(std::string_view name) const {
  const ConfigItem* item = findItem(name);
  if (!item) throw Exception(std::string(name) + " does not exist");
  if (!item->isInteger()) throw Exception("invalid item in getActiveInt");
  return std::get<int>(item->activeValue);
}

bool Config::getActiveBoolean(std::string_view name) const {
  const ConfigItem* item = findItem(name);
  if (!item) throw Exception(std::string(name) + " does not exist");
  if (!item->isBoolean()) throw Exception("invalid item in getActiveBoolean");
  return std::get<bool>(item->activeValue);
}

// ---- setting ------------------------------------------------------------------------

void Config::setItem(std::string_view key, std::string_view value) {
  if (ConfigItem* item = findItem(key)) {
    ConfigValue v;
    if (item->isBoolean())
      v = parseBoolean(value);
    else if (item->isInteger())
      v = static_cast<int>(parseInteger(value));
    else
      v = std::string(value);
    item->set(std::move(v));
    return;
  }
  const KeySpec* spec = fixedSpecOf(key);
  if (!spec) throw Exception("unknown symbol");
  if (spec->kind == Kind::Refused) throw Exception(std::string(spec->extra));
  storeFixed(*this, *spec, value, true);
}

void Config::parseDeviceList(std::string_view text, std::vector<std::string>& list) {
  if (equalsIgnoreCase(text, "auto")) return;
  text = text.substr(0, text.find('\0'));  // the text as C text
  std::vector<std::string> added;
  for (;;) {
    // Three numbers "%d,%d,%d", blanks allowed before each.
    int64_t v[3];
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        if (text.empty() || text.front() != ',') throw Exception("invalid value");
        text.remove_prefix(1);
      }
      std::optional<int64_t> n = readInteger(text, INT_MIN, INT_MAX);
      if (!n) throw Exception("invalid value");
      v[k] = *n;
    }
    if (list.size() + added.size() >= kMaxDevices) throw Exception("invalid value");
    added.push_back(
        format("%d,%d,%d", static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])));
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  list.insert(list.end(), added.begin(), added.end());
}

// ---- writing ------------------------------------------------------------------------

std::string Config::render(bool html) const {
  std::string out;
  int section = 0;
  for (const KeySpec& s : kKeys) {
    if (s.section == 0 || s.write == Write::No) continue;
    if (html && s.write == Write::PlainOnly) continue;
    if (s.section != section) {
      section = s.section;
      out += html ? format("<h2>%s</h2>\n", kSectionTitles[section])
                  : format("\n%s\n\n", kSectionTitles[section]);
    }
    std::string key = s.name, value;
    if (s.write == Write::Example || (s.write == Write::WhenSet && isUnset(*this, s))) {
      key = "#" + key;
      value = s.extra;
    } else if (s.write == Write::AsAuto) {
      value = "auto";
    } else if (s.kind == Kind::Item) {
      value = itemText(*this, s);
    } else {
      value = fixedText(*this, s);
    }
    out += key;
    out += html ? " = " : "=";
    out += value;
    out += html ? "<br>\n" : "\n";
  }
  return out;
}

std::string Config::configHtml() const {
  return "<html>\n"
         "<head><title>Configuration of Orvane</title></head>"
         "<body>\n\n"
         "<h1># Configuration of Orvane</h1>\n\n" +
         render(true) +
         "</body>\n"
         "</html>\n";
}

void Config::applyLogSettings(Log& target) const {
  target.setLevel(logLevel);
  target.setDebug(debug);
}

// ---- files --------------------------------------------------------------------------

void Config::createConfigFile() const {
  // A new file of its own beside the configuration, written whole and then
  // renamed into place: the path never names a half-written file, and no
  // file that exists is written into. The temporary name is unique, so an
  // administrator's "config.new" is never touched.
  std::string temp = configFile + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) throw Exception("can't create configFile %s", configFile.c_str());
  std::string text =
      "# Configuration of Orvane\n"
      "# See config.html for details\n\n" +
      render(false);
  bool ok = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || ::rename(temp.c_str(), configFile.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Exception("can't create configFile %s", configFile.c_str());
  }
}

void Config::createGreetingFile() const {
  writeNotice(greetingFile, format("Welcome to Orvane.\n"
                                   "\n"
                                   "This is the contents of %s.\n",
                                   greetingFile.c_str()));
}

void Config::createWaitForCDFile() const {
  writeNotice(waitForCDFile, format("The CD-writer No. $writerNo ($writerType) was reserved for "
                                    "$reservedMinutes minutes.\n"
                                    "Please insert a CD-R(W) and wait until it is ejected!\n"
                                    "\n"
                                    "This is the contents of %s.\n",
                                    waitForCDFile.c_str()));
}

void Config::readFile() {
  std::string text;
  if (!tryReadFile(configFile, &text)) throw Exception("can't open configFile %s", configFile.c_str());
  CDROMs.clear();
  CDwriters.clear();

  // Lines are read with a limit of 1023 bytes; a longer line counts as several.
  std::optional<Exception> first;
  int lineNo = 0;
  for (std::string_view line : splitLines(text, 1023)) {
    ++lineNo;
    KeyValue kv = splitLine(line);
    if (kv.key.empty() && kv.value.empty()) continue;
    try {
      setItem(kv.key, kv.value);
    } catch (const Exception& e) {
      if (first) continue;  // only the first error of a read is reported
      first.emplace("error in " + configFile + ": line " + std::to_string(lineNo) + ": \"" + kv.key + "=" +
                    kv.value + "\": " + e.message());
      log().write(1, first->message());
    }
  }
  if (first) throw *first;
}

void Config::load() {
  if (missingOrEmpty(configFile)) createConfigFile();
  reread();
}

void Config::reread() {
  if (missingOrEmpty(greetingFile)) createGreetingFile();
  if (missingOrEmpty(waitForCDFile)) createWaitForCDFile();
  readFile();
}

// ---- documentation of the keys -----------------------------------------------------

namespace {

const char* fixedTypeName(const KeySpec& s) {
  if (s.effect == Effect::AutoInteger) return "integer or auto";
  switch (s.member.index()) {
    case 0:
    case 1:
      return "Boolean";
    case 2:
      return "integer";
    case 5:
      return "list";
    default:
      return "text";
  }
}

const char* itemTypeName(ItemType t) {
  switch (t) {
    case ItemType::Boolean:
      return "Boolean";
    case ItemType::Integer:
      return "integer";
    case ItemType::String:
      break;
  }
  return "text";
}

}  // namespace

std::vector<KeyDoc> keyDocs() {
  std::vector<KeyDoc> docs;
  for (const KeySpec& s : kKeys) {
    KeyDoc d;
    d.name = s.name;
    d.meaning = s.meaning ? s.meaning : "";
    d.extension = s.isExtension;
    if (s.packaged) d.packaged = s.packaged;
    if (s.kind == Kind::Refused) {
      d.role = KeyDoc::Role::Refused;
      d.target = s.extra;
      docs.push_back(std::move(d));
      continue;
    }
    d.role = KeyDoc::Role::Key;
    d.type = s.kind == Kind::Item ? itemTypeName(s.itemType) : fixedTypeName(s);
    if (s.section > 0 && s.write != Write::No) d.section = kSectionTitles[s.section] + 2;  // without "# "
    d.commentedOut = s.write == Write::Example || s.write == Write::WhenSet;
    if (s.extra && d.commentedOut) d.example = s.extra;
    if (s.defaultText) {
      d.defaultText = s.defaultText;
      d.defaultNote = *s.defaultText ? s.defaultText : "empty";
    } else if (s.effect == Effect::RaiseLog) {
      d.defaultText = d.defaultNote = "off";
    } else if (s.kind == Kind::Item) {
      d.defaultText = "localhost";  // the host name, which the example cannot know
      d.defaultNote = "the host name";
    } else {
      d.defaultNote = "not set";
    }
    docs.push_back(std::move(d));
    for (const char* alias : s.aliases) {
      if (!alias) continue;
      KeyDoc a;
      a.name = alias;
      a.role = KeyDoc::Role::Alias;
      a.target = s.name;
      a.meaning = std::string("old name of ") + s.name;
      docs.push_back(std::move(a));
    }
  }
  return docs;
}

}  // namespace orv

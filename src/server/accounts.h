// The accounts file: one "ID:hash:e-mail" line per account next to the
// configuration file, read and rewritten under one mutex and the file's
// lock, and the password hashing of the accounts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/sys.h"
#include "base/thread_annotations.h"

namespace orv {

class Accounts {
 public:
  struct Entry {
    std::string id, hash, email;
  };

  // How long a change waits for the file's lock that another process holds.
  static constexpr std::chrono::milliseconds kLockWait{10000};

  explicit Accounts(std::string path, std::chrono::milliseconds lockWait = kLockWait)
      : path_(std::move(path)), lockWait_(lockWait) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  const std::string& path() const { return path_; }

  // Every value handed to the operations below is cleaned first: ":" and
  // control characters become "_", so that a value can neither split a
  // line into more fields nor add a line.
  static std::string clean(std::string_view value);

  // The first account line (three fields) whose ID equals `id` exactly.
  // A missing file holds no accounts; another open failure throws
  // "Cannot open <path>.".
  std::optional<Entry> getByID(std::string_view id) const EXCLUDES(mutex_);

  // Each change below holds the mutex and the file's lock (an exclusive
  // flock on the accounts file itself), reads the file, writes "<path>.new"
  // (with the old file's mode) and renames it over the file. Another
  // process that changes the file the same way (Orvane --add-user beside
  // a running daemon) thus never loses a change nor has one lost; reads
  // take no lock, since the rename replaces the file whole. A lock held
  // longer than the lock wait throws "The accounts file is locked by
  // another program.".

  // Adds the account as the last line, creating the file when it is
  // missing. Throws "ID already in use." or "Cannot write to the accounts
  // file.".
  void add(std::string_view id, std::string_view hash, std::string_view email) EXCLUDES(mutex_);
  // Checks the clear `password` against the stored hash and returns that
  // hash. Throws "Unknown user." (ErrorCode::UnknownUser) or "Invalid
  // password." (ErrorCode::InvalidPassword).
  std::string check(std::string_view id, std::string_view password) const EXCLUDES(mutex_);
  // Rewrites the ID's line with `newHash` and the stored e-mail address.
  // Throws "Unknown user." (ErrorCode::UnknownUser) when the ID has no line.
  void changePassword(std::string_view id, std::string_view newHash) EXCLUDES(mutex_);
  // Rewrites the file without the ID's line; false when it had none.
  bool remove(std::string_view id) EXCLUDES(mutex_);

  // A salted hash in the system's default modern method (libxcrypt).
  // Throws "cannot hash the password" when the library refuses.
  static std::string hashPassword(std::string_view password);
  // The old form: crypt with the salt "Zv", salt dropped (11 characters).
  static std::string legacyHash(std::string_view password);
  // Whether `password` matches `stored` (modern or old form).
  static bool verifyPassword(std::string_view password, std::string_view stored);
  // Splits one line with the pattern "%[^:]:%[^:]:%[^:\n]".
  static std::optional<Entry> parseLine(std::string_view line);

 private:
  std::optional<Entry> findLocked(std::string_view id) const REQUIRES(mutex_);
  // The file's lock: the accounts file open and locked, the one now in
  // place (a lock taken on a file that a rename replaced meanwhile is
  // given up and taken again). `create` makes a missing file (empty).
  Fd lockFileLocked(bool create) const REQUIRES(mutex_);
  // With the file's lock held: copies the file to "<path>.new", replacing the
  // ID's line by `replacement` (nothing when empty) and adding `appended`
  // (when not empty) as the last line, then renames it over the file.
  // Returns whether the file held a line of the ID. A missing file counts
  // as empty when `appended` is given.
  bool rewriteLocked(std::string_view id, const std::string& replacement, const std::string& appended = {})
      REQUIRES(mutex_);

  std::string path_;
  std::chrono::milliseconds lockWait_;
  // Serializes every operation of this process on the file; the file's
  // lock (taken after it) serializes the changes of every process.
  mutable Mutex mutex_;
};

}  // namespace orv

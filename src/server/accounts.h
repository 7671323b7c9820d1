// The accounts file: one "ID:hash:e-mail" line per account next to the
// configuration file, read and rewritten under one mutex, and the password
// hashing of the accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace orv {

class Accounts {
 public:
  struct Entry {
    std::string id, hash, email;
  };

  explicit Accounts(std::string path) : path_(std::move(path)) {}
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
  // Appends the account. Throws "ID already in use." or "Cannot write to
  // the accounts file.".
  void add(std::string_view id, std::string_view hash, std::string_view email) EXCLUDES(mutex_);
  // Checks the clear `password` against the stored hash and returns that
  // hash. Throws "Unknown user." (ErrorCode::UnknownUser) or "Invalid
  // password." (ErrorCode::InvalidPassword).
  std::string check(std::string_view id, std::string_view password) const EXCLUDES(mutex_);
  // Rewrites the ID's line with `newHash` and the stored e-mail address.
  void changePassword(std::string_view id, std::string_view newHash) EXCLUDES(mutex_);
  // Rewrites the file without the ID's line.
  void remove(std::string_view id) EXCLUDES(mutex_);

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
  // Copies the file to "<path>.new", replacing the ID's line by
  // `replacement` (nothing when empty), then renames it over the file.
  void rewriteLocked(std::string_view id, const std::string& replacement) REQUIRES(mutex_);

  std::string path_;
  mutable Mutex mutex_;  // serializes every operation on the file
};

}  // namespace orv

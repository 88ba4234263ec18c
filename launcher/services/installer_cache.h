// The private per-user folder that downloaded installers go to, the preference that records
// the one download that is complete, and the SHA-256 check that a file is the offer's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/services/update_offer.h"

namespace launcher {

class InstallerCache {
 public:
  explicit InstallerCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Where the offer downloaded from url (resolved) goes: "<version>_<the URL's file name>" in
  // the folder, or an error for a version that would name another folder.
  std::expected<std::filesystem::path, std::string> destination(const AppUpdateInfo& info,
                                                                std::string_view url) const;

  // done gets dest when the record names it as this offer's complete download, a file of the
  // recorded length is there and its digest holds; a file that fails the digest is deleted.
  // Called as an event of the loop, never inside the call.
  static void find(const AppUpdateInfo& info, const std::filesystem::path& dest,
                   std::function<void(std::optional<std::filesystem::path>)> done);
  // Records file (of size bytes) as the offer's complete download.
  static void remember(const AppUpdateInfo& info, const std::filesystem::path& file,
                       std::int64_t size);
  // done(true) when no digest is expected or the file's SHA-256 is the expected one (in any
  // case); as an event of the loop.
  static void verify(const std::filesystem::path& file, const std::optional<std::string>& expected,
                     std::function<void(bool)> done);

 private:
  std::filesystem::path dir_;
};

// The length of a plain file at path (a link is not followed); nothing when there is none.
std::optional<std::int64_t> plainFileSize(const std::filesystem::path& path);
// Deletes path if it is there; a failure is ignored.
void removeQuietly(const std::filesystem::path& path);

}  // namespace launcher

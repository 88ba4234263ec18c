#include "launcher/services/installer_cache.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/engine.h"
#include "launcher/core/text.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecordPreference = "tarnwick_update_cache_meta";
constexpr const char* kFallbackName = "tarnwick-update.exe";

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A name that stays one entry of the folder it is put in, on every platform: not empty, not
// "." or "..", without separators, drive colons or control characters.
bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::none_of(name, [](unsigned char c) {
    return c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f;
  });
}

// The last segment of the address's path, decoded; empty when there is none.
std::string lastPathSegment(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto pathStart = url.find_first_of("/?#");
    url = pathStart == std::string_view::npos ? std::string_view{} : url.substr(pathStart);
  }
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return percentDecode(url);
}

std::optional<json> readRecord() {
  auto text = engine::preference(kRecordPreference);
  if (!text || text->empty()) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

void later(std::function<void()> fn) { engine::Runtime::get().post(std::move(fn)); }

}  // namespace

std::expected<fs::path, std::string> InstallerCache::destination(const AppUpdateInfo& info,
                                                                 std::string_view url) const {
  // The version becomes part of a file name: one that could name another folder is refused.
  if (!isPlainName(info.latest))
    return std::unexpected("the offered version \"" + info.latest +
                           "\" cannot be part of a file name");
  std::string segment = lastPathSegment(url);
  if (!isPlainName(segment) || segment.find('.') == std::string::npos) segment = kFallbackName;
  return dir_ / (info.latest + "_" + segment);
}

void InstallerCache::find(const AppUpdateInfo& info, const fs::path& dest,
                          std::function<void(std::optional<fs::path>)> done) {
  auto nothing = [&done] { later([done = std::move(done)] { done(std::nullopt); }); };
  auto record = readRecord();
  if (!record) return nothing();
  auto version = textAt(*record, "version");
  auto url = textAt(*record, "url");
  auto path = textAt(*record, "path");
  // A record only ever names this offer's destination; one naming any other file is foreign,
  // and that file is neither used nor deleted.
  if (version != info.latest || url != info.url || !path || path->empty() ||
      engine::pathFromUtf8(*path) != dest)
    return nothing();
  // The record was written for a complete file: a file of another length in its place (a part
  // of a later attempt) is not that file, and stays to be resumed.
  auto size = plainFileSize(dest);
  auto recorded = record->find("size");
  if (!size || (recorded != record->end() && recorded->is_number_integer() &&
                recorded->get<std::int64_t>() != *size))
    return nothing();
  verify(dest, info.sha256, [file = dest, done = std::move(done)](bool ok) {
    if (ok) return done(file);
    removeQuietly(file);
    done(std::nullopt);
  });
}

void InstallerCache::remember(const AppUpdateInfo& info, const fs::path& file, std::int64_t size) {
  json record = {{"version", info.latest},
                 {"url", info.url},
                 {"sha256", info.sha256 ? json(*info.sha256) : json(nullptr)},
                 {"path", file.string()},
                 {"size", size}};
  engine::setPreference(kRecordPreference, record.dump());
}

void InstallerCache::verify(const fs::path& file, const std::optional<std::string>& expected,
                            std::function<void(bool)> done) {
  if (!expected || expected->empty()) {
    later([done = std::move(done)] { done(true); });
    return;
  }
  engine::sha256File(file, [want = lower(*expected), done = std::move(done)](
                               std::expected<std::string, std::string> digest) {
    done(digest && *digest == want);
  });
}

std::optional<std::int64_t> plainFileSize(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return std::int64_t(size);
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace launcher

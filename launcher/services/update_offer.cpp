/*
 * Builds the update query, turns the server's answer into an offer and decides whether to prompt
 * for it. readUpdateAnswer drops failed answers before fromJson fills the offer; shouldPromptFor
 * then weighs that offer against the skipped version, with isForced and compareSemver able to
 * overrule the skip. No request is sent here, and no state is kept between calls.
 */
#include "launcher/services/update_offer.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/engine.h"
#include "launcher/core/config.h"
#include "launcher/core/text.h"

#ifndef QUENMARK_UPDATE_URL
#define QUENMARK_UPDATE_URL "https://updates.tarnwick.example"
#endif

namespace launcher {

namespace {

using nlohmann::json;

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// RFC 3986 query values: unreserved characters stay, every other byte is %XX.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string updateBaseURL() {
  // A variable holding only white space counts as unset, so the address built in applies.
  if (auto value = engine::environment("TARNWICK_UPDATE_URL"); value && !trim(*value).empty())
    return trim(*value);
  return QUENMARK_UPDATE_URL;
}

AppUpdateInfo AppUpdateInfo::fromJson(const json& object) {
  AppUpdateInfo info;
  if (!object.is_object()) return info;
  // Only a JSON boolean counts: the string "true" or the number 1 reads as false, and get is not
  // reached for them.
  auto isTrue = [&](const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  info.updateAvailable = isTrue("update_available");
  info.force = isTrue("force");
  info.latest = textAt(object, "latest").value_or("");
  info.current = textAt(object, "current");
  info.url = textAt(object, "url").value_or("");
  // Trimmed and lowercased because digests are later compared as exact text; a blank one is left
  // unset.
  if (auto sha = textAt(object, "sha256"); sha && !trim(*sha).empty())
    info.sha256 = lower(trim(*sha));
  info.minSupported = textAt(object, "min_supported");
  info.notes = textAt(object, "notes").value_or("");
  info.platform = textAt(object, "platform");
  info.product = textAt(object, "product");
  return info;
}

bool AppUpdateInfo::isForced() const {
  if (force) return true;
  std::string minimum = trim(minSupported.value_or(""));
  // Without "current" in the offer, this program's own version is judged. A blank minimum or
  // running version forces nothing, although compareSemver would read it as 0.
  std::string running = trim(current.value_or(AppConfig::version()));
  return !minimum.empty() && !running.empty() && compareSemver(running, minimum) < 0;
}

int compareSemver(std::string_view a, std::string_view b) {
  // The numeric pieces as digit strings without leading zeros ("0" for a piece that is not a
  // number), so that pieces of any length compare as numbers without being converted.
  auto pieces = [](std::string_view version) {
    std::string text = trim(version);
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    std::vector<std::string> out;
    while (true) {
      auto end = rest.find_first_of(".+-");
      std::string piece = trim(rest.substr(0, end));
      bool numeric = !piece.empty() &&
                     std::ranges::all_of(piece, [](unsigned char c) { return std::isdigit(c); });
      if (!numeric) piece.assign(1, '0');
      // Leaves at least one digit: "007" becomes "7", while in "000" nothing but zeros is found
      // and min keeps the last one.
      piece.erase(0, std::min(piece.find_first_not_of('0'), piece.size() - 1));
      out.push_back(std::move(piece));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return out;
  };
  auto left = pieces(a), right = pieces(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // The shorter version is padded with zeros, so 1.2 equals 1.2.0.
    const std::string& x = i < left.size() ? left[i] : "0";
    const std::string& y = i < right.size() ? right[i] : "0";
    // With leading zeros gone, the longer piece is the larger number: 10 beats 9, which a plain
    // text comparison would order the other way. Pieces of equal length compare correctly as text.
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
    if (int order = x.compare(y); order != 0) return order > 0 ? 1 : -1;
  }
  return 0;
}

std::string updateCheckUrl(std::string_view baseURL) {
  return withoutTrailingSlashes(std::string(baseURL)) +
         "/api/v1/app/update?product=" + percentEncode("tarnwick") +
         "&platform=" + percentEncode(engine::platformName()) +
         "&current=" + percentEncode(AppConfig::version());
}

std::optional<AppUpdateInfo> readUpdateAnswer(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  auto parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  // An answer without "ok" is still read; only a boolean false rejects it.
  if (auto ok = parsed.find("ok"); ok != parsed.end() && *ok == false) return std::nullopt;
  return AppUpdateInfo::fromJson(parsed);
}

bool shouldPromptFor(const AppUpdateInfo& info, const std::optional<std::string>& skipped) {
  if (!info.updateAvailable || info.latest.empty() || info.url.empty()) return false;
  // With nothing skipped the comparison is true, so the prompt appears. Skipping matches the exact
  // text of the version and never silences a forced offer.
  return info.isForced() || skipped != info.latest;
}

std::string resolveDownloadUri(std::string_view baseURL, std::string_view url) {
  std::string text = trim(url);
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  std::string base = withoutTrailingSlashes(std::string(baseURL));
  // The base has lost its trailing slashes, so exactly one is put before a relative path such as
  // files/a.exe.
  return text.starts_with("/") ? base + text : base + "/" + text;
}

}  // namespace launcher

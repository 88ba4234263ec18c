// What the update server offers and whether to offer it on: the server's base URL, the check's
// address and answer, version comparison, and the forced and skipped rules. No transfers here:
// the service asks, these read.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The update server's base URL: TARNWICK_UPDATE_URL when it is set and not blank, else the
// build's setting.
std::string updateBaseURL();

// One answer of the update server.
struct AppUpdateInfo {
  bool updateAvailable = false;
  std::string latest;
  std::optional<std::string> current;
  std::string url;
  std::optional<std::string> sha256;  // trimmed, lower case; absent when missing or blank
  bool force = false;
  std::optional<std::string> minSupported;
  std::string notes;
  std::optional<std::string> platform, product;

  // Reads the fields at the top level of a JSON object; any value present becomes text.
  static AppUpdateInfo fromJson(const nlohmann::json& object);
  // The offer must be installed: forced, or the current version is below the minimum.
  bool isForced() const;
};

// 1 when a is newer than b, -1 when older, 0 when equal ("v1.2" == "1.2.0", "1.0.3-beta" ==
// "1.0.3", "1.10" > "1.9"); pieces of any length are compared as numbers.
int compareSemver(std::string_view a, std::string_view b);

// The check's address under baseURL, naming this product, the platform it runs on and the
// running version.
std::string updateCheckUrl(std::string_view baseURL);
// The offer in the check's answer (its HTTP status and body): nothing for a status outside
// 2xx, a body that is not a JSON object, or one that says "ok": false.
std::optional<AppUpdateInfo> readUpdateAnswer(int status, std::string_view body);

// Whether to show the offer: a complete offer that is forced, or whose version is not the one
// the user skipped.
bool shouldPromptFor(const AppUpdateInfo& info, const std::optional<std::string>& skipped);

// The offer's download address: an http(s) URL as it is, else a path under baseURL.
std::string resolveDownloadUri(std::string_view baseURL, std::string_view url);

}  // namespace launcher

// What an update offer says: versions, the server's answer, addresses. The rules that need
// the service (prompting, the check over HTTP) are in update_service_test.cpp.
#include "launcher/services/update_offer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using launcher::AppUpdateInfo;
using nlohmann::json;

TEST(CompareSemver, Table) {
  // Thirty digits fit no 64-bit integer, and as doubles the two numbers would be equal, so the
  // pieces have to be compared as digits.
  const std::string big = "123456789012345678901234567890";
  const std::string bigger = "123456789012345678901234567891";
  struct Case {
    std::string a, b;
    int order;
  };
  // A leading v or V is dropped, missing, empty and non-numeric pieces count as 0, and leading
  // zeros do not matter. A pre-release suffix does not lower a version here, unlike in the SemVer
  // standard: 1.0.3-beta equals 1.0.3.
  for (const auto& tc : std::vector<Case>{
           {"1.2.0", "1.2.0", 0},
           {"v1.2", "1.2.0", 0},
           {"V1.2.0", "1.2", 0},
           {"1.0.3-beta", "1.0.3", 0},
           {"1.0.3+build.7", "1.0.3", 1},  // "build" counts as 0, 7 is a fifth piece
           {"1.10", "1.9", 1},
           {"1.9", "1.10", -1},
           {"2", "1.99.99", 1},
           {"1.0.0.1", "1.0", 1},
           {"01.002.0003", "1.2.3", 0},
           {"1.0.rc1", "1.0.0", 0},
           {"", "0", 0},
           {"1..2", "1.0.2", 0},
           {big + ".0.0", "1.0.0", 1},
           {"1." + big + ".0", "1." + bigger + ".0", -1},
           {"1.0." + bigger, "1.0." + big, 1},
           {"0000" + big, big, 0},
           {big, "9" + big.substr(1), -1},
       }) {
    SCOPED_TRACE(tc.a + " vs " + tc.b);
    EXPECT_EQ(launcher::compareSemver(tc.a, tc.b), tc.order);
    // Swapping the arguments must exactly negate the result, so a rule applied to one side only
    // shows up.
    EXPECT_EQ(launcher::compareSemver(tc.b, tc.a), -tc.order);
  }
}

TEST(AppUpdateInfo, FromJsonDefaultsAndText) {
  auto empty = AppUpdateInfo::fromJson(json::object());
  EXPECT_FALSE(empty.updateAvailable);
  EXPECT_FALSE(empty.force);
  EXPECT_EQ(empty.latest, "");
  EXPECT_EQ(empty.url, "");
  EXPECT_EQ(empty.notes, "");
  // These fields are absent rather than empty, which lets callers tell "not sent" from a value.
  EXPECT_FALSE(empty.current || empty.sha256 || empty.minSupported || empty.platform ||
               empty.product);

  // Numbers and arrays in text fields become their JSON text, while the digest is trimmed and put
  // in lower case so that it can be compared directly.
  auto info = AppUpdateInfo::fromJson(json::parse(R"({
    "update_available": "true", "force": 1, "latest": 1.5, "current": 103, "url": "u",
    "sha256": "  ABCdef  ", "min_supported": "1.0", "notes": ["a"], "platform": "windows",
    "product": "tarnwick"})"));
  EXPECT_FALSE(info.updateAvailable) << "only the JSON true counts";
  EXPECT_FALSE(info.force);
  EXPECT_EQ(info.latest, "1.5");
  EXPECT_EQ(info.current, "103");
  EXPECT_EQ(info.sha256, "abcdef");
  EXPECT_EQ(info.notes, R"(["a"])");
  EXPECT_EQ(info.platform, "windows");

  // A blank digest counts as none. Kept as text, it would be a digest that no file matches.
  for (const char* blank : {R"({"sha256": ""})", R"({"sha256": "   "})", R"({"sha256": null})"}) {
    SCOPED_TRACE(blank);
    EXPECT_FALSE(AppUpdateInfo::fromJson(json::parse(blank)).sha256);
  }
  auto yes = AppUpdateInfo::fromJson(json::parse(R"({"update_available": true, "force": true})"));
  EXPECT_TRUE(yes.updateAvailable);
  EXPECT_TRUE(yes.force);
}

TEST(ResolveDownloadUri, Table) {
  struct Case {
    std::string base, url, resolved;
  };
  // Exactly one slash joins base and path, however many either side brings. An address with its
  // own scheme ignores the base, and spaces around it are dropped.
  for (const auto& tc : std::vector<Case>{
           {"https://u.example", "files/a.exe", "https://u.example/files/a.exe"},
           {"https://u.example", "/files/a.exe", "https://u.example/files/a.exe"},
           {"https://u.example//", "files/a.exe", "https://u.example/files/a.exe"},
           {"https://u.example/", "/files/a.exe", "https://u.example/files/a.exe"},
           {"https://u.example", "  https://cdn.example/a.exe ", "https://cdn.example/a.exe"},
           {"https://u.example", "http://cdn.example/a.exe", "http://cdn.example/a.exe"},
       }) {
    SCOPED_TRACE(tc.base + " + " + tc.url);
    EXPECT_EQ(launcher::resolveDownloadUri(tc.base, tc.url), tc.resolved);
  }
}

TEST(UpdateBaseURL, TheEnvironmentOverridesTheBuild) {
  ::unsetenv("TARNWICK_UPDATE_URL");
  // The variable has to be read on each call: this process changes it between calls and expects
  // the new value at once. A blank value counts as unset, and a set one is trimmed.
  const std::string built = launcher::updateBaseURL();
  EXPECT_TRUE(built.starts_with("http")) << built;
  ::setenv("TARNWICK_UPDATE_URL", "  ", 1);
  EXPECT_EQ(launcher::updateBaseURL(), built);
  ::setenv("TARNWICK_UPDATE_URL", " http://127.0.0.1:9 ", 1);
  EXPECT_EQ(launcher::updateBaseURL(), "http://127.0.0.1:9");
  ::unsetenv("TARNWICK_UPDATE_URL");
}

}  // namespace

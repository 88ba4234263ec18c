// The update service against a real local update server (update_server.py, steered by a
// control file), real files in a private temporary folder and preferences under a HOME of the
// suite's own.
#include "launcher/services/update_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/core/paths.h"
#include "tests/support/launcher_suite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::AppUpdateInfo;
using launcher::CancelToken;
using launcher::UpdateService;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a log that does not exist yet counts
// as no requests.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the caller goes on and another process can read them.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The digest as the system's own tool computes it.
std::string sha256Of(const fs::path& file) {
  // The quotes allow spaces in the path, but the path itself must not contain a single quote.
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Room for 64 hex digits and the terminator. The read stops at the space before the file name,
  // and any failure gives an empty digest.
  char digest[65] = {};
  if (!pipe || ::fscanf(pipe, "%64s", digest) != 1) digest[0] = 0;
  if (pipe) ::pclose(pipe);
  return digest;
}

// One server process, the installer's bytes and their digest are shared by the whole suite, while
// each test gets its own folder, settings and event loop. A test steers the server with serve(),
// runs the service through download() or a direct call, and then reads what the server logged.
// Answers arrive only while the harness runs the loop, so each wait goes through runUntil or
// runFor.
class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("update-" + std::to_string(::getpid()));
    launcher_test::useOwnHome(base_);
    ::unsetenv("TARNWICK_UPDATE_URL");

    // The installer: bytes that differ at every offset, so a misplaced piece shows.
    content_.resize(300'000);
    // The fixed seed gives the same bytes on each run.
    std::mt19937 random(7);
    for (auto& c : content_) c = char(random());
    writeFile(base_ / "installer.bin", content_);
    digest_ = sha256Of(base_ / "installer.bin");

    server_ = new launcher_test::PythonServer;
    ASSERT_TRUE(
        server_->start(UPDATE_SERVER_PY, {(base_ / "control").string(), (base_ / "log").string()}));
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its control file and log.
    delete server_;
    server_ = nullptr;
    fs::remove_all(base_);
  }

  void SetUp() override {
    // Preferences outlive a service, so they would carry over into the next test: a skipped
    // version would silence a prompt, and a cache record could make a download skip its requests.
    engine::removePreference("tarnwick_update_skipped");
    engine::removePreference("tarnwick_update_cache_meta");
    temp_ = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run of the same test in this process left, as happens when tests are
    // repeated.
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    settings_.baseURL = baseURL();
    settings_.tempDir = temp_;
    // One second keeps the stall tests short and lies well inside the waits of 5 and 10 seconds.
    // Tests that must not run into the limit raise it before they build their service.
    settings_.checkConnectLimit = settings_.checkReceiveLimit = 1s;
    settings_.downloadConnectLimit = settings_.downloadReceiveLimit = 1s;
    // Puts the server back to plain serving after whatever the previous test asked for, and
    // empties the log.
    serve({});
  }

  static std::string baseURL() { return server_->url(); }

  // The server's behaviour from now on; the installer is served unless told otherwise.
  void serve(json control) {
    // An argument of {} arrives as JSON null: contains() is then false, and the assignment by key
    // turns it into an object.
    if (!control.contains("file")) control["file"] = (base_ / "installer.bin").string();
    writeFile(base_ / "control", control.dump());
    writeFile(base_ / "log", "");
  }
  // Waits until the server's log has stopped growing for a while (at most a few seconds): a
  // request of a transfer that failed may still be under way there (the client library may
  // send a dropped request again), and must not count for the next serve().
  void quiet() {
    auto size = readFile(base_ / "log").size();
    auto still = std::chrono::steady_clock::now();
    const auto end = still + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // The loop runs meanwhile: a request sent again is sent from it.
      harness_.runFor(std::chrono::milliseconds(50));
      // Each growth of the log starts the half second of silence anew. If the log never settles,
      // the function returns after five seconds without a failure.
      auto now = readFile(base_ / "log").size();
      if (now != size) {
        size = now;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still > std::chrono::milliseconds(500)) {
        return;
      }
    }
  }
  // The requests the server saw since the last serve().
  std::vector<json> requests() {
    // The log has one JSON object per line. Empty lines are skipped because parsing one would
    // throw.
    std::vector<json> out;
    std::istringstream in(readFile(base_ / "log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // Shortens each request to its method and, if it had one, its Range, such as "HEAD" or "GET
  // bytes=100000-", so that a whole exchange compares as a list of strings. The path is not looked
  // at.
  std::vector<std::string> fileRequests() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      // r is const, and operator[] on a const json needs the key to exist, so the server has to
      // log both method and range for each request, with a null range where there was none.
      std::string text = r["method"].get<std::string>();
      if (r["range"].is_string()) text += " " + r["range"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  // With the default address the file ends up at dest(). Without a digest the service has only
  // lengths and its own record to judge a file by.
  AppUpdateInfo offer(std::string url = "files/setup.exe", bool withDigest = true) {
    AppUpdateInfo info;
    info.updateAvailable = true;
    info.latest = "1.2.0";
    info.url = std::move(url);
    if (withDigest) info.sha256 = digest_;
    return info;
  }

  struct Outcome {
    UpdateService::Download result;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  };
  // Runs one download to its end and returns the result with all progress reports in order. The
  // loop turns inside this call, so anything else pending in the service moves on as well.
  Outcome download(UpdateService& service, const AppUpdateInfo& info,
                   std::shared_ptr<CancelToken> token = nullptr) {
    // Starts as an error, so a callback that never comes reads as a failed download and not as a
    // success with an empty path.
    Outcome outcome{std::unexpected(std::string("not done")), {}};
    bool done = false;
    service.downloadInstaller(
        info,
        [&](std::int64_t got, std::int64_t total) { outcome.progress.emplace_back(got, total); },
        [&](UpdateService::Download result) {
          outcome.result = std::move(result);
          done = true;
        },
        std::move(token));
    EXPECT_TRUE(harness_.runUntil([&] { return done; }, 10s));
    return outcome;
  }

  // The name is the offered version, an underscore and the last part of the address. The tests
  // that expect this path use version 1.2.0 and an address ending in setup.exe.
  fs::path dest() const { return temp_ / "tarnwick_updates" / "1.2.0_setup.exe"; }

  static inline fs::path base_;
  // Owned by the suite from SetUpTestSuite to TearDownTestSuite. InstallTest inherits both
  // functions and is a suite of its own, so it starts a second server after this one is gone.
  static inline launcher_test::PythonServer* server_ = nullptr;
  static inline std::string content_, digest_;
  fs::path temp_;
  engine::testing::Harness harness_;
  UpdateService::Settings settings_;
};

// ---- Offers ----

TEST_F(UpdateServiceTest, ShouldPromptAndIsForced) {
  UpdateService service(settings_);
  // 1.2.0 is now the skipped version. The rows offering 1.3.0 are free of it, and those offering
  // 1.2.0 prompt only if they are forced.
  service.skipVersion("1.2.0");
  EXPECT_EQ(service.getSkippedVersion(), "1.2.0");
  struct Case {
    const char* name;
    json offer;
    bool forced, prompt;
  };
  // A prompt needs update_available, a version and an address. An offer is forced by its flag or
  // by a current version below min_supported: 1.0.3 is below 1.1.0, while 1.0.3 against 1.0.3 is
  // not. With no current in the offer the launcher's own version is used, but a blank one forces
  // nothing, even against a minimum of 9.
  for (const auto& tc : std::vector<Case>{
           {"plain", {{"update_available", true}, {"latest", "1.3.0"}, {"url", "u"}}, false, true},
           {"not available", {{"latest", "1.3.0"}, {"url", "u"}}, false, false},
           {"empty url",
            {{"update_available", true}, {"latest", "1.3.0"}, {"url", ""}},
            false,
            false},
           {"empty latest", {{"update_available", true}, {"url", "u"}}, false, false},
           {"skipped",
            {{"update_available", true}, {"latest", "1.2.0"}, {"url", "u"}},
            false,
            false},
           {"forced though skipped",
            {{"update_available", true}, {"latest", "1.2.0"}, {"url", "u"}, {"force", true}},
            true,
            true},
           {"below the minimum (current given)",
            {{"update_available", true},
             {"latest", "1.2.0"},
             {"url", "u"},
             {"min_supported", "1.1.0"},
             {"current", "1.0.3"}},
            true,
            true},
           {"below the minimum (the launcher's version 1.0.3)",
            {{"update_available", true},
             {"latest", "1.2.0"},
             {"url", "u"},
             {"min_supported", " 1.1.0 "}},
            true,
            true},
           {"at the minimum",
            {{"update_available", true},
             {"latest", "1.2.0"},
             {"url", "u"},
             {"min_supported", "1.0.3"}},
            false,
            false},
           {"blank minimum",
            {{"update_available", true}, {"latest", "1.2.0"}, {"url", "u"}, {"min_supported", " "}},
            false,
            false},
           {"blank current",
            {{"update_available", true},
             {"latest", "1.2.0"},
             {"url", "u"},
             {"min_supported", "9"},
             {"current", "  "}},
            false,
            false},
       }) {
    SCOPED_TRACE(tc.name);
    auto info = AppUpdateInfo::fromJson(tc.offer);
    EXPECT_EQ(info.isForced(), tc.forced);
    // The optional tells "no answer yet" from the answer false.
    std::optional<bool> prompt;
    service.shouldPrompt(info, [&](bool p) { prompt = p; });
    EXPECT_FALSE(prompt) << "answered inside the call";
    ASSERT_TRUE(harness_.runUntil([&] { return prompt.has_value(); }, 2s));
    EXPECT_EQ(*prompt, tc.prompt);
  }
}

// ---- The check ----

TEST_F(UpdateServiceTest, Check) {
  const json offer = {{"update_available", true}, {"latest", "1.2.0"}, {"url", "files/a.exe"}};
  // The offer itself stays complete, so only the flag decides: a missing ok is accepted, and false
  // refuses the answer.
  auto withOk = [&](bool ok) {
    json body = offer;
    body["ok"] = ok;
    return body;
  };
  // Builds the control entry for a JSON reply. Rows that need a body that is not JSON, or no body,
  // use "raw" instead.
  auto answer = [](json body, int status = 200) {
    return json{{"status", status}, {"body", std::move(body)}};
  };
  struct Case {
    const char* name;
    json check;
    bool answered;
  };
  // All the ways to fail look the same to the caller: one callback with an empty optional and no
  // error text.
  for (const auto& tc : std::vector<Case>{
           {"an offer", answer(offer), true},
           {"ok true", answer(withOk(true)), true},
           {"ok false", answer(withOk(false)), false},
           {"an array", answer(json::array({offer})), false},
           {"a string", answer("x"), false},
           {"not JSON", json{{"raw", "{oops"}}, false},
           {"500", answer(offer, 500), false},
           {"204", json{{"status", 204}, {"raw", ""}}, false},
           {"a stall", json{{"stall", true}}, false},
       }) {
    SCOPED_TRACE(tc.name);
    serve(json{{"check", tc.check}});
    UpdateService service(settings_);
    // The outer optional says whether the callback came, the inner one whether it brought an
    // offer.
    std::optional<std::optional<AppUpdateInfo>> answer;
    auto start = std::chrono::steady_clock::now();
    service.checkForUpdate([&](std::optional<AppUpdateInfo> info) { answer = std::move(info); });
    ASSERT_TRUE(harness_.runUntil([&] { return answer.has_value(); }, 5s));
    // The receive limit is 1 s, so 3 s leaves room for a slow machine and still shows a stall that
    // was not cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the receive limit ends a stall";
    EXPECT_EQ(answer->has_value(), tc.answered);
    if (tc.answered) {
      EXPECT_EQ((*answer)->latest, "1.2.0");
      EXPECT_EQ((*answer)->url, "files/a.exe");
    }
    auto seen = requests();
    // Exactly one request, also after a 500 or a stall: a failed check is not repeated.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/api/v1/app/update");
    EXPECT_EQ(seen[0]["query"], "product=tarnwick&platform=" + std::string(engine::platformName()) +
                                    "&current=1.0.3");
    EXPECT_EQ(seen[0]["accept"], "application/json");
  }
}

TEST_F(UpdateServiceTest, CheckWithNothingListening) {
  settings_.baseURL = "http://127.0.0.1:1/";
  UpdateService service(settings_);
  std::optional<std::optional<AppUpdateInfo>> answer;
  // A refused connection ends like a bad reply, with one callback and no offer. The base address
  // ends in a slash here, unlike an address without a path.
  service.checkForUpdate([&](std::optional<AppUpdateInfo> info) { answer = std::move(info); });
  ASSERT_TRUE(harness_.runUntil([&] { return answer.has_value(); }, 5s));
  EXPECT_FALSE(answer->has_value());
}

// ---- Downloads ----

TEST_F(UpdateServiceTest, DownloadsVerifiesAndRecordsThenUsesTheCacheWithoutARequest) {
  UpdateService service(settings_);
  auto first = download(service, offer());
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(*first.result, dest());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300,000-byte strings on a
  // failure.
  EXPECT_TRUE(readFile(dest()) == content_);
  // The HEAD comes before the GET that fetches the body.
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET"}));
  ASSERT_FALSE(first.progress.empty());
  EXPECT_EQ(first.progress.back(),
            std::make_pair(std::int64_t(content_.size()), std::int64_t(content_.size())));
  // The record is compared as a whole, so a new or renamed field fails here. Records already
  // stored on users' machines have the old form, which a change to it has to allow for.
  auto record = json::parse(*engine::preference("tarnwick_update_cache_meta"));
  EXPECT_EQ(record, (json{{"version", "1.2.0"},
                          {"url", "files/setup.exe"},
                          {"sha256", digest_},
                          {"path", dest().string()},
                          {"size", content_.size()}}));

  // A later service (a restart) finds the file through the record and asks nothing.
  serve({});
  UpdateService later(settings_);
  auto second = download(later, offer());
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(*second.result, dest());
  // A file taken from the cache reports one progress pair of (1, 1), complete but not in bytes.
  // Code that shows progress must not read the total as a size.
  EXPECT_EQ(second.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateServiceTest, AWrongDigestOnDiskIsDeletedAndFetchedFromByteZero) {
  std::string forged = content_;
  // One flipped bit in the middle keeps the length right, so only the digest can tell this file
  // from the real one.
  forged[content_.size() / 2] ^= 1;
  for (bool withRecord : {true, false}) {
    SCOPED_TRACE(withRecord ? "a cached file" : "a complete file without a record");
    UpdateService service(settings_);
    fs::create_directories(dest().parent_path());
    writeFile(dest(), forged);
    // The pass before this one ended in a good download, which left a record.
    engine::removePreference("tarnwick_update_cache_meta");
    if (withRecord) {
      // The record agrees with the offer and with the size of the file, so only hashing the
      // contents can reject it.
      engine::setPreference("tarnwick_update_cache_meta", json{{"version", "1.2.0"},
                                                               {"url", "files/setup.exe"},
                                                               {"sha256", digest_},
                                                               {"path", dest().string()},
                                                               {"size", forged.size()}}
                                                              .dump());
    }
    serve({});
    auto outcome = download(service, offer());
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(sha256Of(dest()), digest_);
    // A file of full length with a wrong digest has no usable part, so it must not be continued
    // with a Range request.
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET"})) << "no Range";
    fs::remove(dest());
  }
}

TEST_F(UpdateServiceTest, ADroppedConnectionIsResumedWithARange) {
  UpdateService service(settings_);
  serve({{"mode", "drop"}, {"after", 100'000}});
  auto broken = download(service, offer());
  ASSERT_FALSE(broken.result);
  // The length of this part is where the next attempt continues. No record is written for it,
  // since a record stands for a complete file.
  EXPECT_EQ(fs::file_size(dest()), 100'000u) << "the partial file stays";
  EXPECT_FALSE(engine::preference("tarnwick_update_cache_meta"));

  // Without this wait, a repeat of the dropped request could land in the log emptied by the next
  // serve() and upset the exact list of requests below.
  quiet();
  serve({});
  auto resumed = download(service, offer());
  ASSERT_TRUE(resumed.result) << resumed.result.error();
  EXPECT_EQ(sha256Of(dest()), digest_);
  // The range starts at the size of the file on disk, 100,000.
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET bytes=100000-"}));
  ASSERT_FALSE(resumed.progress.empty());
  // Progress counts the bytes already on disk, so a resumed download does not start again from
  // zero.
  EXPECT_GT(resumed.progress.front().first, 100'000);
}

// A server that answers a ranged request with the file from its start (whether it says so
// with a 200 or with a Content-Range that starts at 0) never has its bytes appended.
TEST_F(UpdateServiceTest, ARangeTheServerDidNotHonourRestartsTheFile) {
  struct Case {
    const char* mode;
    std::vector<std::string> requests;
  };
  for (const auto& tc : {
           // In the first mode the reply to the ranged request is itself used as the whole file.
           // In the second it is given up, and a plain GET fetches the file anew.
           Case{"ignore_range", {"HEAD", "GET bytes=120000-"}},
           Case{"wrong_range", {"HEAD", "GET bytes=120000-", "GET"}},
       }) {
    SCOPED_TRACE(tc.mode);
    UpdateService service(settings_);
    fs::create_directories(dest().parent_path());
    writeFile(dest(), content_.substr(0, 120'000));
    serve({{"mode", tc.mode}});
    // With no digest to fall back on, bytes appended at the wrong place would pass as a finished
    // download. The comparison with content_ is what catches them.
    auto outcome = download(service, offer("files/setup.exe", /*withDigest=*/false));
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_TRUE(readFile(dest()) == content_);
    EXPECT_EQ(fileRequests(), tc.requests);
    // The next row has to start from its own 120,000 bytes and without a record of this download.
    fs::remove(dest());
    engine::removePreference("tarnwick_update_cache_meta");
  }
}

// Without a digest the record is all that says a file is complete: it holds only for a file of
// the recorded length; a shorter one is a part to resume.
TEST_F(UpdateServiceTest, ARecordHoldsOnlyForAFileOfItsLength) {
  UpdateService service(settings_);
  auto info = offer("files/setup.exe", /*withDigest=*/false);
  ASSERT_TRUE(download(service, info).result);
  // Cuts the file but leaves the record of 300,000 bytes in place, so the two disagree.
  writeFile(dest(), content_.substr(0, 120'000));
  serve({});
  auto outcome = download(service, info);
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  EXPECT_TRUE(readFile(dest()) == content_);
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET bytes=120000-"}));
}

TEST_F(UpdateServiceTest, WithoutAnyLengthNoProgressIsReported) {
  UpdateService service(settings_);
  // No length is announced in this mode, so there is no total to report against. The file is still
  // checked by its digest.
  serve({{"mode", "no_length"}});
  auto outcome = download(service, offer());
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  EXPECT_TRUE(readFile(dest()) == content_);
  EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(UpdateServiceTest, FailuresKeepNoRecord) {
  struct Case {
    const char* name;
    json control;
    bool withDigest;
    std::string error;  // a part of the error's text
    bool partialStays;
  };
  // What stays on disk depends on whether it can be continued. A body that ended early or stalled
  // is a correct beginning and is kept, while a file with a wrong digest or too many bytes is
  // deleted. The two length errors are tested without a digest, so they have to be found by
  // counting.
  for (const auto& tc : std::vector<Case>{
           {"a digest mismatch", {}, false, "sha256_mismatch", false},
           {"a longer body than announced",
            {{"mode", "long"}, {"extra", 5000}},
            false,
            "longer",
            false},
           {"a body that ends short",
            {{"mode", "short"}, {"after", 50'000}},
            false,
            "ended after",
            true},
           {"a stall", {{"mode", "stall"}, {"after", 70'000}}, true, "receive timeout", true},
           {"a 404", {{"mode", "status"}, {"status", 404}}, true, "404", false},
       }) {
    SCOPED_TRACE(tc.name);
    // A part left by the previous row would be resumed with a Range and change what this row
    // tests.
    fs::remove(dest());
    serve(tc.control);
    UpdateService service(settings_);
    auto info = offer("files/setup.exe", tc.withDigest);
    // Replaces the missing digest with a well-formed one that the file does not have, so the
    // transfer itself succeeds and only the check fails.
    if (std::string(tc.name) == "a digest mismatch") info.sha256 = std::string(64, 'a');
    auto outcome = download(service, info);
    ASSERT_FALSE(outcome.result);
    EXPECT_NE(outcome.result.error().find(tc.error), std::string::npos) << outcome.result.error();
    EXPECT_EQ(fs::exists(dest()), tc.partialStays);
    if (tc.partialStays) {
      EXPECT_LT(fs::file_size(dest()), content_.size());
    }
    EXPECT_FALSE(engine::preference("tarnwick_update_cache_meta"));
  }
}

TEST_F(UpdateServiceTest, RedirectsAreFollowedAndALoopFails) {
  UpdateService service(settings_);
  auto followed = download(service, offer("/redirect/setup.exe"));
  ASSERT_TRUE(followed.result) << followed.result.error();
  EXPECT_EQ(*followed.result, dest());
  EXPECT_EQ(sha256Of(dest()), digest_);

  serve({});
  auto looped = download(service, offer("/loop"));
  ASSERT_FALSE(looped.result);
  // The last part of /loop has no installer extension, so the file would have had the fallback
  // name.
  EXPECT_FALSE(fs::exists(temp_ / "tarnwick_updates" / "1.2.0_tarnwick-update.exe"));
}

TEST_F(UpdateServiceTest, DestinationNames) {
  UpdateService service(settings_);
  auto dir = service.cacheDir();
  EXPECT_EQ(dir, temp_ / "tarnwick_updates");
  struct Case {
    std::string url, name;
  };
  // The name is the last part of the path, percent-decoded, without query and fragment. If nothing
  // is left, the extension is missing or the decoded name contains a slash or backslash, the whole
  // name is replaced by the fallback: "..%2F..%2Fevil.exe" is not cut down to evil.exe.
  for (const auto& tc : std::vector<Case>{
           {"files/setup.exe", "1.2.0_setup.exe"},
           {"https://cdn.example/a/b/pkg.msi?x=1#y", "1.2.0_pkg.msi"},
           {"https://cdn.example", "1.2.0_tarnwick-update.exe"},
           {"files/", "1.2.0_tarnwick-update.exe"},
           {"files/setup", "1.2.0_tarnwick-update.exe"},
           {"files/set%20up.exe", "1.2.0_set up.exe"},
           {"files/..%2F..%2Fevil.exe", "1.2.0_tarnwick-update.exe"},
           {"files/..%5Cevil.exe", "1.2.0_tarnwick-update.exe"},
       }) {
    SCOPED_TRACE(tc.url);
    auto info = offer(tc.url);
    auto file = service.destFile(info);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, dir / tc.name);
  }
}

// An offered version becomes part of a file name; none may lead out of the cache folder.
TEST_F(UpdateServiceTest, AnUnsafeVersionIsRefused) {
  UpdateService service(settings_);
  // Separators of both kinds, the dot names, an empty version and a colon, which could name a
  // drive on Windows.
  for (const std::string latest : {"../../x", "a/b", "a\\b", "..", ".", "", "/abs", "c:x"}) {
    SCOPED_TRACE(latest);
    auto info = offer();
    info.latest = latest;
    EXPECT_FALSE(service.destFile(info));
    serve({});
    auto outcome = download(service, info);
    // The refusal comes before any request, with an error that names the cause.
    ASSERT_FALSE(outcome.result);
    EXPECT_NE(outcome.result.error().find("file name"), std::string::npos);
    EXPECT_TRUE(fileRequests().empty());
  }
  // Nothing was written anywhere in the test's folder.
  for (const auto& entry : fs::recursive_directory_iterator(temp_))
    ADD_FAILURE() << "made " << entry.path();
}

TEST_F(UpdateServiceTest, TheCacheIsPrivateAndALinkInTheFilesPlaceIsNotFollowed) {
  fs::create_directories(dest().parent_path());
  // The folder already exists and others can read it, so the service has to tighten it and cannot
  // rely on the mode it would create it with.
  fs::permissions(dest().parent_path(), fs::perms(0755));
  writeFile(temp_ / "victim", "keep me");
  // Writing through this link would overwrite victim. The download has to replace the link itself
  // with a regular file.
  fs::create_symlink(temp_ / "victim", dest());

  UpdateService service(settings_);
  auto outcome = download(service, offer());
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  EXPECT_EQ(readFile(temp_ / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dest()));
  EXPECT_TRUE(readFile(dest()) == content_);
  struct stat info {};
  ASSERT_EQ(::stat(dest().parent_path().c_str(), &info), 0);
  // The mask includes the set-id and sticky bits, so the mode has to be exactly 0700. For the file
  // below, only the bits of group and others must be clear.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dest().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u) << "the installer is the user's alone";
}

TEST_F(UpdateServiceTest, ForeignOrUnreadableRecordsCountAsNone) {
  // A record may name any file: one that is not this offer's destination is neither used nor
  // deleted, whatever its digest.
  writeFile(temp_ / "elsewhere.exe", "not the installer");
  struct Case {
    const char* name;
    std::string record;
  };
  // In the first row version, address and size all match, 17 being the length of "not the
  // installer", so only the path speaks against it. The other rows must not let a JSON exception
  // escape.
  for (const auto& tc : std::vector<Case>{
           {"another file", json{{"version", "1.2.0"},
                                 {"url", "files/setup.exe"},
                                 {"path", (temp_ / "elsewhere.exe").string()},
                                 {"size", 17}}
                                .dump()},
           {"not JSON", "{"},
           {"an array", "[1,2]"},
           {"wrong types", R"({"version": ["1.2.0"], "url": 5, "path": {}, "size": "x"})"},
       }) {
    SCOPED_TRACE(tc.name);
    // The previous row ended with a good download at this path.
    fs::remove(dest());
    engine::setPreference("tarnwick_update_cache_meta", tc.record);
    UpdateService service(settings_);
    std::optional<std::optional<fs::path>> cached;
    service.getCachedInstaller(offer(), [&](std::optional<fs::path> file) { cached = file; });
    ASSERT_TRUE(harness_.runUntil([&] { return cached.has_value(); }, 2s));
    EXPECT_FALSE(cached->has_value());
    EXPECT_EQ(readFile(temp_ / "elsewhere.exe"), "not the installer");
    serve({});
    auto outcome = download(service, offer());
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    // No Range and no cached file: the bad record had no influence on the download.
    EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET"}));
  }
}

TEST_F(UpdateServiceTest, ACancelledDownloadLeavesThePartForTheNextAttempt) {
  UpdateService service(settings_);
  serve({{"mode", "stall"}, {"after", 80'000}});
  // Has to be set before the service below is built, and 20 s is longer than the waits that
  // follow, so the transfer cannot end by itself in that time.
  settings_.downloadReceiveLimit = 20s;  // only the cancel ends it
  UpdateService patient(settings_);
  auto token = std::make_shared<CancelToken>();
  std::optional<UpdateService::Download> result;
  std::int64_t got = 0;
  patient.downloadInstaller(
      offer(), [&](std::int64_t received, std::int64_t) { got = received; },
      [&](UpdateService::Download r) { result = std::move(r); }, token);
  // The server sends 80,000 bytes and then stalls. Waiting for that count makes the size of the
  // part below exact.
  ASSERT_TRUE(harness_.runUntil([&] { return got == 80'000; }, 5s));
  token->cancel();
  EXPECT_FALSE(result) << "told later, not inside cancel()";
  ASSERT_TRUE(harness_.runUntil([&] { return result.has_value(); }, 2s));
  // The optional says that the callback came, and the expected inside it says that the download
  // failed.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "cancelled");
  EXPECT_EQ(fs::file_size(dest()), 80'000u);

  serve({});
  // A different service object resumes the part, so the file on disk is all that a resume needs.
  auto resumed = download(service, offer());
  ASSERT_TRUE(resumed.result) << resumed.result.error();
  EXPECT_EQ(sha256Of(dest()), digest_);
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET bytes=80000-"}));
}

// The dialog's download of the offer a prefetch is fetching waits for it, then takes its file.
TEST_F(UpdateServiceTest, ADownloadJoinsThePendingPrefetch) {
  UpdateService service(settings_);
  std::optional<std::optional<fs::path>> prefetched, joined;
  // Two prefetches and one download of the same offer share a single transfer, which the one HEAD
  // and one GET at the end show.
  service.prefetch(offer(), [&](std::optional<fs::path> file) { prefetched = file; });
  service.prefetch(offer(), [&](std::optional<fs::path> file) { joined = file; });
  auto outcome = download(service, offer());
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  ASSERT_TRUE(harness_.runUntil([&] { return prefetched && joined; }, 5s));
  EXPECT_EQ(*prefetched, dest());
  EXPECT_EQ(*joined, dest());
  // The pair for a cached file: the download waited and then took the finished file, without
  // passing on the prefetch's byte counts.
  EXPECT_EQ(outcome.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));
  EXPECT_EQ(sha256Of(dest()), digest_);
  EXPECT_EQ(fileRequests(), (std::vector<std::string>{"HEAD", "GET"}));
}

TEST_F(UpdateServiceTest, PrefetchOfNothingAndASupersededPrefetch) {
  UpdateService service(settings_);
  std::optional<std::optional<fs::path>> nothing;
  // Without an address there is nothing to fetch. The callback still comes, with no file, so a
  // caller waiting for it does not hang.
  service.prefetch(offer(""), [&](std::optional<fs::path> file) { nothing = file; });
  ASSERT_TRUE(harness_.runUntil([&] { return nothing.has_value(); }, 2s));
  EXPECT_FALSE(nothing->has_value());
  // Gives a request that should not exist time to reach the log.
  harness_.runFor(100ms);
  EXPECT_TRUE(requests().empty());

  // The first offer stalls; a newer one cancels it and is fetched.
  serve({{"mode", "stall"}, {"after", 1000}});
  settings_.downloadReceiveLimit = 20s;
  UpdateService patient(settings_);
  std::optional<std::optional<fs::path>> old, fresh;
  patient.prefetch(offer("files/old.exe"), [&](std::optional<fs::path> file) { old = file; });
  // Once the file exists the first transfer is under way, and the server can be switched for the
  // second without affecting how the first began.
  ASSERT_TRUE(harness_.runUntil(
      [&] { return fs::exists(temp_ / "tarnwick_updates" / "1.2.0_old.exe"); }, 5s));
  serve({});
  auto newer = offer();
  // Both offers have version 1.2.0 and differ only in their address, and that is enough for the
  // second to replace the first.
  patient.prefetch(newer, [&](std::optional<fs::path> file) { fresh = file; });
  // The old transfer has a limit of 20 s, so an answer within 5 s can only come from being
  // cancelled. Its caller is told, with no file.
  ASSERT_TRUE(harness_.runUntil([&] { return old && fresh; }, 5s));
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(*fresh, dest());
}

TEST_F(UpdateServiceTest, ACancelWhileWaitingForThePrefetchEndsAtOnce) {
  serve({{"mode", "stall"}, {"after", 1000}});
  settings_.downloadReceiveLimit = 20s;
  UpdateService service(settings_);
  // This prefetch stalls after 1,000 bytes and keeps the offer busy, so the download below can
  // only wait. Both the callback here and the progress function below may be left out.
  service.prefetch(offer());
  auto token = std::make_shared<CancelToken>();
  std::optional<UpdateService::Download> result;
  service.downloadInstaller(
      offer(), {}, [&](UpdateService::Download r) { result = std::move(r); }, token);
  harness_.runFor(300ms);
  EXPECT_FALSE(result) << "it waits while the prefetch writes the file";
  token->cancel();
  // The answer comes from the download's own token and does not wait for the stalled prefetch,
  // which could take up to 20 s.
  ASSERT_TRUE(harness_.runUntil([&] { return result.has_value(); }, 2s));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "cancelled");
}

TEST_F(UpdateServiceTest, NoCallbackAfterTheServiceIsGone) {
  serve({{"mode", "stall"}, {"after", 1000}});
  // Lives outside the inner block because a callback that came too late would still write to it.
  int calls = 0;
  {
    UpdateService service(settings_);
    service.downloadInstaller(
        offer(), [&](std::int64_t, std::int64_t) { ++calls; },
        [&](UpdateService::Download) { ++calls; });
    service.checkForUpdate([&](std::optional<AppUpdateInfo>) { ++calls; });
    service.shouldPrompt(offer(), [&](bool) { ++calls; });
    harness_.runFor(200ms);
    // From here to the closing brace the loop does not run, so what is counted afterwards came
    // after the service was destroyed.
    calls = 0;  // the download's progress and the answers so far came while it lived
  }
  harness_.runFor(1500ms);  // past the receive limit of the stalled transfer
  EXPECT_EQ(calls, 0);
}

// ---- Install ----

class InstallTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    // Has to come first, since it creates temp_ and fills the settings that are changed below.
    UpdateServiceTest::SetUp();
    runtime_ = temp_ / "runtime";
    fs::create_directories(runtime_ / "vendor");
    writeFile(runtime_ / "vendor" / "build.txt", "old build");
    // A preference that names an existing folder decides the runtime folder, so the moves happen
    // here and not in the repository's deployment folder.
    engine::setPreference(launcher::Paths::kRuntimePreference, runtime_.string());
    settings_.installDelay = 300ms;
    settings_.exit = [this] { ++exits_; };
    settings_.startDetached = [this](const engine::ProcessOptions& options) {
      started_.push_back(options);
      // The folder is still in place when the installer starts.
      movedBeforeStart_ = !fs::exists(runtime_ / "vendor");
      return startResult_;
    };
  }
  // The folder it names goes away with the suite, and later tests must not be pointed at it.
  void TearDown() override { engine::removePreference(launcher::Paths::kRuntimePreference); }

  fs::path runtime_;
  int exits_ = 0;
  bool movedBeforeStart_ = false;
  std::vector<engine::ProcessOptions> started_;
  // Holds success unless a test assigns an error.
  std::expected<void, std::string> startResult_;
};

TEST_F(InstallTest, StartsTheInstallerMovesVendorAsideAndExitsAfterTheDelay) {
  const std::vector<std::string> silent = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                           "/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS"};
  const std::string opener = engine::platformName() == "windows" ? "cmd" : "xdg-open";
  struct Case {
    std::string file, program;
    std::vector<std::string> arguments;
  };
  // An .exe, in either letter case, is run directly with the silent switches. An .msi is handed to
  // the platform's opener with no switches.
  for (const auto& tc : std::vector<Case>{
           {"1.2.0_setup.exe", "", silent},
           {"1.2.0_SETUP.EXE", "", silent},
           {"1.2.0_pkg.msi", opener, {}},
       }) {
    SCOPED_TRACE(tc.file);
    fs::remove_all(runtime_);
    fs::create_directories(runtime_ / "vendor");
    writeFile(runtime_ / "vendor" / "build.txt", "old build");
    // A backup from an earlier update. It has to be replaced and not merged, or files of two
    // builds would be mixed.
    fs::create_directories(runtime_ / "vendor_backup" / "older");
    started_.clear();
    exits_ = 0;
    auto installer = temp_ / tc.file;
    UpdateService service(settings_);
    bool failed = false;
    auto start = std::chrono::steady_clock::now();
    service.installAndRestart(installer, [&](std::string) { failed = true; });
    // Checked without running the loop: the installer is started, and vendor moved, inside the
    // call. Only the exit waits for the delay.
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_FALSE(movedBeforeStart_);
    std::string program = tc.program.empty() ? installer.string() : tc.program;
    auto arguments = tc.arguments;
    if (!tc.program.empty()) {
      arguments = tc.program == "cmd"
                      ? std::vector<std::string>{"/c", "start", "", installer.string()}
                      : std::vector<std::string>{installer.string()};
    }
    EXPECT_EQ(started_[0].program, program);
    EXPECT_EQ(started_[0].arguments, arguments);
    EXPECT_FALSE(fs::exists(runtime_ / "vendor"));
    EXPECT_EQ(readFile(runtime_ / "vendor_backup" / "build.txt"), "old build");
    EXPECT_FALSE(fs::exists(runtime_ / "vendor_backup" / "older"));
    ASSERT_TRUE(harness_.runUntil([&] { return exits_ > 0; }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Time for a second exit to show, if one had been scheduled.
    harness_.runFor(100ms);
    EXPECT_EQ(exits_, 1);
    EXPECT_FALSE(failed);
  }
}

TEST_F(InstallTest, WithoutVendorTheBackupStays) {
  // With no vendor folder there is nothing to put in the backup's place, and deleting it would
  // lose the only copy.
  fs::remove_all(runtime_ / "vendor");
  fs::create_directories(runtime_ / "vendor_backup");
  writeFile(runtime_ / "vendor_backup" / "build.txt", "kept");
  UpdateService service(settings_);
  service.installAndRestart(temp_ / "setup.exe", [](std::string) {});
  ASSERT_TRUE(harness_.runUntil([&] { return exits_ > 0; }, 3s));
  EXPECT_EQ(readFile(runtime_ / "vendor_backup" / "build.txt"), "kept");
}

TEST_F(InstallTest, AFailedStartMovesNothingAndDoesNotExit) {
  // The installer is started before anything is moved, so a failed start leaves the old build in
  // place and the launcher running.
  startResult_ = std::unexpected(std::string("no such program"));
  UpdateService service(settings_);
  std::optional<std::string> error;
  service.installAndRestart(temp_ / "setup.exe", [&](std::string e) { error = e; });
  ASSERT_TRUE(harness_.runUntil([&] { return error.has_value(); }, 2s));
  EXPECT_EQ(*error, "no such program");
  EXPECT_EQ(readFile(runtime_ / "vendor" / "build.txt"), "old build");
  // Longer than the 300 ms delay, so an exit that had been scheduled anyway would be counted.
  harness_.runFor(500ms);
  EXPECT_EQ(exits_, 0);
}

// The real engine start of a program that is not there reports the error.
TEST_F(InstallTest, TheDefaultStartReportsAMissingInstaller) {
  // A null function selects the engine's own start. exit stays replaced, so the test program would
  // survive even if the start were taken for a success.
  settings_.startDetached = nullptr;
  UpdateService service(settings_);
  std::optional<std::string> error;
  service.installAndRestart(temp_ / "missing.exe", [&](std::string e) { error = e; });
  ASSERT_TRUE(harness_.runUntil([&] { return error.has_value(); }, 2s));
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(fs::exists(runtime_ / "vendor"));
}

}  // namespace

// Downloads one installer through the update service, as the update dialog does, and prints
// the rate and the process's memory: resident size before, and the peak while it ran.
//   update_download_bench URL TEMP_DIR [SHA256]
// The cache folder is made inside TEMP_DIR, which the caller empties between runs.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine/harness.h"
#include "launcher/services/update_service.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL TEMP_DIR [SHA256]\n", argv[0]);
    return 2;
  }
  engine::testing::Harness harness;
  launcher::UpdateService::Settings settings;
  settings.tempDir = argv[2];
  launcher::UpdateService service(settings);
  launcher::AppUpdateInfo info;
  info.updateAvailable = true;
  info.latest = "9.9.9";
  info.url = argv[1];
  if (argc > 3) info.sha256 = argv[3];

  long before = statusKB("VmRSS");
  std::int64_t bytes = 0;
  std::chrono::steady_clock::time_point lastByte;
  long peakAtLastByte = 0;
  std::optional<launcher::UpdateService::Download> result;
  auto start = std::chrono::steady_clock::now();
  service.downloadInstaller(
      info,
      [&](std::int64_t received, std::int64_t total) {
        bytes = received;
        lastByte = std::chrono::steady_clock::now();
        if (received == total) peakAtLastByte = statusKB("VmHWM");
      },
      [&](launcher::UpdateService::Download r) { result = std::move(r); });
  if (!harness.runUntil([&] { return result.has_value(); }, std::chrono::minutes(10))) {
    std::fprintf(stderr, "no end within 10 minutes\n");
    return 1;
  }
  auto end = std::chrono::steady_clock::now();
  if (!*result) {
    std::fprintf(stderr, "download failed: %s\n", result->error().c_str());
    return 1;
  }
  auto seconds = [&](auto until) { return std::chrono::duration<double>(until - start).count(); };
  double mb = double(bytes) / 1e6;
  std::printf(
      "%.1f MB  to last byte %.2f s (%.1f MB/s)  verified %.2f s  RSS before %ld kB, peak at "
      "the last byte %ld kB, at the end %ld kB\n",
      mb, seconds(lastByte), mb / seconds(lastByte), seconds(end), before, peakAtLastByte,
      statusKB("VmHWM"));
  return 0;
}

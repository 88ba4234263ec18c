/*
 * Works out where the launcher's runtime folder and data lie. runtimeDir() tries a stored
 * preference, then a folder beside the program, then a search up through the parent folders;
 * dataDir() builds on it when ProgramData is unset or empty.
 */
#include "launcher/core/paths.h"

#include <system_error>

#include "engine/engine.h"

namespace launcher {

namespace fs = std::filesystem;

std::string Paths::scriptName() {
  return engine::platformName() == "windows" ? "native.ps1" : "native.sh";
}

fs::path Paths::appDir() {
  std::error_code ec;
  auto program = fs::weakly_canonical(engine::programPath(), ec);
  // On an error weakly_canonical() returns an empty path, so the raw one is used.
  if (ec) program = engine::programPath();
  return program.parent_path();
}

bool Paths::looksLikeRuntime(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / scriptName(), ec);
}

std::optional<fs::path> Paths::findRuntimeNearProject(const fs::path& start) {
  auto dir = start;
  for (int i = 0; i < kSearchDepth; ++i) {
    if (fs::exists(dir / kProjectManifest)) {
      // From /w/a/b this gives /w/deploy/quenmark.
      auto candidate = (dir / ".." / ".." / "deploy" / "quenmark").lexically_normal();
      if (looksLikeRuntime(candidate)) return candidate;
    }
    auto parent = dir.parent_path();
    // A root is its own parent, so the climb can end before kSearchDepth.
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

fs::path Paths::runtimeDir() {
  std::error_code ec;
  if (auto chosen = engine::preference(kRuntimePreference); chosen && !chosen->empty()) {
    fs::path dir = engine::pathFromUtf8(*chosen);
    // A chosen folder only has to exist; it is not tested for the script.
    if (fs::is_directory(dir, ec)) return dir;
  }
  auto app = appDir();
  auto beside = app / "runtime";
  if (looksLikeRuntime(beside)) return beside;
  if (auto near = findRuntimeNearProject(app)) return *near;
  return beside;
}

fs::path Paths::dataDir() {
  if (auto shared = engine::environment("ProgramData"); shared && !shared->empty()) {
    return engine::pathFromUtf8(*shared) / "Tarnwick" / "data";
  }
  return runtimeDir() / "data";
}

}  // namespace launcher

// Where the launcher's program, the deployment folder (the runtime folder, holding the
// deployment script) and the service's data folder are. Nothing is kept: every call reads the
// preference, the environment and the file system afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

class Paths {
 public:
  // The preference that names a runtime folder over the search.
  static constexpr const char* kRuntimePreference = "tarnwick_runtime_dir";
  // The file that marks a build tree of the launcher's source project: the project's root
  // (and its deployment folder) lies two levels above it.
  static constexpr const char* kProjectManifest = "CMakeCache.txt";
  static constexpr int kSearchDepth = 10;

  // The deployment script's file name: "native.ps1" on Windows, "native.sh" on Linux.
  static std::string scriptName();
  // The folder of the running program.
  static std::filesystem::path appDir();
  // The runtime folder, first match wins: the preference when it names an existing folder;
  // "runtime" in the program folder when it holds the script; one found near the source
  // project; else "runtime" in the program folder all the same.
  static std::filesystem::path runtimeDir();
  // "ProgramData"/Tarnwick/data when that variable is set and not empty, else the runtime
  // folder's "data".
  static std::filesystem::path dataDir();

  // The search's steps, open for tests. A runtime folder is one that holds the script.
  static bool looksLikeRuntime(const std::filesystem::path& dir);
  // From start up to kSearchDepth folders: in a folder holding the manifest, the candidate
  // ../../deploy/quenmark when it holds the script.
  static std::optional<std::filesystem::path> findRuntimeNearProject(
      const std::filesystem::path& start);
};

}  // namespace launcher

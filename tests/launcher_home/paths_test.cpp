// Where the launcher looks for its deployment folder and its data folder, over real folders.
#include "launcher/core/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine/harness.h"

namespace {

namespace fs = std::filesystem;
using launcher::Paths;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("paths-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    engine::removePreference(Paths::kRuntimePreference);
    fs::remove_all(base_);
  }
  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  engine::testing::Harness harness_;
  fs::path base_;
};

TEST_F(PathsTest, SourceTreeSearch) {
  // A build tree two levels below a project whose deployment folder holds the script.
  touch(base_ / "project" / "build" / "dev" / Paths::kProjectManifest);
  touch(base_ / "project" / "deploy" / "quenmark" / Paths::scriptName());
  auto expected = (base_ / "project" / "deploy" / "quenmark").lexically_normal();
  struct Case {
    const char* name;
    fs::path start;
    bool found;
  };
  auto deep = base_ / "project" / "build" / "dev";
  for (int i = 0; i < 8; ++i) deep /= "d";  // the manifest's folder is the 9th looked at
  auto deeper = deep / "d" / "d";           // the 11th: past the 10 folders looked at
  const Case cases[] = {
      {"the build folder itself", base_ / "project" / "build" / "dev", true},
      {"its program folder", base_ / "project" / "build" / "dev" / "bin", true},
      {"nine folders down", deep, true},
      {"eleven folders down", deeper, false},
      {"outside the project", base_, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::create_directories(tc.start);
    auto found = Paths::findRuntimeNearProject(tc.start);
    EXPECT_EQ(found.has_value(), tc.found);
    if (found && tc.found) {
      EXPECT_EQ(*found, expected);
    }
  }
  // A manifest whose candidate holds no script is passed over.
  fs::remove(base_ / "project" / "deploy" / "quenmark" / Paths::scriptName());
  EXPECT_FALSE(Paths::findRuntimeNearProject(base_ / "project" / "build" / "dev"));
}

TEST_F(PathsTest, RuntimeAndDataFolders) {
  // This program runs from the build tree: without a preference, the search finds the
  // repository's deployment folder.
  engine::removePreference(Paths::kRuntimePreference);
  auto fromTree = Paths::runtimeDir();
  EXPECT_TRUE(Paths::looksLikeRuntime(fromTree)) << fromTree;
  EXPECT_EQ(fromTree.filename(), "quenmark");

  // A preference naming an existing folder wins, script or not; one naming a missing folder
  // is passed over.
  engine::setPreference(Paths::kRuntimePreference, base_.string());
  EXPECT_EQ(Paths::runtimeDir(), base_);
  engine::setPreference(Paths::kRuntimePreference, (base_ / "missing").string());
  EXPECT_EQ(Paths::runtimeDir(), fromTree);
  engine::setPreference(Paths::kRuntimePreference, "");
  EXPECT_EQ(Paths::runtimeDir(), fromTree);

  // The data folder: under ProgramData when it is set and not empty, else in the runtime.
  engine::setPreference(Paths::kRuntimePreference, base_.string());
  ::setenv("ProgramData", "/srv/shared", 1);
  EXPECT_EQ(Paths::dataDir(), fs::path("/srv/shared/Tarnwick/data"));
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(Paths::dataDir(), base_ / "data");
  ::unsetenv("ProgramData");
  EXPECT_EQ(Paths::dataDir(), base_ / "data");
}

}  // namespace

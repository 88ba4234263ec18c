// The quenmark program run as a process from a folder of its own, with a logic library in the
// data folder beside it (or without one).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs the program from another working folder, so that only its own location can lead it
// to its libraries and its data folder.
Outcome run(const fs::path& folder, const std::string& arguments) {
  const fs::path err = folder.parent_path() / (folder.filename().string() + ".err");
  const std::string command = "cd / && timeout 60 '" + (folder / "quenmark").string() + "' " +
                              arguments + " 2>'" + err.string() + "'";
  Outcome result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  result.err = text.str();
  return result;
}

class HostTest : public ::testing::Test {
 protected:
  fs::path root =
      fs::temp_directory_path() / ("quenmark-host-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());

  // The program and its libraries copied into a fresh folder; logic goes to data/app.so.
  fs::path install(const std::string& name, const fs::path& logic) {
    const fs::path folder = root / name;
    fs::create_directories(folder / "data");
    for (const auto& entry : fs::directory_iterator(QUENMARK_DIR)) {
      const auto file = entry.path().filename().string();
      if (file == "quenmark" || (file.starts_with("lib") && file.ends_with(".so")))
        fs::copy_file(entry.path(), folder / file);
    }
    if (!logic.empty()) fs::copy_file(logic, folder / "data" / "app.so");
    return folder;
  }
  void TearDown() override { fs::remove_all(root); }
};

// The logic runs with the host's arguments and its plug-ins, and the program ends with 0 once
// the window is destroyed. The window shows with the logic's first frame: a logic that draws
// nothing (a second launcher on its way out) never shows an empty one.
TEST_F(HostTest, RunsTheLogicUntilItDestroysTheWindow) {
  struct Case {
    const char* folder;
    const char* arguments;
    const char* out;
  } cases[] = {
      {"a", "first 'two words'",
       "arguments|first|two words\n"
       "screens ok\n"
       "url error bad-arguments\n"
       "title null\n"
       "visible\n"
       "destroy null\n"
       "shutdown\n"},
      {"blank", "no-surface",
       "arguments|no-surface\n"
       "visible false\n"
       "destroy null\n"
       "shutdown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome r = run(install(c.folder, TEST_APP), c.arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
  }
}

TEST_F(HostTest, StillRunsAfterItsFolderMoved) {
  const auto folder = install("before", TEST_APP);
  ASSERT_EQ(run(folder, "").exitCode, 0);
  const auto moved = root / "elsewhere" / "after";
  fs::create_directories(moved.parent_path());
  fs::rename(folder, moved);
  const Outcome r = run(moved, "");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("visible\n"), std::string::npos) << r.out << r.err;
}

TEST_F(HostTest, EndsWithOneWithoutAUsableLogicLibrary) {
  struct Case {
    const char* what;
    fs::path logic;
  } cases[] = {
      {"no app.so", {}},
      {"app.so without an entry point", fs::path(QUENMARK_DIR) / "liburl_launcher_plugin.so"},
  };
  for (const auto& c : cases) {
    const auto folder = install(c.what[0] == 'n' ? "none" : "noentry", c.logic);
    const Outcome r = run(folder, "");
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

}  // namespace

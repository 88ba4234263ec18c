// Private folders, files written without following links, and programs started detached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/engine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(FilesTest, PrivateFolders) {
  QTemporaryDir temp;
  const fs::path root = temp.path().toStdString();
  // Made with its missing parents, for the user only.
  auto nested = root / "a" / "b" / "updates";
  ASSERT_TRUE(engine::makePrivateDirectory(nested));
  EXPECT_EQ(mode(nested), 0700u);
  // One that exists open to everyone is closed, and its files stay.
  auto open = root / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  std::ofstream(open / "kept") << "x";
  ASSERT_TRUE(engine::makePrivateDirectory(open));
  EXPECT_EQ(mode(open), 0700u);
  EXPECT_EQ(read(open / "kept"), "x");

  // Links and files in the folder's place are refused, and the link's target is untouched.
  auto elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::create_directory_symlink(elsewhere, root / "link");
  std::ofstream(root / "file") << "x";
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    auto made = engine::makePrivateDirectory(root / name);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find((root / name).string()), std::string::npos) << made.error();
  }
  EXPECT_EQ(mode(elsewhere), 0755u);

  // Someone else's folder (only root can make one here).
  if (::geteuid() == 0) {
    auto foreign = root / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto made = engine::makePrivateDirectory(foreign);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("another user"), std::string::npos) << made.error();
  }
}

TEST(FilesTest, OutputFilesTruncateOrAppendAndNeverFollowALink) {
  QTemporaryDir temp;
  const fs::path root = temp.path().toStdString();
  auto file = root / "download.part";
  {
    auto out = engine::openOutputFile(file, false);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*out)->write("hello "));
    ASSERT_TRUE((*out)->write(std::string(100000, 'x')));
    ASSERT_TRUE((*out)->close());
    EXPECT_FALSE((*out)->write("late")) << "a closed file took a write";
  }
  EXPECT_EQ(fs::file_size(file), 100006u);
  EXPECT_EQ(mode(file), 0600u);
  {
    auto out = engine::openOutputFile(file, true);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*out)->write("!"));
    // Seen by a reader before the file is closed.
    EXPECT_EQ(fs::file_size(file), 100007u);
  }
  EXPECT_EQ(read(file).substr(0, 6), "hello ");
  EXPECT_EQ(read(file).back(), '!');
  {
    auto out = engine::openOutputFile(file, false);
    ASSERT_TRUE(out) << out.error();
  }
  EXPECT_EQ(fs::file_size(file), 0u);

  // A link planted in the file's place: refused, whichever way, and its target unchanged.
  auto target = root / "target";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, root / "planted");
  auto dangling = root / "dangling";
  fs::create_symlink(root / "nothing-here", dangling);
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    auto out = engine::openOutputFile(root / "planted", append);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("symbolic link"), std::string::npos) << out.error();
    EXPECT_FALSE(engine::openOutputFile(dangling, append));
  }
  EXPECT_EQ(read(target), "precious");
  EXPECT_FALSE(fs::exists(root / "nothing-here"));

  // A pipe in the file's place is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(engine::openOutputFile(root / "fifo", true));
  // A folder that does not exist.
  EXPECT_FALSE(engine::openOutputFile(root / "no" / "such", false));
}

TEST(FilesTest, DetachedProgramsRunOnTheirOwn) {
  QTemporaryDir temp;
  const fs::path root = temp.path().toStdString();
  auto marker = root / "marker";
  // The program runs after the call returned, with its arguments and in its working folder.
  ASSERT_TRUE(engine::startDetached(
      {"/bin/sh", {"-c", "sleep 0.2; pwd > marker; echo \"$0\" >> marker", "a b"}, root}));
  EXPECT_FALSE(fs::exists(marker)) << "the call waited for the program";
  for (int i = 0;
       i < 100 && read(marker).find('\n', read(marker).find('\n') + 1) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(marker), fs::canonical(root).string() + "\na b\n");

  struct Case {
    const char* what;
    engine::ProcessOptions options;
  } cases[] = {
      {"no such program", {"quenmark-no-such-program", {}, {}}},
      {"no such file", {(root / "missing").string(), {}, {}}},
      {"no such working folder", {"/bin/true", {}, root / "missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = engine::startDetached(c.options);
    EXPECT_FALSE(started);
  }
}

}  // namespace

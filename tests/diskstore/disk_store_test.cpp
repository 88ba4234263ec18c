#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/random.h"
#include "blob/blob.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder with the store's root inside it, so that a key escaping the root by one
// level would land in the test's own folder, where the test can see it.
class DiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_ = fs::temp_directory_path() / ("diskstore-" + base::randomHex(6));
    fs::create_directories(outer_);
    auto store = blob::NewDisk(outer_ / "files");
    ASSERT_TRUE(store) << store.error();
    store_ = *store;
  }
  void TearDown() override { fs::remove_all(outer_); }

  std::expected<void, std::string> put(const std::string& key, const std::string& bytes) {
    std::istringstream in(bytes);
    return store_->Put(key, in, static_cast<std::int64_t>(bytes.size()), "text/plain");
  }
  std::expected<std::string, std::string> read(const std::string& key) {
    auto object = store_->Open(key);
    if (!object) return std::unexpected(object.error());
    std::ostringstream out;
    if (auto r = object->writeTo(out); !r) return std::unexpected(r.error());
    return out.str();
  }
  // Every file under the test's folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outer_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), outer_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path outer_;
  std::shared_ptr<blob::Store> store_;
};

TEST_F(DiskStoreTest, KeysBecomeFoldersAndBlobsReadBackWithTheirTypeByName) {
  ASSERT_TRUE(put("specimen/7/123-Photo.JPG", "jpeg bytes"));
  EXPECT_EQ(files(), std::vector<std::string>{"files/specimen/7/123-Photo.JPG"});
  auto object = store_->Open("specimen/7/123-Photo.JPG");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->contentType, "image/jpeg");  // by the name, whatever was declared
  EXPECT_EQ(object->size, 10);
  EXPECT_EQ(read("specimen/7/123-Photo.JPG").value_or("?"), "jpeg bytes");

  // A second Put replaces the blob whole.
  ASSERT_TRUE(put("specimen/7/123-Photo.JPG", "new"));
  EXPECT_EQ(read("specimen/7/123-Photo.JPG").value_or("?"), "new");

  ASSERT_TRUE(store_->Remove("specimen/7/123-Photo.JPG"));
  EXPECT_FALSE(store_->Open("specimen/7/123-Photo.JPG"));
  EXPECT_TRUE(store_->Remove("specimen/7/123-Photo.JPG")) << "a missing blob is removed already";
}

TEST_F(DiskStoreTest, KeysThatLeaveTheFolderAreRefusedAndWriteNothing) {
  struct Case {
    std::string key;
    bool stored;  // stays inside the root
  };
  const Case cases[] = {
      {"../1/1-a.txt", false},
      {"../../1/1-a.txt", false},
      {"..", false},
      {"a/../../escape.txt", false},
      {std::string("a/1/1-a\0b.txt", 13), false},  // the system would cut the name at the NUL
      {"", false},
      {"a/../inside.txt", true},  // stays inside: allowed
      {"/abs/1/1-a.txt", true},   // an absolute key is taken below the root
      {"./dot/1/1-a.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto before = files();
    auto r = put(c.key, "x");
    EXPECT_EQ(r.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_EQ(files(), before) << "nothing written";
      EXPECT_FALSE(store_->Open(c.key));
      EXPECT_FALSE(store_->Remove(c.key));
    } else {
      EXPECT_EQ(read(c.key).value_or("?"), "x");
    }
  }
  for (const auto& f : files()) EXPECT_TRUE(f.starts_with("files/")) << f;
}

TEST_F(DiskStoreTest, AFailedCopyKeepsTheOldBlobAndLeavesNoPartialFile) {
  ASSERT_TRUE(put("k/1/1-a.bin", "old"));
  // A stream that fails part-way, as an upload cut short would.
  struct Failing : std::streambuf {
    int left = 3;
    int underflow() override {
      if (left-- > 0) {
        static char c = 'y';
        setg(&c, &c, &c + 1);
        return c;
      }
      throw std::ios_base::failure("cut");
    }
  } buf;
  std::istream in(&buf);
  auto r = store_->Put("k/1/1-a.bin", in, 100, "");
  EXPECT_FALSE(r);
  EXPECT_EQ(read("k/1/1-a.bin").value_or("?"), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"files/k/1/1-a.bin"});
}

TEST_F(DiskStoreTest, AWriterThatGoesAwayEndsTheCopyWithAnError) {
  ASSERT_TRUE(put("k/1/1-big.bin", std::string(1 << 20, 'z')));
  auto object = store_->Open("k/1/1-big.bin");
  ASSERT_TRUE(object);
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(object->writeTo(out));
}

TEST(DiskStore, TheRootIsMadeWithItsParentsAndAFileInItsWayIsAnError) {
  auto base = fs::temp_directory_path() / ("diskroot-" + base::randomHex(6));
  auto store = blob::NewDisk(base / "a" / "b" / "files");
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "files"));
  EXPECT_EQ(fs::status(base / "a" / "b" / "files").permissions() & fs::perms::all, fs::perms(0755));
  std::ofstream(base / "plain") << "x";
  EXPECT_FALSE(blob::NewDisk(base / "plain"));
  EXPECT_FALSE(blob::NewDisk(base / "plain" / "files"));
  fs::remove_all(base);
}

// Bytes that show where a write went wrong: byte i of a blob is not byte j for small i != j.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return out;
}

TEST_F(DiskStoreTest, CreateRoundTripsBlobsInWritesOfAnySize) {
  struct Case {
    std::size_t size, chunk;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {1000, 7},
      {64 * 1024, 64 * 1024},
      {(1 << 20) + 3, 100003},
      {3 << 20, 3 << 20},
  };
  for (const auto& c : cases) {
    auto key = "c/" + std::to_string(c.size) + "-" + std::to_string(c.chunk) + ".bin";
    SCOPED_TRACE(key);
    auto data = pattern(c.size);
    auto writer = store_->Create(key, "application/octet-stream", -1);
    ASSERT_TRUE(writer) << writer.error();
    for (std::size_t at = 0; at < c.size; at += c.chunk) {
      ASSERT_TRUE((*writer)->write(std::string_view(data).substr(at, c.chunk)));
    }
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_FALSE((*writer)->write("more")) << "no write after commit";
    EXPECT_FALSE((*writer)->commit()) << "one commit";
    writer->reset();
    EXPECT_EQ(read(key).value_or("?"), data);
    EXPECT_EQ(store_->Open(key)->size, static_cast<std::int64_t>(c.size));
  }
  EXPECT_EQ(files().size(), std::size(cases)) << "no temporary file left";
}

// The bytes sit in a temporary file in the key's folder until commit; a writer dropped before
// it leaves the old blob (or none) and no file behind.
TEST_F(DiskStoreTest, AnUncommittedWriterLeavesTheKeyAsItWas) {
  ASSERT_TRUE(put("k/1/old.txt", "old"));
  for (const std::string key : {"k/1/old.txt", "k/2/new.txt"}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
      SCOPED_TRACE(key + " " + std::to_string(size));
      auto writer = store_->Create(key, "text/plain", -1);
      ASSERT_TRUE(writer) << writer.error();
      ASSERT_TRUE((*writer)->write(pattern(size)));
      EXPECT_EQ(read("k/1/old.txt").value_or("?"), "old");
      EXPECT_FALSE(store_->Open("k/2/new.txt"));
      auto now = files();
      auto dir = "files/" + fs::path(key).parent_path().string() + "/.put-";
      EXPECT_EQ(std::count_if(now.begin(), now.end(),
                              [&](const std::string& f) { return f.starts_with(dir); }),
                1)
          << "one temporary file, next to the key";
      writer->reset();
      EXPECT_EQ(files(), (std::vector<std::string>{"files/k/1/old.txt"}));
    }
  }
  // Committed, the new bytes replace the old whole.
  auto writer = store_->Create("k/1/old.txt", "text/plain", -1);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("new"));
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(read("k/1/old.txt").value_or("?"), "new");
  EXPECT_EQ(files(), (std::vector<std::string>{"files/k/1/old.txt"}));
}

TEST_F(DiskStoreTest, CreateRefusesKeysThatLeaveTheFolder) {
  const std::string keys[] = {"../1/a.txt", "..", "a/../../escape.txt", std::string("a\0b", 3), ""};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store_->Create(key, "text/plain", -1));
  }
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// A file size limit makes write(2) fail part-way (EFBIG), as a full disk would.
TEST_F(DiskStoreTest, AFailedWriteEndsTheWriterAndLeavesNothing) {
  ASSERT_TRUE(put("k/big.bin", "old"));
  auto writer = store_->Create("k/big.bin", "application/octet-stream", -1);
  ASSERT_TRUE(writer);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto written = (*writer)->write(pattern(100 * 1024));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
  EXPECT_FALSE((*writer)->write("x"));
  EXPECT_FALSE((*writer)->commit());
  writer->reset();
  EXPECT_EQ(read("k/big.bin").value_or("?"), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"files/k/big.bin"});
}

// The rename at commit fails when a folder took the key's place: the error is reported and the
// temporary file goes with the writer.
TEST_F(DiskStoreTest, AFailedCommitIsReportedAndLeavesNoTemporaryFile) {
  auto writer = store_->Create("k/taken", "text/plain", -1);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("bytes"));
  fs::create_directories(outer_ / "files/k/taken/inside");
  std::ofstream(outer_ / "files/k/taken/inside/f") << "x";
  auto committed = (*writer)->commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().find("rename"), std::string::npos) << committed.error();
  writer->reset();
  EXPECT_EQ(files(), std::vector<std::string>{"files/k/taken/inside/f"});
}

}  // namespace

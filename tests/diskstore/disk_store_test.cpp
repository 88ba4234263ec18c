#include <gtest/gtest.h>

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

}  // namespace

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/fd.h"
#include "base/random.h"
#include "blob/blob.h"

namespace blob {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;

class DiskStore final : public Store {
 public:
  explicit DiskStore(fs::path root) : root_(std::move(root)) {}

  std::expected<void, std::string> Put(const std::string& key, std::istream& data, std::int64_t,
                                       const std::string&) override {
    auto path = pathOf(key);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("create " + path->parent_path().string() + ": " + ec.message());
    // The bytes go to a file of their own first and replace the blob only when complete, so a
    // reader never sees half a file and a failed copy leaves the old blob as it was.
    auto temp = path->parent_path() / (".put-" + base::randomHex(8));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("create " + temp.string() + ": " + std::strerror(errno));
    std::expected<void, std::string> copied;
    if (auto n = base::copyToFd(data, fd); !n) copied = std::unexpected(n.error());
    if (::close(fd) != 0 && copied) {
      copied = std::unexpected(std::string("close: ") + std::strerror(errno));
    }
    if (copied) {
      fs::rename(temp, *path, ec);
      if (ec) copied = std::unexpected("rename to " + path->string() + ": " + ec.message());
    }
    if (!copied) fs::remove(temp, ec);
    return copied;
  }

  std::expected<std::unique_ptr<Writer>, std::string> Create(const std::string&,
                                                              const std::string&) override {
    return std::unexpected("streamed writes are not supported yet");
  }

  std::expected<Object, std::string> Open(const std::string& key) override {
    auto path = pathOf(key);
    if (!path) return std::unexpected(path.error());
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    if (!file->is_open()) return std::unexpected("open " + path->string() + ": no such blob");
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::unexpected(path->string() + " is no file");
    Object object;
    object.contentType = contentTypeByName(key);
    auto size = fs::file_size(*path, ec);
    if (!ec) object.size = static_cast<std::int64_t>(size);
    object.writeTo = [file](std::ostream& out) -> std::expected<void, std::string> {
      std::array<char, kChunk> buf;
      while (*file) {
        file->read(buf.data(), buf.size());
        auto n = file->gcount();
        if (n <= 0) break;
        if (!out.write(buf.data(), n)) return std::unexpected("write: the reader went away");
      }
      if (file->bad()) return std::unexpected("read failed");
      return {};
    };
    return object;
  }

  std::expected<void, std::string> Remove(const std::string& key) override {
    auto path = pathOf(key);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return std::unexpected("remove " + path->string() + ": " + ec.message());
    return {};
  }

 private:
  // The key's "/" separators become folders under the root. A key whose path would leave the
  // root ("..", or a NUL, which the system would cut the name at) is refused.
  std::expected<fs::path, std::string> pathOf(const std::string& key) const {
    if (key.empty() || key.find('\0') != std::string::npos) {
      return std::unexpected("key is not usable as a file name");
    }
    auto path = (root_ / fs::path(key).relative_path()).lexically_normal();
    auto rel = path.lexically_relative(root_);
    if (rel.empty() || rel == "." || *rel.begin() == "..") {
      return std::unexpected("key leads outside the store's folder");
    }
    return path;
  }

  const fs::path root_;  // absolute and normal
};

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> NewDisk(const fs::path& root) {
  std::error_code ec;
  auto absolute = fs::absolute(root, ec);
  if (ec) return std::unexpected(root.string() + ": " + ec.message());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  bool created = fs::create_directories(absolute, ec);
  if (ec) return std::unexpected("create " + absolute.string() + ": " + ec.message());
  if (!fs::is_directory(absolute, ec)) return std::unexpected(absolute.string() + " is no folder");
  // A folder made here is readable by all; one that exists keeps the bits it was given.
  if (created) fs::permissions(absolute, fs::perms(0755), ec);
  return std::make_shared<DiskStore>(absolute);
}

}  // namespace blob

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/random.h"
#include "blob/blob.h"

namespace blob {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;

// The bytes go to a file of their own in the key's folder first and replace the blob only at
// commit, by a rename, so a reader never sees half a file and a failed write leaves the old blob
// as it was.
class DiskWriter final : public Writer {
 public:
  DiskWriter(int fd, fs::path temp, fs::path path)
      : fd_(fd), temp_(std::move(temp)), path_(std::move(path)) {}

  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  ~DiskWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ec;
      fs::remove(temp_, ec);
    }
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (fd_ < 0) return std::unexpected("write " + path_.string() + ": the writer is closed");
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write " + temp_.string() + ": " + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, std::string> commit() override {
    if (fd_ < 0) return std::unexpected("commit " + path_.string() + ": the writer is closed");
    // close(2) may report a write that failed late (a full disk on NFS): the blob is not kept.
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0)
      return std::unexpected("close " + temp_.string() + ": " + std::strerror(errno));
    std::error_code ec;
    fs::rename(temp_, path_, ec);
    if (ec) return std::unexpected("rename to " + path_.string() + ": " + ec.message());
    committed_ = true;
    return {};
  }

 private:
  // A failed write ends the writer: its file is closed now and removed when it goes.
  std::unexpected<std::string> fail(std::string error) {
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(std::move(error));
  }

  int fd_;
  fs::path temp_;
  fs::path path_;
  bool committed_ = false;
};

class DiskStore final : public Store {
 public:
  explicit DiskStore(fs::path root) : root_(std::move(root)) {}

  // Put is a writer fed from the stream: one way of writing a file.
  std::expected<void, std::string> Put(const std::string& key, std::istream& data, std::int64_t,
                                       const std::string& contentType) override {
    auto writer = Create(key, contentType, -1);
    if (!writer) return std::unexpected(writer.error());
    std::array<char, kChunk> buf;
    while (data) {
      data.read(buf.data(), buf.size());
      auto n = data.gcount();
      if (n <= 0) break;
      auto written = (*writer)->write({buf.data(), static_cast<std::size_t>(n)});
      if (!written) return written;
    }
    if (data.bad()) return std::unexpected("read failed");
    return (*writer)->commit();
  }

  // A file takes its bytes as they come: the size hint is of no use here.
  std::expected<std::unique_ptr<Writer>, std::string> Create(const std::string& key,
                                                             const std::string&,
                                                             std::int64_t) override {
    auto path = pathOf(key);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("create " + path->parent_path().string() + ": " + ec.message());
    auto temp = path->parent_path() / (".put-" + base::randomHex(8));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("create " + temp.string() + ": " + std::strerror(errno));
    return std::make_unique<DiskWriter>(fd, std::move(temp), std::move(*path));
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

// Files and folders that must not be redirected: a private folder for downloads in a
// temporary folder that other users share, and files written there without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/engine.h"

namespace engine {
namespace {

std::string failure(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

class PosixOutputFile final : public OutputFile {
 public:
  PosixOutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutputFile() override { (void)close(); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (fd_ < 0) return std::unexpected("write " + path_.string() + ": the file is closed");
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(failure("write", path_, errno));
      bytes.remove_prefix(std::size_t(n));
    }
    return {};
  }

  std::expected<void, std::string> close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(failure("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<void, std::string> makePrivateDirectory(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure("mkdir", folder, errno));
  // Checked on the folder itself, not on what a link in its place points to, and then through
  // a descriptor of that very folder, so that a swap in between changes nothing.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(folder.string() + " is not a folder of its own (a link or a file)");
    return std::unexpected(failure("open", folder, errno));
  }
  struct stat info {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(failure("stat", folder, errno));
  } else if (info.st_uid != ::geteuid()) {
    result = std::unexpected(folder.string() + " belongs to another user");
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(failure("chmod", folder, errno));
  }
  ::close(fd);
  return result;
}

std::expected<std::unique_ptr<OutputFile>, std::string> openOutputFile(
    const std::filesystem::path& file, bool append) {
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(file.string() + " is a symbolic link");
    return std::unexpected(failure("open", file, errno));
  }
  // Only a plain file is written to (not a device or a pipe put in its place; O_NONBLOCK keeps
  // the open of a pipe without a reader from waiting, and does nothing to a plain file).
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(file.string() + " is not a plain file");
  }
  return std::make_unique<PosixOutputFile>(fd, file);
}

}  // namespace engine

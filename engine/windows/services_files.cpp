// Files and folders that must not be redirected: a private folder for downloads and files
// written there, neither of them followed through a link (a symbolic link or a junction) that
// someone put in their place.
//
// Windows gives a new folder or file the access list of its parent; the folders the launcher
// uses lie under the user's profile (the temporary folder and the application data), whose
// lists admit the user, the administrators and the system only. That is what keeps them to the
// user: there are no mode bits to set.
#include <windows.h>

#include <system_error>

#include "engine/engine.h"
#include "services_win.h"
#include "unicode_win.h"

namespace engine {
namespace {

using win::ownHandle;
using win::pathText;
using win::UniqueHandle;

std::string failure(const std::string& what, const std::filesystem::path& path, DWORD error) {
  return what + " " + pathText(path) + ": " + win::systemErrorText(error);
}

class WindowsOutputFile final : public OutputFile {
 public:
  WindowsOutputFile(UniqueHandle file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~WindowsOutputFile() override { (void)close(); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (!file_) return std::unexpected("write " + pathText(path_) + ": the file is closed");
    while (!bytes.empty()) {
      DWORD count = 0;
      DWORD chunk = DWORD(std::min<std::size_t>(bytes.size(), 1 << 30));
      if (!WriteFile(file_.get(), bytes.data(), chunk, &count, nullptr))
        return std::unexpected(failure("write", path_, GetLastError()));
      bytes.remove_prefix(count);
    }
    return {};
  }

  std::expected<void, std::string> close() override {
    if (!file_) return {};
    HANDLE file = file_.release();
    if (!CloseHandle(file)) return std::unexpected(failure("close", path_, GetLastError()));
    return {};
  }

 private:
  UniqueHandle file_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<void, std::string> makePrivateDirectory(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(failure("mkdir", folder, GetLastError()));
  // Looked at through a handle of the name itself, not of what a link there points to.
  UniqueHandle handle = ownHandle(CreateFileW(
      folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::unexpected(failure("open", folder, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return std::unexpected(failure("stat", folder, GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(pathText(folder) + " is not a folder of its own (a link or a file)");
  return {};
}

std::expected<std::unique_ptr<OutputFile>, std::string> openOutputFile(
    const std::filesystem::path& file, bool append) {
  // Opened (or made) without following a link in its place, and only emptied once it is known
  // to be a plain file: CREATE_ALWAYS would empty whatever the name stands for first. With
  // append, the only right is FILE_APPEND_DATA, so every write lands at the end.
  DWORD access = append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  UniqueHandle handle = ownHandle(CreateFileW(
      file.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return std::unexpected(failure("open", file, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return std::unexpected(failure("stat", file, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(pathText(file) + " is a symbolic link");
  // Only a file on disk is written to, not a device or a pipe of that name.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(pathText(file) + " is not a plain file");
  if (!append && !SetEndOfFile(handle.get()))
    return std::unexpected(failure("truncate", file, GetLastError()));
  return std::make_unique<WindowsOutputFile>(std::move(handle), file);
}

}  // namespace engine

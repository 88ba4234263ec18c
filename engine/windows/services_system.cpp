// The small services: the program's path, preferences, the temporary folder, the environment,
// decoding in the ANSI code page, and the SHA-256 of a file.
#include <windows.h>
// windows.h first.
#include <bcrypt.h>
#include <shlobj.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "services_loop.h"
#include "services_win.h"
#include "unicode_win.h"

namespace engine {
namespace {

using win::narrowToUtf8;
using win::pathText;
using win::widenUtf8;

// ---- Preferences ----
//
// A text file of "key=value" lines under %APPDATA%\quenmark, read on every call and written
// whole on every change: a temporary file beside it takes the new text, then replaces it in one
// step, so a reader (or a crash) never sees half a file. A backslash escapes a backslash, a line
// break, a carriage return and, in keys, "=".

std::mutex preferencesMutex;

std::filesystem::path preferencesFile() {
  std::filesystem::path folder;
  if (auto appData = environment("APPDATA"); appData && !appData->empty()) {
    folder = widenUtf8(*appData);
  } else {
    wchar_t* known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known) == S_OK) folder = known;
    CoTaskMemFree(known);
  }
  return folder / L"quenmark" / L"quenmark.ini";
}

std::string escape(const std::string& text, bool key) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '=' && key)
      out += "\\=";
    else
      out += c;
  }
  return out;
}

std::map<std::string, std::string> readPreferences() {
  std::map<std::string, std::string> values;
  std::ifstream in(preferencesFile(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::string key, value;
    std::string* into = &key;
    bool seenEquals = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char next = line[++i];
        *into += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      } else if (c == '=' && !seenEquals) {
        seenEquals = true;
        into = &value;
      } else {
        *into += c;
      }
    }
    if (seenEquals) values[key] = value;
  }
  return values;
}

void writePreferences(const std::map<std::string, std::string>& values) {
  auto file = preferencesFile();
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  auto temporary = file;
  temporary += L".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& [key, value] : values)
      out << escape(key, true) << '=' << escape(value, false) << '\n';
    if (!out.flush()) return;
  }
  MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// ---- Decoding ----

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::string decodeStrict(UINT codePage, std::string_view bytes, bool* ok) {
  int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                                   nullptr, 0);
  *ok = length > 0;
  if (!*ok) return {};
  std::wstring wide(std::size_t(length), L'\0');
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), wide.data(),
                      length);
  return narrowToUtf8(wide);
}

}  // namespace

std::filesystem::path programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Short (8.3) names written out in full.
  DWORD length = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (length > 0) {
    std::wstring full(length, L'\0');
    length = GetLongPathNameW(path.c_str(), full.data(), length);
    if (length > 0 && length < full.size()) {
      full.resize(length);
      return full;
    }
  }
  return path;
}

std::optional<std::string> preference(const std::string& key) {
  std::lock_guard lock(preferencesMutex);
  auto values = readPreferences();
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void setPreference(const std::string& key, const std::string& value) {
  std::lock_guard lock(preferencesMutex);
  auto values = readPreferences();
  values[key] = value;
  writePreferences(values);
}

void removePreference(const std::string& key) {
  std::lock_guard lock(preferencesMutex);
  auto values = readPreferences();
  if (values.erase(key) > 0) writePreferences(values);
}

std::filesystem::path tempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(DWORD(std::size(buffer)), buffer);
  std::wstring path(buffer, length);
  // Without its trailing separator, as a folder's name is given elsewhere ("C:\" keeps it).
  if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::optional<std::string> environment(const std::string& name) {
  std::wstring wideName = widenUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), DWORD(value.size()));
    if (length == 0) {
      // Zero is both "unset" and "set to nothing"; the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrowToUtf8(value);
    }
    value.resize(length);
  }
}

std::string decodeAnsi(std::string_view bytes) {
  if (bytes.empty()) return {};
  UINT codePage = GetACP();
  bool ok = false;
  std::string text = decodeStrict(codePage, bytes, &ok);
  if (ok) return text;
  // Something does not decode. UTF-8 itself replaces what is wrong with U+FFFD; other code
  // pages would put their own default character (often "?") there, so they go a character at
  // a time: a lead byte with its trail byte, else one byte, and U+FFFD for each that fails,
  // among them a lead byte cut short at the end of the text.
  if (codePage == CP_UTF8) {
    std::wstring wide(bytes.size(), L'\0');
    int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), wide.data(),
                                     int(wide.size()));
    wide.resize(std::size_t(std::max(length, 0)));
    return narrowToUtf8(wide);
  }
  text.clear();
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t size = IsDBCSLeadByteEx(codePage, BYTE(bytes[i])) ? 2 : 1;
    if (i + size > bytes.size()) {
      text += kReplacement;
      break;
    }
    std::string piece = decodeStrict(codePage, bytes.substr(i, size), &ok);
    if (ok) {
      text += piece;
      i += size;
    } else {
      text += kReplacement;
      i += 1;
    }
  }
  return text;
}

void sha256File(const std::filesystem::path& file,
                std::function<void(std::expected<std::string, std::string>)> done) {
  std::thread([file, done = std::move(done)]() mutable {
    auto digest = [&file]() -> std::expected<std::string, std::string> {
      win::UniqueHandle input =
          win::ownHandle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (!input)
        return std::unexpected(pathText(file) + ": " + win::systemErrorText(GetLastError()));
      BCRYPT_ALG_HANDLE algorithm = nullptr;
      if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return std::unexpected(std::string("SHA-256 is not available"));
      BCRYPT_HASH_HANDLE hash = nullptr;
      std::expected<std::string, std::string> result;
      if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return std::unexpected(std::string("SHA-256 is not available"));
      }
      std::string chunk(1 << 20, '\0');
      for (;;) {
        DWORD count = 0;
        if (!ReadFile(input.get(), chunk.data(), DWORD(chunk.size()), &count, nullptr)) {
          result = std::unexpected(pathText(file) + ": " + win::systemErrorText(GetLastError()));
          break;
        }
        if (count == 0) {
          unsigned char value[32];
          BCryptFinishHash(hash, value, sizeof value, 0);
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          for (unsigned char byte : value) {
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
          }
          result = std::move(hex);
          break;
        }
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(chunk.data()), count, 0);
      }
      BCryptDestroyHash(hash);
      BCryptCloseAlgorithmProvider(algorithm, 0);
      return result;
    }();
    win::postToUi([done = std::move(done), digest = std::move(digest)]() mutable {
      if (done) done(std::move(digest));
    });
  }).detach();
}

std::string_view platformName() { return "windows"; }

}  // namespace engine

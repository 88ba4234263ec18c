#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/utf8.h"
#include "blob/blob.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"
#include "web/multipart.h"

namespace httpserver {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
// A form field longer than this is not a record kind or id: no store could hold such a key.
constexpr std::size_t kMaxField = 4096;
// The file name's share of an object key, in bytes: with the upload time in front it stays
// within the 255 bytes a folder entry may have.
constexpr std::size_t kMaxKeyName = 200;

constexpr std::string_view kUploadFailed = "上传到文件库失败";
constexpr std::string_view kBlobMissing = "附件文件不存在";

// An unnamed temporary file (unlinked at once, so nothing is left behind whatever happens)
// that holds an uploaded file part until its size is known: the store needs the size before
// the bytes, and a part's size shows only once it has been read to its end.
class PartFile {
 public:
  static std::expected<PartFile, std::string> create(const fs::path& dir) {
    auto fd = base::unnamedTempFile(dir);
    if (!fd) return std::unexpected(fd.error());
    return PartFile(*fd);
  }
  PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }

  // Copies data to its end into the file.
  std::expected<void, std::string> fill(std::istream& data) {
    auto n = base::copyToFd(data, fd_);
    if (!n) return std::unexpected("copy of the file part to the temporary file: " + n.error());
    size_ += *n;
    return {};
  }

 private:
  explicit PartFile(int fd) : fd_(fd) {}

  int fd_;
  std::int64_t size_ = 0;
};

// What an upload's form held, gathered whatever the order of its parts. Of repeated fields
// and file parts the first counts.
struct UploadForm {
  std::optional<std::string> bizType, bizID;
  bool fieldTooLong = false;
  bool filePart = false;    // a part named "file" with a file name began
  std::string fileName;     // its file name as sent
  std::string contentType;  // its own Content-Type, as sent
  // The file's bytes: on their way into the store under key when the record's fields came
  // before the file (as forms send them), else in a temporary file until the form is read.
  std::string key;
  std::unique_ptr<blob::Writer> writer;
  std::optional<PartFile> file;
  std::string spoolError;  // the temporary copy failed: the server's fault, not the client's
  std::string storeError;  // the store refused the bytes: the server's fault as well
};

// Reads a form field's value, up to kMaxField bytes; nullopt when it is longer.
std::optional<std::string> fieldValue(std::istream& data) {
  std::string out;
  std::array<char, 1024> buf;
  while (data) {
    data.read(buf.data(), buf.size());
    out.append(buf.data(), static_cast<std::size_t>(data.gcount()));
    if (out.size() > kMaxField) return std::nullopt;
  }
  return out;
}

// A record id: decimal digits naming a number from 1 to 2^63-1.
std::optional<std::int64_t> bizIDOf(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), id);
  if (ec != std::errc() || end != s->data() + s->size() || id <= 0) return std::nullopt;
  return id;
}

// The part of name after its last separator in seps.
std::string_view lastElement(std::string_view name, std::string_view seps) {
  auto at = name.find_last_of(seps);
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// The file name as it goes into an object key: the last element with either slash as the
// separator (a name from a Windows client may carry a "C:\..." folder), at most kMaxKeyName
// bytes cut at a character boundary from the front, so that the ending, which the disk store
// takes the content type from, stays.
std::string keyName(std::string_view fileName) {
  return base::utf8Tail(lastElement(fileName, "/\\"), kMaxKeyName);
}

// True when every "/"-separated element of a key's record kind names a folder below the
// store's root: none empty (a leading, doubled or trailing "/"), "." or "..". The stores refuse
// such keys in their own ways (the disk store only when they leave its root, the object store
// always); refusing them here makes both answer alike and writes nothing.
bool safeKind(std::string_view kind) {
  for (std::size_t start = 0;;) {
    auto end = kind.find('/', start);
    auto element = kind.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A content type safe to repeat in a response header: printable ASCII only, else the
// general "application/octet-stream".
std::string headerSafeType(std::string_view type) {
  if (type.empty()) return "application/octet-stream";
  for (unsigned char ch : type) {
    if (ch < 0x20 || ch > 0x7E) return "application/octet-stream";
  }
  return std::string(type);
}

// Unicode characters that show nothing or change how the text around them shows: the C1
// controls, spaces other than the ASCII one, zero-width and direction marks, separators,
// private use and non-characters.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || cp == 0x1680) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFF)) return false;
  if ((cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000) return false;
  return true;
}

char32_t decode(std::string_view ch) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(ch[i])); };
  switch (ch.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0);
  }
}

// The file name as a quoted string of a Content-Disposition header: a backslash before each
// double quote and backslash, control and other non-printable characters (and bytes that are
// not UTF-8) as backslash escapes, printable characters of any script as they are. Nothing
// that could end the header or the quoted string gets through.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    auto n = base::utf8Char(name);
    if (n == 0) {  // a NUL byte or a byte that begins no UTF-8 character
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[0]));
      name.remove_prefix(1);
      continue;
    }
    auto cp = decode(name.substr(0, n));
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(name.substr(0, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    name.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Copies a part's bytes into a store's writer.
std::expected<void, std::string> copyToWriter(std::istream& data, blob::Writer& writer) {
  std::vector<char> buf(256 * 1024);
  while (data) {
    data.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(data.gcount());
    if (n == 0) break;
    if (auto r = writer.write({buf.data(), n}); !r) return r;
  }
  return {};
}

// The key an upload is stored under: the record, the time and the file's name.
std::string objectKey(const std::string& bizType, std::int64_t bizID, std::string_view fileName) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return fmt::format("{}/{}/{}-{}", bizType, bizID, now, keyName(fileName));
}

}  // namespace

void Server::uploadFile(web::Context& c) {
  // Where the file part waits for its size: beside the listener's own spool under the data
  // folder, else in the system's temporary folder.
  std::error_code ec;
  fs::path spoolDir =
      cfg_.DataDir.empty() ? fs::temp_directory_path(ec) : fs::path(cfg_.DataDir) / "tmp";
  if (!cfg_.DataDir.empty()) fs::create_directories(spoolDir, ec);

  UploadForm form;
  auto read = web::readMultipart(c, [&](web::FormPart& part) -> std::expected<void, std::string> {
    if (part.name == "biz_type" || part.name == "biz_id") {
      auto& slot = part.name == "biz_type" ? form.bizType : form.bizID;
      if (slot) return {};
      auto value = fieldValue(part.data);
      if (!value) form.fieldTooLong = true;
      slot = value.value_or("");
      return {};
    }
    // A part without a file name is a file input left empty.
    if (part.name != "file" || part.fileName.empty() || form.filePart) return {};
    form.filePart = true;
    form.fileName = part.fileName;
    form.contentType = part.contentType;
    // With the record known and every check that follows the form passing already, the
    // bytes go straight into the store; they are kept only if the form proves whole.
    auto bizID = bizIDOf(form.bizID);
    std::string fileName(lastElement(form.fileName, "/"));
    if (form.bizType && !form.bizType->empty() && base::validText(*form.bizType) &&
        safeKind(*form.bizType) && !form.fieldTooLong && bizID && !fileName.empty() &&
        base::validText(fileName) && files_) {
      form.key = objectKey(*form.bizType, *bizID, fileName);
      // The file is the form's last part as a rule, so its size is known before its bytes.
      auto writer = files_->Create(form.key, headerSafeType(form.contentType), part.sizeIfLast);
      if (!writer) {
        form.storeError = writer.error();
        return std::unexpected(writer.error());
      }
      if (auto r = copyToWriter(part.data, **writer); !r) {
        form.storeError = r.error();
        return r;
      }
      form.writer = std::move(*writer);
      return {};
    }
    auto file = PartFile::create(spoolDir);
    if (!file) {
      form.spoolError = file.error();
      return std::unexpected(file.error());
    }
    if (auto r = file->fill(part.data); !r) {
      // Only the copy's own write failing is the server's; a broken part is the client's.
      if (!part.data.bad()) form.spoolError = r.error();
      return r;
    }
    form.file.emplace(std::move(*file));
    return {};
  });

  if (!form.spoolError.empty() || !form.storeError.empty()) {
    if (!form.spoolError.empty()) base::logf("upload: {}", form.spoolError);
    if (!form.storeError.empty()) base::logf("upload: put {}: {}", form.key, form.storeError);
    fail(c, 500, kUploadFailed);
    return;
  }
  // The kind is stored as text, so it must be text PostgreSQL takes.
  auto bizID = bizIDOf(form.bizID);
  if (!form.bizType || form.bizType->empty() || !base::validText(*form.bizType) ||
      form.fieldTooLong || !bizID) {
    fail(c, 400, "请指定附件所属记录");
    return;
  }
  const std::string& bizType = *form.bizType;
  // The name the file is known by: what the client sent, without folders.
  std::string fileName(lastElement(form.fileName, "/"));
  if (!form.filePart || fileName.empty()) {
    fail(c, 400, "请选择文件");
    return;
  }
  if (!read || (!form.file && !form.writer)) {
    fail(c, 400, "读取文件失败");
    return;
  }
  if (!base::validText(fileName)) {
    fail(c, 400, "文件名不正确");
    return;
  }
  if (!safeKind(bizType) || !files_) {
    fail(c, 500, kUploadFailed);
    return;
  }

  auto contentType = headerSafeType(form.contentType);
  std::string key;
  if (form.writer) {
    key = form.key;
    if (auto r = form.writer->commit(); !r) {
      base::logf("upload: put {}: {}", key, r.error());
      fail(c, 500, kUploadFailed);
      return;
    }
  } else {
    key = objectKey(bizType, *bizID, fileName);
    base::FdReadBuf reader(form.file->fd());
    std::istream data(&reader);
    if (auto r = files_->Put(key, data, form.file->size(), contentType); !r) {
      base::logf("upload: put {}: {}", key, r.error());
      fail(c, 500, kUploadFailed);
      return;
    }
  }
  auto row = db_.queryRow(
      "INSERT INTO file_object (biz_type, biz_id, object_key, file_name, content_type) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING id",
      bizType, *bizID, key, fileName, contentType);
  if (!row) {
    // The blob goes only when it is sure that no row names it: a connection lost around the
    // commit may have left the row in place, and a blob without a row harms less than a row
    // without its blob.
    auto held = db_.queryRow("SELECT 1 FROM file_object WHERE object_key = $1", key);
    if (!held && db::notFound(held.error())) {
      if (auto r = files_->Remove(key); !r) base::logf("upload: remove {}: {}", key, r.error());
    } else {
      base::logf("upload: {} kept, its row may exist", key);
    }
    fail(c, 500, "保存附件记录失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "上传附件", bizType, fileName);
  c.json(200, web::JSON{{"id", row->int64(0, 0)}, {"file_name", fileName}});
}

void Server::listFiles(web::Context& c) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"file_name", Col::Text},
      {"content_type", Col::Text},
      {"created_at", Col::Timestamp},
  };
  // The id goes to the database as sent: one that is no whole number (or is absent) fails
  // the query.
  auto rows = db_.query(
      "SELECT id, file_name, content_type, created_at FROM file_object "
      "WHERE biz_type = $1 AND biz_id = $2 ORDER BY id",
      c.query("biz_type"), c.query("biz_id"));
  answerList(c, rows, "读取附件失败", kColumns);
}

void Server::downloadFile(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto row = db_.queryRow(
      "SELECT object_key, file_name, content_type FROM file_object WHERE id = $1", *id);
  if (!row) {
    failRead(c, row.error(), "附件不存在", "读取附件失败");
    return;
  }
  if (!files_) {
    fail(c, 404, kBlobMissing);
    return;
  }
  auto key = row->text(0, 0);
  auto blob = files_->Open(key);
  if (!blob) {
    base::logf("download: open {}: {}", key, blob.error());
    fail(c, 404, kBlobMissing);
    return;
  }
  c.setHeader("Content-Type",
              headerSafeType(blob->contentType.empty() ? row->text(0, 2) : blob->contentType));
  c.setHeader("Content-Disposition", "inline; filename=" + quotedName(row->text(0, 1)));
  // The file is shown as data, never as a page of this site: no guessing of its type from
  // its bytes, and no scripts, forms or same-origin access should a browser render it.
  c.setHeader("X-Content-Type-Options", "nosniff");
  c.setHeader("Content-Security-Policy", "sandbox");
  c.stream(200, blob->size, [blob = std::move(*blob), key](std::ostream& out) {
    if (auto r = blob.writeTo(out); !r) {
      base::logf("download: {}: {}", key, r.error());
      out.setstate(std::ios::badbit);
    }
  });
}

}  // namespace httpserver

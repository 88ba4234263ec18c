// Attachments over real HTTP: upload, list and download against each store the test services
// offer (always a disk folder, and the object store when SPECIMEN_TEST_S3_ENDPOINT is set),
// and the extension hooks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "inventory_stack.h"

namespace {

namespace fs = std::filesystem;
using invtest::bodyOf;
using invtest::errorOf;
using invtest::itemsOf;
using invtest::kAdmin;
using invtest::kLabAdmin;
using invtest::kStudent;
using invtest::kTeacher;
using invtest::number;
using invtest::scalar;
using invtest::Stack;
using invtest::unique;
using testsupport::Response;

// Uploads are built byte by byte as multipart forms, sent over HTTP to a server of the suite's
// own, and then followed through the answer, the database rows and the store itself. One
// FilesServer per store kind is made on first use and shared by the parameterised tests, so they
// take fresh kinds or before-and-after counts instead of expecting an empty store. The server
// writes through a KeyRecorder, while the tests look into the real store behind it. The list and
// hook tests at the end need no store and call the shared stack directly. The boundary must not
// occur in any part's bytes, or the form would split there.
constexpr std::string_view kBoundary = "----specimen-files-7d3a91";

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string value;                    // the field's value or the file's bytes
  std::optional<std::string> fileName;  // set for a file part
  std::string contentType;              // the part's own Content-Type; none when empty
};

// Without a file name the part carries no filename attribute at all, which is how field("file",
// "bytes") makes a file field that holds no file.
Part field(std::string name, std::string value) {
  return {std::move(name), std::move(value), std::nullopt, ""};
}
// The form name is fixed to "file". With an empty type the part has no Content-Type line, so the
// server has to choose a type itself.
Part file(std::string fileName, std::string bytes, std::string type = "") {
  return {"file", std::move(bytes), std::move(fileName), std::move(type)};
}

// The body as a client sends it: the file name quoted with a backslash before each double
// quote and backslash.
std::string formBody(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    // Tests whether a name is set, not whether it is empty: file("", ...) still writes
    // filename="", a different refusal case from having no filename attribute.
    if (p.fileName) {
      out += "; filename=\"";
      for (char ch : *p.fileName) {
        // The name a"b goes out as a\"b, so the quote inside it does not end the attribute early.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    }
    out += "\r\n";
    if (!p.contentType.empty()) out += "Content-Type: " + p.contentType + "\r\n";
    // The blank line ends the part's headers. The line break after the value belongs to the next
    // delimiter, so an empty value still gives a well-formed part of zero bytes.
    out += "\r\n" + p.value + "\r\n";
  }
  // The closing delimiter has two more dashes than the others. With its line break it is 31 bytes
  // long, which the cut bodies further down depend on.
  return out + fmt::format("--{}--\r\n", kBoundary);
}

// Bytes of every value, in an order no text has.
std::string binary(std::size_t n) {
  std::string s(n, '\0');
  // A fixed start value makes the bytes the same on each run, so a failure can be repeated. It
  // must not be zero, since shifts and xors of zero stay zero.
  std::uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of each 32-bit step, so zero bytes, line breaks and bytes that are
    // no UTF-8 can all turn up in the file.
    ch = static_cast<char>(x);
  }
  return s;
}

// The regular files under dir, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty set instead of an exception,
  // so callers can ask about a folder that was perhaps never made.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Folders themselves are not reported: an empty one left behind does not count as a leftover.
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Hands every call to the real store and remembers the keys it was asked to store, so that
// a test can look for the blob behind an answer that names none.
class KeyRecorder final : public blob::Store {
 public:
  // Shares ownership of the real store, so the recorder stays usable for as long as the server
  // holds it.
  explicit KeyRecorder(std::shared_ptr<blob::Store> real) : real_(std::move(real)) {}
  std::expected<void, std::string> Put(const std::string& key, std::istream& data,
                                       std::int64_t size, const std::string& type) override {
    {
      // The key is noted before the real store is called, so a write that then fails is counted
      // too. The lock ends before that call, so a slow write does not hold up other requests or
      // keys().
      std::lock_guard lock(mu_);
      keys_.push_back(key);
    }
    return real_->Put(key, data, size, type);
  }
  // A streamed write is noted when it begins, whether or not its writer is ever finished. That
  // lets a test look for remains of an upload that was broken off.
  std::expected<std::unique_ptr<blob::Writer>, std::string> Create(
      const std::string& key, const std::string& type, std::int64_t sizeHint) override {
    {
      std::lock_guard lock(mu_);
      keys_.push_back(key);
    }
    return real_->Create(key, type, sizeHint);
  }
  // Reads and removals pass straight through unrecorded: the list holds only keys that something
  // was to be stored under.
  std::expected<blob::Object, std::string> Open(const std::string& key) override {
    return real_->Open(key);
  }
  std::expected<void, std::string> Remove(const std::string& key) override {
    return real_->Remove(key);
  }
  // Returns a copy made under the lock, so a test can walk it while further requests add keys.
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::shared_ptr<blob::Store> real_;
  std::mutex mu_;
  std::vector<std::string> keys_;
};

// A server over the stack's database, Redis and configuration whose attachments go to a
// store of the given kind: "disk" (a folder under a temporary folder of its own) or "s3" (a
// bucket of the test object store). The data folder, where uploads wait for their size, is
// under the same temporary folder.
class FilesServer {
 public:
  explicit FilesServer(const std::string& kind)
      : kind_(kind),
        base_(fs::temp_directory_path() / fmt::format("files-test-{}-{}", ::getpid(), kind)) {
    // The folder name holds the process number, which the system may use again, so whatever an
    // earlier run left under it goes first.
    fs::remove_all(base_);
    fs::create_directories(base_ / "data");
    std::expected<std::shared_ptr<blob::Store>, std::string> real;
    if (kind == "disk") {
      // The store's folder lies beside "data" under the same base, so one walk of base() sees both
      // stored files and waiting copies.
      real = blob::NewDisk(base_ / "files");
    } else {
      // Reached for the kind "s3", which storeKinds() offers only when the endpoint variable is
      // set and not empty. The bucket name carries the process number, so runs with different
      // process numbers do not share a bucket.
      real = blob::NewMinio({.endpoint = std::getenv("SPECIMEN_TEST_S3_ENDPOINT"),
                             .accessKey = std::getenv("SPECIMEN_TEST_S3_ACCESS"),
                             .secretKey = std::getenv("SPECIMEN_TEST_S3_SECRET"),
                             .bucket = fmt::format("files-test-{}", ::getpid()),
                             .useSSL = false});
    }
    // Throwing here leaves the suite's map entry empty, so the test fails with the store's own
    // message and the next test tries to build the server again.
    if (!real) throw std::runtime_error(kind + " store: " + real.error());
    real_ = *real;
    recorder_ = std::make_shared<KeyRecorder>(real_);
    // A copy of the configuration: changing DataDir below does not move the data folder of the
    // shared stack's server.
    auto cfg = Stack::get().server().cfg();
    cfg.DataDir = (base_ / "data").string();
    // The server gets the recorder, not the real store, so its writes are noted. The pool and
    // Redis are the stack's, which is why tests can check the rows through Stack::get().
    server_ = httpserver::New(cfg, Stack::get().pool(), Stack::get().redis(), recorder_);
    router_ = server_->Router();
    live_ = std::make_unique<testsupport::LiveServer>(*router_);
  }
  ~FilesServer() {
    // The live server goes before its folders do, so that no request is being served from a folder
    // while it is removed.
    live_.reset();
    std::error_code ec;
    // Takes an error code because an exception leaving a destructor would end the whole test
    // program.
    fs::remove_all(base_, ec);
  }

  bool disk() const { return kind_ == "disk"; }
  const fs::path& base() const { return base_; }
  // The real store without the recorder, for tests that check or remove a blob behind the server's
  // back.
  blob::Store& store() { return *real_; }
  std::vector<std::string> putKeys() { return recorder_->keys(); }

  Response upload(std::string_view user, const std::vector<Part>& parts) {
    return upload(user, formBody(parts));
  }
  // Sends the body exactly as given, for forms that are cut short or are no form. The default type
  // names the boundary formBody() uses; the two must agree or no part would be found.
  Response upload(std::string_view user, const std::string& body,
                  std::string contentType = fmt::format("multipart/form-data; boundary={}",
                                                        kBoundary)) {
    return live_->call(
        "POST", "/api/v1/files",
        {{"Authorization", "Bearer " + Stack::get().token(user)}, {"Content-Type", contentType}},
        body);
  }
  Response get(std::string_view user, const std::string& target) {
    return live_->call("GET", "/api/v1" + target,
                       {{"Authorization", "Bearer " + Stack::get().token(user)}});
  }

 private:
  std::string kind_;
  fs::path base_;
  // Members are destroyed in reverse order, so the stores, declared first, outlive the server, the
  // router and the live server built on them. Keep that order when adding one.
  std::shared_ptr<blob::Store> real_;
  std::shared_ptr<KeyRecorder> recorder_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<testsupport::LiveServer> live_;
};

std::vector<std::string> storeKinds() {
  std::vector<std::string> kinds{"disk"};
  // A variable that is set but empty counts as unset, so the object store's tests are then not
  // generated at all instead of failing.
  if (const char* s3 = std::getenv("SPECIMEN_TEST_S3_ENDPOINT"); s3 != nullptr && *s3 != '\0') {
    kinds.push_back("s3");
  }
  return kinds;
}

class FilesTest : public testing::TestWithParam<std::string> {
 protected:
  // Runs once after the suite's last test and destroys the servers there, which removes their
  // temporary folders, instead of leaving it to the end of the program.
  static void TearDownTestSuite() { servers().clear(); }
  static std::map<std::string, std::unique_ptr<FilesServer>>& servers() {
    static std::map<std::string, std::unique_ptr<FilesServer>> all;
    return all;
  }
  // Builds the server for the current kind on first use. The map entry is held by reference, so
  // the assignment stores the server for the tests that follow.
  FilesServer& srv() {
    auto& s = servers()[GetParam()];
    if (!s) s = std::make_unique<FilesServer>(GetParam());
    return *s;
  }
};

// Takes each file through upload, key, log row, list and download, comparing at each step what was
// declared, recorded and served. Names, sizes, types and the order of parts vary from case to
// case.
TEST_P(FilesTest, UploadListDownloadRoundTrip) {
  // 100 characters of three bytes each and an ending: 304 bytes, more than the 255 a file name
  // on disk may have, so the key takes only its end.
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "长";
  longName += ".png";
  struct Case {
    const char* what;
    std::string fileName;
    std::string declared;  // the part's Content-Type
    std::string bytes;
    std::string stored;       // the file name answered, listed and logged
    std::string recorded;     // the content type listed
    std::string diskType;     // the download's Content-Type from the disk store
    std::string disposition;  // the download's Content-Disposition
    bool fileFirst;           // the file part before the fields
    bool fieldAfter = false;  // another field after the file part
  };
  // The disk store's type can differ from the recorded one: leaf.png declared as text/html is
  // listed as text/html, but comes back from the disk as image/png. The object store gives back
  // the recorded type, so a case carries both.
  const Case cases[] = {
      {"upper-case .JPG declared as png", "标本照片.JPG", "image/png", binary(300'001),
       "标本照片.JPG", "image/png", "image/jpeg", "inline; filename=\"标本照片.JPG\"", false},
      {"an empty file without a type", "empty.txt", "", "", "empty.txt", "application/octet-stream",
       "application/octet-stream", "inline; filename=\"empty.txt\"", false},
      {"a large pdf before its fields", "report.pdf", "application/pdf",
       binary(3 * 1024 * 1024 + 7), "report.pdf", "application/pdf", "application/pdf",
       "inline; filename=\"report.pdf\"", true},
      {"a folder path", "../../photos/leaf.webp", "image/webp", "abc", "leaf.webp", "image/webp",
       "image/webp", "inline; filename=\"leaf.webp\"", false},
      {"a Windows path keeps its name, the key takes the last element", "C:\\fakepath\\leaf.png",
       "text/html", "<script>", "C:\\fakepath\\leaf.png", "text/html", "image/png",
       "inline; filename=\"C:\\\\fakepath\\\\leaf.png\"", false},
      {"a name longer than a folder entry may be", longName, "image/png", "long", longName,
       "image/png", "image/png", "inline; filename=\"" + longName + "\"", false},
      {"a declared type that could break a header", "plain.bin", "text/plain\x01x", "x",
       "plain.bin", "application/octet-stream", "application/octet-stream",
       "inline; filename=\"plain.bin\"", false},
      // The file's size is worked out as if it ended the form: here it does not.
      {"a large file with a field after it", "scan.pdf", "application/pdf",
       binary(2 * 1024 * 1024 + 3), "scan.pdf", "application/pdf", "application/pdf",
       "inline; filename=\"scan.pdf\"", false, true},
      {"a large file ending the form", "scan.pdf", "application/pdf", binary(5 * 1024 * 1024),
       "scan.pdf", "application/pdf", "application/pdf", "inline; filename=\"scan.pdf\"", false},
  };
  auto& s = srv();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh kind for each case, so the list must hold exactly one item and the log query finds
    // this upload's row alone.
    auto kind = unique("specimen-");
    std::vector<Part> parts{field("biz_type", kind), field("biz_id", "7")};
    auto part = file(tc.fileName, tc.bytes, tc.declared);
    // At the front the file arrives before the server knows which record it belongs to; at the end
    // both fields have been read by then. The large cases cover both orders.
    parts.insert(tc.fileFirst ? parts.begin() : parts.end(), part);
    if (tc.fieldAfter) parts.push_back(field("note", "after the file"));

    auto up = s.upload(kTeacher, parts);
    ASSERT_EQ(up.status, 200) << errorOf(up);
    auto answer = bodyOf(up);
    auto id = answer["id"].get<std::int64_t>();
    EXPECT_EQ(answer["file_name"], tc.stored);

    auto key = scalar(Stack::get().pool(), "SELECT object_key FROM file_object WHERE id = $1", id);
    // The key is the kind, the record's id, then 19 digits, a dash and the end of the file name.
    EXPECT_TRUE(std::regex_match(key, std::regex(kind + "/7/[0-9]{19}-.+"))) << key;
    auto keyName = key.substr(key.rfind('/') + 1);
    // The digits and the dash take 20 of the 220 bytes, leaving at most 200 for the name. The
    // 304-byte name therefore cannot be in the key whole, though the row keeps it whole.
    EXPECT_LE(keyName.size(), 220u) << key;
    // The digits hold no dash, so the first dash ends them and the rest is the name's part.
    // Comparing endings allows both for a cut name and for C:\fakepath\leaf.png, whose key holds
    // just the last element.
    EXPECT_TRUE(tc.stored.ends_with(keyName.substr(keyName.find('-') + 1))) << key;
    // The log row has the kind as its target and the stored name as its detail, so the folder path
    // of ../../photos/leaf.webp does not show up there either.
    EXPECT_EQ(scalar(Stack::get().pool(),
                     "SELECT detail FROM sys_log WHERE action = '上传附件' AND target = $1 "
                     "AND username = $2",
                     kind, std::string(kTeacher)),
              tc.stored);

    auto list = s.get(kTeacher, fmt::format("/files?biz_type={}&biz_id=7", kind));
    ASSERT_EQ(list.status, 200) << errorOf(list);
    auto items = itemsOf(list);
    ASSERT_EQ(items.size(), 1u) << list.body;
    EXPECT_EQ(items[0]["id"], id);
    EXPECT_EQ(items[0]["file_name"], tc.stored);
    EXPECT_EQ(items[0]["content_type"], tc.recorded);
    // Times are answered with the offset of China's time zone, not in UTC.
    EXPECT_TRUE(items[0]["created_at"].get<std::string>().ends_with("+08:00")) << list.body;

    // Another user than the uploader downloads it: a student may read what a teacher attached.
    auto down = s.get(kStudent, fmt::format("/files/{}", id));
    ASSERT_EQ(down.status, 200) << errorOf(down);
    // Compared inside EXPECT_TRUE so that a mismatch prints a length and not megabytes of binary.
    EXPECT_TRUE(down.body == tc.bytes) << "got " << down.body.size() << " bytes";
    EXPECT_EQ(down.header("Content-Type"), s.disk() ? tc.diskType : tc.recorded);
    EXPECT_EQ(down.header("Content-Disposition"), tc.disposition);
    // Attachments are served inline, and one case declares text/html and holds a script tag. The
    // first header keeps a browser from guessing another type, the second makes it open the
    // content without running scripts.
    EXPECT_EQ(down.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(down.header("Content-Security-Policy"), "sandbox");
  }
  // The copies that waited for their size are gone with their requests.
  EXPECT_EQ(filesUnder(s.base() / "data"), std::set<std::string>{});
}

// Runs forms with one thing wrong each, then bodies that are no complete form, and compares files,
// store keys and rows with what was there before.
TEST_P(FilesTest, RefusedUploadsWriteNothing) {
  auto& s = srv();
  auto kind = unique("refused-");
  // A file that is fine in itself, so in the cases using it the refusal can only come from the
  // record's fields.
  auto jpg = file("a.jpg", "jpeg bytes", "image/jpeg");
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int status;
    std::string error;
  };
  // 9223372036854775808 is one more than the largest signed 64-bit number. The NUL case passes the
  // length 7, since the literal would otherwise end after "a". The last five kinds would make keys
  // that climb, start at the root or hold an empty element, and are answered as a storage failure,
  // 500, not as bad input.
  const Case cases[] = {
      {"biz_id 0", {field("biz_type", kind), field("biz_id", "0"), jpg}, 400, "请指定附件所属记录"},
      {"biz_id not a number",
       {field("biz_type", kind), field("biz_id", "abc"), jpg},
       400,
       "请指定附件所属记录"},
      {"biz_id negative",
       {field("biz_type", kind), field("biz_id", "-3"), jpg},
       400,
       "请指定附件所属记录"},
      {"biz_id past 64 bits",
       {field("biz_type", kind), field("biz_id", "9223372036854775808"), jpg},
       400,
       "请指定附件所属记录"},
      {"biz_id missing", {field("biz_type", kind), jpg}, 400, "请指定附件所属记录"},
      {"biz_type missing", {field("biz_id", "7"), jpg}, 400, "请指定附件所属记录"},
      {"biz_type empty",
       {field("biz_type", ""), field("biz_id", "7"), jpg},
       400,
       "请指定附件所属记录"},
      {"biz_type not UTF-8",
       {field("biz_type", "\xff\xfe"), field("biz_id", "7"), jpg},
       400,
       "请指定附件所属记录"},
      {"no file part", {field("biz_type", kind), field("biz_id", "7")}, 400, "请选择文件"},
      {"a file field without a file name",
       {field("biz_type", kind), field("biz_id", "7"), field("file", "bytes")},
       400,
       "请选择文件"},
      {"an empty file name",
       {field("biz_type", kind), field("biz_id", "7"), file("", "bytes")},
       400,
       "请选择文件"},
      {"a NUL in the file name",
       {field("biz_type", kind), field("biz_id", "7"), file(std::string("a\0b.jpg", 7), "x")},
       400,
       "文件名不正确"},
      {"a file name that is not UTF-8",
       {field("biz_type", kind), field("biz_id", "7"), file("\xff\xfe.jpg", "x")},
       400,
       "文件名不正确"},
      {"biz_type ..",
       {field("biz_type", ".."), field("biz_id", "7"), jpg},
       500,
       "上传到文件库失败"},
      {"biz_type ../..",
       {field("biz_type", "../.."), field("biz_id", "7"), jpg},
       500,
       "上传到文件库失败"},
      {"biz_type leading back out",
       {field("biz_type", kind + "/../.."), field("biz_id", "7"), jpg},
       500,
       "上传到文件库失败"},
      {"biz_type absolute",
       {field("biz_type", "/tmp"), field("biz_id", "7"), jpg},
       500,
       "上传到文件库失败"},
      {"biz_type with an empty element",
       {field("biz_type", "a//b"), field("biz_id", "7"), jpg},
       500,
       "上传到文件库失败"},
  };
  // Taken before the first request and over the whole base folder, so a copy left waiting in
  // "data" would show up as well as a stored file.
  auto before = filesUnder(s.base());
  auto puts = s.putKeys().size();
  auto rows = number(Stack::get().pool(), "SELECT count(*) FROM file_object");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = s.upload(kTeacher, tc.parts);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }
  // Nothing was even begun in the store.
  EXPECT_EQ(s.putKeys().size(), puts);

  // Bodies that are no complete form.
  auto whole = formBody({field("biz_type", kind), field("biz_id", "7"), jpg});
  // 3 MiB is large enough for the cut to fall among the file's own bytes, long after its first
  // ones have arrived.
  auto large = formBody({field("biz_type", kind), field("biz_id", "7"),
                         file("big.bin", binary(3 * 1024 * 1024), "application/octet-stream")});
  struct Raw {
    const char* what;
    std::string body;
    std::string contentType;
    std::string error;
  };
  // The closing line is 31 bytes, so cutting 20 leaves 11 of it and the file part never ends.
  // Cutting 5000 from the large form takes that line, the line break before it and the file's last
  // 4967 bytes. The JSON body has no form fields, so it gets the answer for a record not given.
  const Raw raws[] = {
      {"a JSON body", R"({"biz_type":"x","biz_id":7})", "application/json", "请指定附件所属记录"},
      {"a form cut inside the file part", whole.substr(0, whole.size() - 20),
       fmt::format("multipart/form-data; boundary={}", kBoundary), "读取文件失败"},
      {"a form cut inside a large file part", large.substr(0, large.size() - 5000),
       fmt::format("multipart/form-data; boundary={}", kBoundary), "读取文件失败"},
  };
  for (const auto& tc : raws) {
    SCOPED_TRACE(tc.what);
    auto r = s.upload(kTeacher, tc.body, tc.contentType);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }

  // A form whose record came first has its file streamed into the store while it arrives:
  // when the form then proves cut, nothing of it stays.
  EXPECT_EQ(filesUnder(s.base()), before);
  auto keys = s.putKeys();
  // The forms above added no key, so those from puts onwards come from the cut bodies. Each one
  // must fail to open, which also covers the object store, where the folder walk sees no blobs.
  for (auto i = puts; i < keys.size(); ++i) {
    EXPECT_FALSE(s.store().Open(keys[i])) << keys[i] << " was kept";
  }
  EXPECT_EQ(number(Stack::get().pool(), "SELECT count(*) FROM file_object"), rows);
}

// The name is kept and answered as sent; it is escaped just in the download's header.
TEST_P(FilesTest, DownloadEscapesTheFileName) {
  struct Case {
    std::string fileName;
    std::string disposition;
  };
  // The raw strings hold the escapes as plain text: U+202E, which turns the reading direction,
  // must arrive as a backslash, a "u" and four digits. Chinese characters, ü and an ordinary space
  // stay as they are, while the no-break space is written out.
  const Case cases[] = {
      {"say \"hi\"\\now.png", R"(inline; filename="say \"hi\"\\now.png")"},
      {"tab\there.txt", R"(inline; filename="tab\there.txt")"},
      {"bell\a\x7f.bin", R"(inline; filename="bell\a\x7f.bin")"},
      {"标本 照片 ü.png", "inline; filename=\"标本 照片 ü.png\""},
      {"evil\u202egnp.exe", R"(inline; filename="evil\u202egnp.exe")"},
      {"nbsp\u00a0zw\u200b.txt", R"(inline; filename="nbsp\u00a0zw\u200b.txt")"},
  };
  auto& s = srv();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fileName);
    auto up = s.upload(kTeacher, {field("biz_type", "escape"), field("biz_id", "3"),
                                  file(tc.fileName, "content")});
    ASSERT_EQ(up.status, 200) << errorOf(up);
    EXPECT_EQ(bodyOf(up)["file_name"], tc.fileName);
    auto down = s.get(kTeacher, fmt::format("/files/{}", bodyOf(up)["id"].get<std::int64_t>()));
    ASSERT_EQ(down.status, 200) << errorOf(down);
    EXPECT_EQ(down.header("Content-Disposition"), tc.disposition);
    EXPECT_EQ(down.body, "content");
  }
}

TEST_P(FilesTest, MissingRowsAndBlobs) {
  auto& s = srv();
  auto kind = unique("gone-");
  auto up = s.upload(kTeacher, {field("biz_type", kind), field("biz_id", "5"),
                                file("shell.png", "png bytes", "image/png")});
  ASSERT_EQ(up.status, 200) << errorOf(up);
  auto id = bodyOf(up)["id"].get<std::int64_t>();
  auto key = scalar(Stack::get().pool(), "SELECT object_key FROM file_object WHERE id = $1", id);
  // Removes the blob but leaves its row, the state the next requests must cope with.
  ASSERT_TRUE(s.store().Remove(key)) << key;

  // A row whose blob is gone has a message of its own, different from the one for an id without a
  // row, though both are 404.
  auto down = s.get(kTeacher, fmt::format("/files/{}", id));
  EXPECT_EQ(down.status, 404);
  EXPECT_EQ(errorOf(down), "附件文件不存在");
  // The list still shows the attachment, with its row alone to go by.
  auto list = s.get(kTeacher, fmt::format("/files?biz_type={}&biz_id=5", kind));
  ASSERT_EQ(itemsOf(list).size(), 1u) << list.body;
  EXPECT_EQ(itemsOf(list)[0]["id"], id);

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The first id lies far past the one just given out, so it has no row. Zero is refused as no
  // valid number, 400, instead of being looked up and not found.
  const Case cases[] = {
      {fmt::format("/files/{}", id + 1'000'000), 404, "附件不存在"},
      {"/files/abc", 400, "编号不正确"},
      {"/files/0", 400, "编号不正确"},
  };
  for (const auto& tc : cases) {
    auto r = s.get(kTeacher, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(errorOf(r), tc.error) << tc.target;
  }
}

// The blob is written before its row, so a failed insert has to take the blob away again, or
// nothing would ever refer to it.
TEST_P(FilesTest, FailedRowInsertRemovesItsBlob) {
  auto& s = srv();
  auto kind = unique("norow-");
  auto puts = s.putKeys().size();
  {
    // Hides a column the insert names, so storing works and saving the row does not. The block
    // ends before the checks below, which need the table whole again.
    invtest::HiddenColumn hidden("file_object", "file_name");
    auto r = s.upload(kTeacher, {field("biz_type", kind), field("biz_id", "9"),
                                 file("kept.jpg", "bytes that must not stay", "image/jpeg")});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), "保存附件记录失败");
  }
  auto keys = s.putKeys();
  // Exactly one new key proves the failure came after the store was reached; without it the next
  // check could pass on an upload refused early. It also makes sure that back() has an element.
  ASSERT_EQ(keys.size(), puts + 1) << "the upload reached the store";
  EXPECT_FALSE(s.store().Open(keys.back())) << keys.back() << " stayed in the store";
  if (s.disk()) {
    // Also passes when the kind's folder is gone altogether, as filesUnder() gives an empty set
    // for that.
    EXPECT_EQ(filesUnder(s.base() / "files" / kind), std::set<std::string>{});
  }
  EXPECT_EQ(number(Stack::get().pool(), "SELECT count(*) FROM sys_log WHERE target = $1", kind), 0);
}

// The kind becomes the end of each test's name, as in UploadListDownloadRoundTrip/disk, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, FilesTest, testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param; });

// The list reads rows and no blobs, so the rows are inserted directly, with keys that nothing is
// stored under.
TEST(FileList, MatchesKindAndIdExactly) {
  auto& pool = Stack::get().pool();
  auto kind = unique("list-");
  std::map<std::string, std::int64_t> ids;
  struct Row {
    std::string kind;
    std::int64_t bizID;
    std::string name;
  };
  // The last row's kind differs by a trailing space alone. A query that trimmed the kind or
  // matched its beginning would mix d.png with the others.
  for (const auto& row : {Row{kind, 7, "a.png"}, Row{kind, 7, "b.pdf"}, Row{kind, 8, "c.png"},
                          Row{kind + " ", 7, "d.png"}}) {
    auto r = pool.queryRow(
        "INSERT INTO file_object (biz_type, biz_id, object_key, file_name, content_type) "
        "VALUES ($1, $2, $3, $4, 'image/png') RETURNING id",
        row.kind, row.bizID, row.kind + "/key/" + row.name, row.name);
    ASSERT_TRUE(r) << r.error().message;
    ids[row.name] = r->int64(0, 0);
  }
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;  // in the answer's order
    std::string error;
  };
  // %20 is the trailing space of the last row's kind. Leaving out the kind matches nothing and is
  // a 200 with an empty list, but a record id that is absent or no whole number is answered as a
  // failed read, 500.
  const Case cases[] = {
      {fmt::format("biz_type={}&biz_id=7", kind), 200, {"a.png", "b.pdf"}, ""},
      {fmt::format("biz_type={}&biz_id=8", kind), 200, {"c.png"}, ""},
      {fmt::format("biz_type={}%20&biz_id=7", kind), 200, {"d.png"}, ""},
      {fmt::format("biz_type={}&biz_id=9", kind), 200, {}, ""},
      {"biz_id=7", 200, {}, ""},
      {fmt::format("biz_type={}&biz_id=abc", kind), 500, {}, "读取附件失败"},
      {fmt::format("biz_type={}&biz_id=1.5", kind), 500, {}, "读取附件失败"},
      {fmt::format("biz_type={}", kind), 500, {}, "读取附件失败"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = Stack::get().call(kTeacher, "GET", "/files?" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(errorOf(r), tc.error);
      continue;
    }
    auto items = itemsOf(r);
    ASSERT_EQ(items.size(), tc.names.size()) << r.body;
    for (std::size_t i = 0; i < tc.names.size(); ++i) {
      // Compared position by position, so a.png must come before b.pdf as they were inserted.
      EXPECT_EQ(items[i]["id"], ids[tc.names[i]]);
      EXPECT_EQ(items[i]["file_name"], tc.names[i]);
      // b.pdf is listed as image/png too: the type comes from the row, not from the name's ending.
      EXPECT_EQ(items[i]["content_type"], "image/png");
    }
  }
}

TEST(ExtensionHooks, AcceptAnyBodyAndLogIt) {
  struct Case {
    std::string path;
    std::string_view user;
    std::string body;
    int status;
    std::string logged;  // the log row's detail; none is written unless status is 202
  };
  // The six bytes that are no UTF-8 are logged with FF, FE and the NUL written out as \xff, \xfe
  // and \x00, because a PostgreSQL text column can hold none of them. Valid Chinese text is logged
  // unchanged, and an empty body is accepted with an empty detail.
  const Case cases[] = {
      {"/extensions/notify", kAdmin, R"({"event":"door"})", 202, R"({"event":"door"})"},
      {"/extensions/sensor", kAdmin, "temp=21.5;humidity=40%", 202, "temp=21.5;humidity=40%"},
      {"/extensions/access", kAdmin, "", 202, ""},
      {"/extensions/notify", kAdmin, std::string("\xff\xfeok\0!", 6), 202, R"(\xff\xfeok\x00!)"},
      {"/extensions/notify", kAdmin, "温度 21℃", 202, "温度 21℃"},
      {"/extensions/notify", kTeacher, "{}", 403, ""},
      {"/extensions/sensor", kLabAdmin, "x", 403, ""},
  };
  auto& pool = Stack::get().pool();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " as " + std::string(tc.user));
    Stack::get().token(tc.user);  // signed in before, so its log row comes before the mark
    // The highest id so far marks the start, so the rows read after the call are those it added.
    // An empty log gives 0.
    auto last = number(pool, "SELECT coalesce(max(id), 0) FROM sys_log");
    auto r = Stack::get().call(tc.user, "POST", tc.path, tc.body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, tc.status) << r.body;
    auto rows = pool.query(
        "SELECT username, action, target, detail FROM sys_log WHERE id > $1 ORDER BY id", last);
    ASSERT_TRUE(rows) << rows.error().message;
    if (tc.status != 202) {
      EXPECT_EQ(errorOf(r), "没有权限");
      // A refused call leaves no log row at all.
      EXPECT_EQ(rows->size(), 0);
      continue;
    }
    EXPECT_EQ(r.body, R"({"accepted":true})");
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->text(0, 0), tc.user);
    EXPECT_EQ(rows->text(0, 1), "扩展接口");
    // The log has the full path with its /api/v1 prefix, while the cases and the call give it
    // without.
    EXPECT_EQ(rows->text(0, 2), "/api/v1" + tc.path);
    EXPECT_EQ(rows->text(0, 3), tc.logged);
  }
}

}  // namespace

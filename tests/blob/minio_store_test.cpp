// The S3 store against the test services' object store, whose front checks every SigV4
// signature and payload hash before an S3 server stores anything.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "blob/blob.h"
#include "support/private_services.h"
#include "support/services.h"

namespace {

using testsupport::s3Access;
using testsupport::s3Endpoint;
using testsupport::s3Secret;

blob::MinioOptions optionsFor(const std::string& bucket) {
  return {.endpoint = s3Endpoint(),
          .accessKey = s3Access(),
          .secretKey = s3Secret(),
          .bucket = bucket,
          .useSSL = false};
}

// A bucket name no other test uses.
std::string freshBucket() {
  static std::atomic<int> n{0};
  return "blob-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::shared_ptr<blob::Store> openStore(const std::string& bucket) {
  auto store = blob::NewMinio(optionsFor(bucket));
  if (!store) ADD_FAILURE() << "NewMinio: " << store.error();
  return store ? *store : nullptr;
}

std::expected<void, std::string> putText(blob::Store& store, const std::string& key,
                                         const std::string& text,
                                         const std::string& type = "text/plain") {
  std::istringstream in(text);
  return store.Put(key, in, static_cast<std::int64_t>(text.size()), type);
}

// The blob's bytes, or "<error: ...>".
std::string readText(blob::Store& store, const std::string& key) {
  auto object = store.Open(key);
  if (!object) return "<error: " + object.error() + ">";
  std::ostringstream out;
  if (auto r = object->writeTo(out); !r) return "<error: " + r.error() + ">";
  return out.str();
}

constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct RawAnswer {
  long status = 0;
  std::string body;
};

// One request straight to the object store's front, signed by curl with the given secret
// (none: no Authorization header at all).
RawAnswer rawRequest(const std::string& method, const std::string& path,
                     const std::optional<std::string>& secret, const std::string& body = "",
                     const std::string& payloadHash = kEmptyHash) {
  RawAnswer answer;
  CURL* h = curl_easy_init();
  std::string url = "http://" + s3Endpoint() + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (secret) {
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(h, CURLOPT_USERNAME, s3Access().c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, secret->c_str());
  }
  std::string hashHeader = "x-amz-content-sha256: " + payloadHash;
  curl_slist* headers = curl_slist_append(nullptr, hashHeader.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == "DELETE") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return answer;
}

// A stream of size bytes made on the fly: byte i is patternByte(i).
char patternByte(std::int64_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xFF); }

class PatternBuf : public std::streambuf {
 public:
  explicit PatternBuf(std::int64_t size) : size_(size) {}

 protected:
  int_type underflow() override {
    if (pos_ >= size_) return traits_type::eof();
    auto n = std::min<std::int64_t>(sizeof buf_, size_ - pos_);
    for (std::int64_t i = 0; i < n; ++i) buf_[i] = patternByte(pos_ + i);
    pos_ += n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::int64_t size_;
  std::int64_t pos_ = 0;
  char buf_[64 * 1024];
};

// Checks the bytes written to it against the pattern; fails (like a client that went away)
// once more than failAfter bytes arrived.
class CheckingBuf : public std::streambuf {
 public:
  explicit CheckingBuf(std::int64_t failAfter = -1) : failAfter_(failAfter) {}
  std::int64_t received = 0;
  std::int64_t wrong = 0;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      if (failAfter_ >= 0 && received >= failAfter_) return i;
      if (data[i] != patternByte(received)) ++wrong;
      ++received;
    }
    return n;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  std::int64_t failAfter_;
};

TEST(MinioStore, RoundTripKeepsBytesTypeAndSize) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  std::string data = "specimen photo bytes\n";
  data += std::string("\0\x01\xff\x80", 4);
  ASSERT_TRUE(putText(*store, "specimens/1/photo.png", data, "image/png"));

  auto object = store->Open("specimens/1/photo.png");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->contentType, "image/png");
  EXPECT_EQ(object->size, static_cast<std::int64_t>(data.size()));
  std::ostringstream out;
  ASSERT_TRUE(object->writeTo(out));
  EXPECT_EQ(out.str(), data);

  // Put replaces; Remove deletes, and deleting again still succeeds.
  ASSERT_TRUE(putText(*store, "specimens/1/photo.png", "second", "image/png"));
  EXPECT_EQ(readText(*store, "specimens/1/photo.png"), "second");
  ASSERT_TRUE(store->Remove("specimens/1/photo.png"));
  auto gone = store->Open("specimens/1/photo.png");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("does not exist"), std::string::npos) << gone.error();
  EXPECT_TRUE(store->Remove("specimens/1/photo.png"));

  // An empty blob is a blob.
  ASSERT_TRUE(putText(*store, "empty", "", "application/octet-stream"));
  EXPECT_EQ(readText(*store, "empty"), "");
}

TEST(MinioStore, CreatesAMissingBucketAndFindsAnExistingOne) {
  auto bucket = freshBucket();
  EXPECT_EQ(rawRequest("HEAD", "/" + bucket, s3Secret()).status, 404);
  auto first = openStore(bucket);
  ASSERT_TRUE(first);
  EXPECT_EQ(rawRequest("HEAD", "/" + bucket, s3Secret()).status, 200);
  ASSERT_TRUE(putText(*first, "kept.txt", "kept"));

  // The second store finds the bucket (creating it again would be refused) with its objects.
  auto second = openStore(bucket);
  ASSERT_TRUE(second);
  EXPECT_EQ(readText(*second, "kept.txt"), "kept");
}

TEST(MinioStore, AWrongSecretIsRefused) {
  auto options = optionsFor(freshBucket());
  options.secretKey = "not-the-secret-" + s3Secret();
  auto store = blob::NewMinio(options);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("403"), std::string::npos) << store.error();
  EXPECT_EQ(store.error().find(options.secretKey), std::string::npos) << "the secret leaked";

  // The front itself refuses such a request, and one without a signature, while the same
  // request with the right secret passes: it is the front that checks.
  auto bucket = freshBucket();
  auto good = openStore(bucket);
  ASSERT_TRUE(good);
  ASSERT_TRUE(putText(*good, "a.txt", "a"));
  struct Case {
    std::optional<std::string> secret;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {options.secretKey, 403, "SignatureDoesNotMatch"},
      {std::nullopt, 403, "AccessDenied"},
      {s3Secret(), 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = rawRequest("GET", "/" + bucket + "/a.txt", c.secret);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.code.empty()) {
      EXPECT_NE(answer.body.find(c.code), std::string::npos) << answer.body;
    }
  }
}

// The front compares a body with its declared SHA-256 before the store sees it.
TEST(MinioStore, TheFrontChecksPayloadHashes) {
  auto bucket = freshBucket();
  ASSERT_TRUE(openStore(bucket));
  std::string body = "payload";
  struct Case {
    std::string key, hash;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"right.txt", sha256Hex(body), 200, ""},
      {"unsigned.txt", "UNSIGNED-PAYLOAD", 200, ""},
      {"wrong.txt", sha256Hex("other"), 400, "XAmzContentSHA256Mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto put = rawRequest("PUT", "/" + bucket + "/" + c.key, s3Secret(), body, c.hash);
    EXPECT_EQ(put.status, c.status) << put.body;
    if (!c.code.empty()) {
      EXPECT_NE(put.body.find(c.code), std::string::npos) << put.body;
    }
    auto get = rawRequest("HEAD", "/" + bucket + "/" + c.key, s3Secret());
    EXPECT_EQ(get.status, c.status == 200 ? 200 : 404);
  }
}

TEST(MinioStore, AnUnreachableEndpointFails) {
  auto options = optionsFor("any");
  options.endpoint = "127.0.0.1:" + std::to_string(testsupport::freePort());
  auto store = blob::NewMinio(options);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("HEAD /any"), std::string::npos) << store.error();
}

TEST(MinioStore, BadOptionsAreRefused) {
  struct Case {
    std::string endpoint, access, bucket;
  };
  const Case cases[] = {
      {"", "a", "b"},
      {s3Endpoint(), "", "b"},
      {s3Endpoint(), "a", ""},
      {s3Endpoint(), "a", "a/b"},
      {s3Endpoint(), "a", ".."},
  };
  for (const auto& c : cases) {
    auto store = blob::NewMinio({c.endpoint, c.access, "secret", c.bucket, false});
    EXPECT_FALSE(store) << c.endpoint << " " << c.access << " " << c.bucket;
  }
}

TEST(MinioStore, KeysWithAwkwardCharactersRoundTrip) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  const std::string keys[] = {
      "with space.txt",
      "标本/照片 1.png",
      "a+b=c.pdf",
      "100%.txt",
      "%2F.txt",
      "tilde~name.webp",
      "semi;colon,&$@'!()*.bin",
      "deep/a/b/c/d.txt",
      "UPPER-lower_09.txt",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(putText(*store, key, "content of " + key));
    auto object = store->Open(key);
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->size, static_cast<std::int64_t>(("content of " + key).size()));
    EXPECT_EQ(readText(*store, key), "content of " + key);
  }
  // Each key is its own object: "a+b" is not "a b", "%2F" is not "/".
  EXPECT_EQ(readText(*store, "%2F.txt"), "content of %2F.txt");
  for (const auto& key : keys) EXPECT_TRUE(store->Remove(key)) << key;
  for (const auto& key : keys) EXPECT_FALSE(store->Open(key)) << key;
}

TEST(MinioStore, KeysWithEmptyOrDotSegmentsAreRefused) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  const std::string keys[] = {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../etc/x"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    std::istringstream in("x");
    auto put = store->Put(key, in, 1, "text/plain");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().find("has an empty"), std::string::npos) << put.error();
    EXPECT_FALSE(store->Open(key));
    EXPECT_FALSE(store->Remove(key));
  }
}

TEST(MinioStore, ErrorsNameTheStatusAndTheS3Code) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  // The bucket goes away under the store: S3 answers with an XML error document.
  ASSERT_EQ(rawRequest("DELETE", "/" + bucket, s3Secret()).status, 204);
  auto put = putText(*store, "x.txt", "x");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().find("HTTP 404 NoSuchBucket"), std::string::npos) << put.error();
}

// Runs crosscheck.js (the independent minio client) with the request; its answer, or a
// non-object after a failure that the test was told of.
nlohmann::json crosscheck(const nlohmann::json& request, const std::string& bucket) {
  std::string file = "/tmp/blob-crosscheck-" + bucket + ".json";
  std::ofstream(file) << request.dump();
  std::string command = "node " + testsupport::s3Support() + "/crosscheck.js " + file;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen " << command;
    return nullptr;
  }
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  std::remove(file.c_str());
  if (status != 0) {
    ADD_FAILURE() << "crosscheck failed: " << output;
    return nullptr;
  }
  auto answer = nlohmann::json::parse(output, nullptr, false);
  if (!answer.is_object()) ADD_FAILURE() << "crosscheck answered: " << output;
  return answer;
}

// Reads what we wrote with the independent minio client, and reads what it wrote with ours.
TEST(MinioStore, AgreesWithTheMinioClient) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  const std::vector<std::string> ours = {"ours/with space.txt", "ours/中文 名称.png",
                                         "ours/a+b.pdf", "ours/50%off.txt", "ours/x~y.txt"};
  for (const auto& key : ours) ASSERT_TRUE(putText(*store, key, "ours: " + key, "image/png"));
  const std::vector<std::string> theirs = {"theirs/with space.txt", "theirs/中文 名称.png",
                                           "theirs/a+b.pdf", "theirs/50%off.txt"};

  nlohmann::json request = {
      {"endpoint", s3Endpoint()}, {"access", s3Access()}, {"secret", s3Secret()},
      {"bucket", bucket},         {"read", ours},         {"write", nlohmann::json::array()}};
  for (const auto& key : theirs) {
    request["write"].push_back(
        {{"key", key}, {"text", "theirs: " + key}, {"contentType", "application/pdf"}});
  }
  auto answer = crosscheck(request, bucket);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["read"].size(), ours.size()) << answer.dump();
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& item = answer["read"][i];
    std::string text = "ours: " + ours[i];
    EXPECT_EQ(item["key"], ours[i]);
    EXPECT_EQ(item["size"], text.size()) << ours[i];
    EXPECT_EQ(item["sha256"], sha256Hex(text)) << ours[i];
    EXPECT_EQ(item["contentType"], "image/png") << ours[i];
  }
  for (const auto& key : theirs) {
    auto object = store->Open(key);
    ASSERT_TRUE(object) << key << ": " << object.error();
    EXPECT_EQ(object->contentType, "application/pdf") << key;
    EXPECT_EQ(readText(*store, key), "theirs: " + key);
  }
}

TEST(MinioStore, StreamsALargeBlobBothWays) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  constexpr std::int64_t kSize = 64LL * 1024 * 1024;
  PatternBuf source(kSize);
  std::istream in(&source);
  ASSERT_TRUE(store->Put("large.bin", in, kSize, "application/octet-stream"));

  auto object = store->Open("large.bin");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->size, kSize);
  CheckingBuf sink;
  std::ostream out(&sink);
  ASSERT_TRUE(object->writeTo(out));
  EXPECT_EQ(sink.received, kSize);
  EXPECT_EQ(sink.wrong, 0);
}

TEST(MinioStore, FailingStreamsAreReported) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  constexpr std::int64_t kSize = 4LL * 1024 * 1024;
  PatternBuf source(kSize);
  std::istream in(&source);
  ASSERT_TRUE(store->Put("blob.bin", in, kSize, "application/octet-stream"));

  // The receiver goes away after 100 kB: writeTo stops with an error.
  auto object = store->Open("blob.bin");
  ASSERT_TRUE(object) << object.error();
  CheckingBuf sink(100 * 1024);
  std::ostream out(&sink);
  auto written = object->writeTo(out);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("receiver"), std::string::npos) << written.error();
  EXPECT_LT(sink.received, kSize);

  // A stream shorter than its announced size fails the Put.
  std::istringstream shortStream(std::string(1000, 'x'));
  auto put = store->Put("short.bin", shortStream, 5000, "application/octet-stream");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().find("1000 of 5000"), std::string::npos) << put.error();
}

TEST(MinioStore, ServesConcurrentCallers) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = fmt::format("t{}/blob {}.txt", t, i);
        std::string text = fmt::format("thread {} blob {} {}", t, i, std::string(i * 100, 'z'));
        auto put = putText(*store, key, text);
        std::string got = put ? readText(*store, key) : "<error: " + put.error() + ">";
        if (got != text) {
          ++failures;
          errors[t] = key + ": " + got.substr(0, 200);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

// What a writer holds in memory: a larger blob waits in a temporary file for its commit.
constexpr std::int64_t kInMemory = 1LL << 20;

// Writes size pattern bytes in writes of chunk bytes.
std::expected<void, std::string> writePattern(blob::Writer& writer, std::int64_t size,
                                              std::int64_t chunk) {
  std::string buf;
  for (std::int64_t at = 0; at < size; at += chunk) {
    auto n = std::min(chunk, size - at);
    buf.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) buf[static_cast<std::size_t>(i)] = patternByte(at + i);
    if (auto r = writer.write(buf); !r) return r;
  }
  return {};
}

std::string patternSha256(std::int64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf;
  for (std::int64_t at = 0; at < size; at += 1 << 20) {
    auto n = std::min<std::int64_t>(1 << 20, size - at);
    buf.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) buf[static_cast<std::size_t>(i)] = patternByte(at + i);
    EVP_DigestUpdate(ctx, buf.data(), buf.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Whether the blob under key holds exactly size pattern bytes, or why not.
std::string checkPattern(blob::Store& store, const std::string& key, std::int64_t size) {
  auto object = store.Open(key);
  if (!object) return object.error();
  if (object->size != size) return fmt::format("size {} instead of {}", object->size, size);
  CheckingBuf sink;
  std::ostream out(&sink);
  if (auto r = object->writeTo(out); !r) return r.error();
  if (sink.received != size || sink.wrong != 0) {
    return fmt::format("read {} bytes, {} wrong", sink.received, sink.wrong);
  }
  return "ok";
}

// The multipart uploads begun and neither completed nor aborted in the bucket, as the
// ListMultipartUploads answer of the front.
std::string pendingUploads(const std::string& bucket) {
  auto answer = rawRequest("GET", "/" + bucket + "?uploads=", s3Secret());
  if (answer.status != 200) return fmt::format("HTTP {}: {}", answer.status, answer.body);
  std::string uploads;
  for (auto at = answer.body.find("<Key>"); at != std::string::npos;
       at = answer.body.find("<Key>", at + 1)) {
    uploads += answer.body.substr(at, answer.body.find("</Key>", at) - at + 6);
  }
  return uploads;
}

TEST(MinioStore, CreateRoundTripsBlobsOfEverySize) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  struct Case {
    std::int64_t size, chunk;
  };
  // Around what stays in memory, and in writes that cross it at odd places.
  const Case cases[] = {
      {0, 1},                                  // nothing written
      {1000, 64 * 1024},                       // a small blob
      {kInMemory, 64 * 1024},                  // exactly what memory holds
      {kInMemory + 1, 64 * 1024},              // one byte more: to a file
      {2 * kInMemory + 12345, 100003},         // writes across the move to the file
      {2 * kInMemory, 2 * kInMemory},          // one write past memory at once
      {9 * kInMemory - 7, 9 * kInMemory - 7},  // one large write of everything
  };
  for (const auto& c : cases) {
    auto key = fmt::format("created/{} in {}.bin", c.size, c.chunk);
    SCOPED_TRACE(key);
    auto writer = store->Create(key, "application/x-test", -1);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writePattern(**writer, c.size, c.chunk));
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed) << committed.error();
    writer->reset();
    EXPECT_EQ(checkPattern(*store, key, c.size), "ok");
    auto object = store->Open(key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->contentType, "application/x-test");
  }
  EXPECT_EQ(pendingUploads(bucket), "");
}

// With the size known beforehand the PUT runs while the bytes come. A blob of just that size
// is stored as it is; one shorter or longer is stored whole all the same; and one dropped
// uncommitted, even with every byte written, leaves the key as it was.
TEST(MinioStore, ASizeHintNeverStoresAWrongOrUncommittedBlob) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::int64_t hint, size, chunk;
    bool commit;
  };
  const Case cases[] = {
      {"just that size", 5 * kInMemory + 3, 5 * kInMemory + 3, 256 * 1024, true},
      {"in one write", 3 * kInMemory, 3 * kInMemory, 3 * kInMemory, true},
      {"one byte short", 3 * kInMemory, 3 * kInMemory - 1, 100003, true},
      {"one byte more", 3 * kInMemory, 3 * kInMemory + 1, 100003, true},
      {"far more", 2 * kInMemory, 7 * kInMemory, 64 * 1024, true},
      {"small, below the hint", 4 * kInMemory, 1000, 1000, true},
      {"nothing at all", 4 * kInMemory, 0, 1, true},
      {"every byte, dropped", 3 * kInMemory, 3 * kInMemory, 64 * 1024, false},
      {"half, dropped", 3 * kInMemory, kInMemory + kInMemory / 2, 64 * 1024, false},
      {"a hint of what memory holds", kInMemory, kInMemory, 64 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(putText(*store, "hinted.bin", "old", "text/plain"));
    auto writer = store->Create("hinted.bin", "application/x-test", c.hint);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writePattern(**writer, c.size, c.chunk));
    if (!c.commit) {
      writer->reset();
      EXPECT_EQ(readText(*store, "hinted.bin"), "old");
      continue;
    }
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_FALSE((*writer)->write("x")) << "a committed writer takes no more bytes";
    writer->reset();
    EXPECT_EQ(checkPattern(*store, "hinted.bin", c.size), "ok");
    EXPECT_EQ(store->Open("hinted.bin")->contentType, "application/x-test");
  }
  EXPECT_EQ(pendingUploads(bucket), "");
}

// Many hinted writers at once, each with its own PUT on its own thread: right hints, wrong
// ones and dropped writers side by side.
TEST(MinioStore, SizeHintedWritersRunSideBySide) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::int64_t size = 2 * kInMemory + t * 1000;
      // The hint is right for even threads and one byte long for odd ones.
      const std::int64_t hint = size + (t % 2);
      for (bool commit : {true, false}) {
        auto key = fmt::format("side/{}-{}.bin", t, commit ? "kept" : "dropped");
        auto writer = store->Create(key, "application/octet-stream", hint);
        if (!writer) {
          errors[t] = key + ": " + writer.error();
          return;
        }
        if (auto w = writePattern(**writer, size, 64 * 1024); !w) {
          errors[t] = key + ": " + w.error();
          return;
        }
        if (!commit) continue;  // the writer goes uncommitted
        if (auto c = (*writer)->commit(); !c) {
          errors[t] = key + ": " + c.error();
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(errors[t], "");
    EXPECT_EQ(checkPattern(*store, fmt::format("side/{}-kept.bin", t), 2 * kInMemory + t * 1000),
              "ok");
    EXPECT_FALSE(store->Open(fmt::format("side/{}-dropped.bin", t)));
  }
}

// The store refuses the PUT that began with the writer (the bucket went before the first
// byte): the writer still takes every byte, and its commit reports the store's own error.
TEST(MinioStore, ASizeHintedPutRefusedEarlyFailsOnlyAtCommit) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  auto removed = rawRequest("DELETE", "/" + bucket, s3Secret());
  ASSERT_EQ(removed.status, 204) << removed.body;
  constexpr std::int64_t kSize = 4 * kInMemory;
  auto writer = store->Create("gone.bin", "application/octet-stream", kSize);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writePattern(**writer, kSize, 64 * 1024));
  auto committed = (*writer)->commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().find("NoSuchBucket"), std::string::npos) << committed.error();
  writer->reset();
  ASSERT_TRUE(openStore(bucket));
  EXPECT_FALSE(store->Open("gone.bin"));
}

// A blob that waited in a file, as the independent client reads it.
TEST(MinioStore, AStreamedBlobAgreesWithTheMinioClient) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  constexpr std::int64_t kSize = kInMemory + 4321;
  auto writer = store->Create("parts/中文 a+b.bin", "image/webp", -1);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writePattern(**writer, kSize, 64 * 1024));
  ASSERT_TRUE((*writer)->commit());

  nlohmann::json request = {{"endpoint", s3Endpoint()},
                            {"access", s3Access()},
                            {"secret", s3Secret()},
                            {"bucket", bucket},
                            {"read", {"parts/中文 a+b.bin"}}};
  auto answer = crosscheck(request, bucket);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["read"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["read"][0]["size"], kSize);
  EXPECT_EQ(answer["read"][0]["sha256"], patternSha256(kSize));
  EXPECT_EQ(answer["read"][0]["contentType"], "image/webp");
}

// Until commit the old blob stays; a writer dropped uncommitted leaves the key as it was and
// no upload behind, whether its bytes were in memory or in a file.
TEST(MinioStore, AWriterDroppedUncommittedLeavesNothing) {
  auto bucket = freshBucket();
  auto store = openStore(bucket);
  ASSERT_TRUE(store);
  ASSERT_TRUE(putText(*store, "kept.txt", "old", "text/plain"));
  const std::int64_t sizes[] = {0, 1000, kInMemory, 2 * kInMemory + 1};
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    for (const std::string key : {"kept.txt", "new.bin"}) {
      auto writer = store->Create(key, "application/octet-stream", -1);
      ASSERT_TRUE(writer) << writer.error();
      ASSERT_TRUE(writePattern(**writer, size, 64 * 1024));
      EXPECT_EQ(readText(*store, "kept.txt"), "old");
      // Nothing goes to the store before the commit.
      EXPECT_EQ(pendingUploads(bucket), "");
      writer->reset();
    }
    EXPECT_EQ(readText(*store, "kept.txt"), "old");
    EXPECT_FALSE(store->Open("new.bin"));
    EXPECT_EQ(pendingUploads(bucket), "");
  }
}

TEST(MinioStore, CreateReplacesABlobWithItsNewType) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  for (auto size : {kInMemory + 10, std::int64_t{10}, std::int64_t{0}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(putText(*store, "photo", "old bytes", "text/plain"));
    auto writer = store->Create("photo", "image/png", -1);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writePattern(**writer, size, 1 << 20));
    ASSERT_TRUE((*writer)->commit());
    EXPECT_EQ(checkPattern(*store, "photo", size), "ok");
    EXPECT_EQ(store->Open("photo")->contentType, "image/png");
  }
}

TEST(MinioStore, AWriterIsDoneAfterCommit) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  auto writer = store->Create("once.txt", "text/plain", -1);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("once"));
  ASSERT_TRUE((*writer)->commit());
  EXPECT_FALSE((*writer)->write("more"));
  EXPECT_FALSE((*writer)->commit());
  EXPECT_EQ(readText(*store, "once.txt"), "once");
}

TEST(MinioStore, CreateRefusesKeysWithEmptyOrDotSegments) {
  auto store = openStore(freshBucket());
  ASSERT_TRUE(store);
  for (const std::string key : {"", "/a", "a/", "a//b", ".", "..", "a/../b"}) {
    auto writer = store->Create(key, "text/plain", -1);
    ASSERT_FALSE(writer) << key;
    EXPECT_NE(writer.error().find("has an empty"), std::string::npos) << writer.error();
  }
}

// The bucket goes away while a blob is written: the S3 error reaches write or commit, the
// writer refuses to go on, and nothing is stored.
TEST(MinioStore, AStoreErrorMidWayFailsTheWriter) {
  struct Case {
    std::int64_t before, after;  // bytes written before and after the bucket goes
    bool writeFails;             // else the commit fails
  };
  // The store is reached only at commit, wherever the bytes waited.
  const Case cases[] = {
      {1000, 0, false},
      {kInMemory, 2 * kInMemory, false},
      {2 * kInMemory + 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", c.before, c.after));
    auto bucket = freshBucket();
    auto store = openStore(bucket);
    ASSERT_TRUE(store);
    auto writer = store->Create("gone.bin", "application/octet-stream", -1);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writePattern(**writer, c.before, 64 * 1024));
    auto removed = rawRequest("DELETE", "/" + bucket, s3Secret());
    ASSERT_EQ(removed.status, 204) << removed.body;

    auto written = writePattern(**writer, c.after, 64 * 1024);
    EXPECT_EQ(written.has_value(), !c.writeFails);
    auto committed = (*writer)->commit();
    ASSERT_FALSE(committed);
    const auto& error = c.writeFails ? written.error() : committed.error();
    EXPECT_NE(error.find("NoSuchBucket"), std::string::npos) << error;
    EXPECT_FALSE((*writer)->write("x")) << "a failed writer takes no more bytes";
    writer->reset();

    // The bucket made again holds neither the object nor an upload.
    ASSERT_TRUE(openStore(bucket));
    EXPECT_FALSE(store->Open("gone.bin"));
    EXPECT_EQ(pendingUploads(bucket), "");
  }
}

// The front checks the signature over the canonical query: sorted, every name with "=".
TEST(MinioStore, TheFrontChecksTheSignedQuery) {
  auto bucket = freshBucket();
  ASSERT_TRUE(openStore(bucket));
  struct Case {
    std::string method, target;  // target: below the bucket
    long status;
  };
  // curl signs the query as written: only the canonical form matches the front's signature.
  const Case cases[] = {
      {"GET", "?uploads=", 200},
      {"GET", "?uploads", 403},
      {"PUT", "/k?partNumber=1&uploadId=ab", 404},  // past the check: no such upload
      {"PUT", "/k?uploadId=ab&partNumber=1", 403},
      {"DELETE", "/k?uploadId=ab", 404},
      {"DELETE", "/k?uploadId=a%62", 403},  // "b" needs no escape: the front's form differs
  };
  for (const auto& c : cases) {
    auto answer =
        rawRequest(c.method, "/" + bucket + c.target, s3Secret(), "x", "UNSIGNED-PAYLOAD");
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body;
  }
}

}  // namespace

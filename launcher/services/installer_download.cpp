#include "launcher/services/installer_download.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "launcher/core/text.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCancelled = "cancelled";
constexpr const char* kShaMismatch = "sha256_mismatch";

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::string trimmed = trim(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty())
    return std::nullopt;
  return value;
}

// "bytes START-END/TOTAL": START, and TOTAL when it is a number.
struct ContentRange {
  std::int64_t start = 0;
  std::optional<std::int64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view text) {
  std::string value = trim(text);
  if (lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  std::string_view rest = std::string_view(value).substr(6);
  auto dash = rest.find('-');
  auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto start = parseInt(rest.substr(0, dash));
  if (!start) return std::nullopt;
  return ContentRange{*start, parseInt(rest.substr(slash + 1))};
}

void later(std::function<void()> fn) { engine::Runtime::get().post(std::move(fn)); }

}  // namespace

void CancelToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (auto fn = std::exchange(onCancel_, nullptr)) fn();
}

void CancelToken::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    if (fn) fn();
    return;
  }
  onCancel_ = std::move(fn);
}

// A transfer is never cancelled inside one of its own handlers (that would pull the handler
// from under itself): it is cancelled as an event of its own, and the generation number makes
// the handlers of a transfer that was given up ignore what still arrives. The download lives as
// long as a transfer, a digest or an event of the loop refers to it.

std::shared_ptr<InstallerDownload> InstallerDownload::create(
    Request request, Progress progress, std::function<void(InstallerResult)> done,
    std::function<void()> release) {
  return std::shared_ptr<InstallerDownload>(new InstallerDownload(
      std::move(request), std::move(progress), std::move(done), std::move(release)));
}

InstallerDownload::InstallerDownload(Request request, Progress progress,
                                     std::function<void(InstallerResult)> done,
                                     std::function<void()> release)
    : req_(std::move(request)),
      progress_(std::move(progress)),
      done_(std::move(done)),
      release_(std::move(release)) {}

InstallerDownload::~InstallerDownload() { (void)closeFile(); }

void InstallerDownload::start() {
  if (abandoned_) return;
  if (finished_) {  // cancelled while it waited
    if (release_) release_();
    return;
  }
  started_ = true;
  InstallerCache::find(req_.info, req_.dest,
                       [self = shared_from_this()](std::optional<fs::path> cached) {
                         if (self->gone()) return;
                         if (cached) {
                           self->report(1, 1);
                           return self->finish(*cached);
                         }
                         self->prepare();
                       });
}

void InstallerDownload::cancel() {
  if (gone()) return;
  auto self = shared_from_this();
  if (!started_) {
    finished_ = true;
    later([self] {
      if (!self->abandoned_ && self->done_) self->done_(std::unexpected(std::string(kCancelled)));
    });
    return;
  }
  stopTransfer();
  // Told as an event of the loop, not inside the caller's cancel().
  later([self] { self->fail(kCancelled); });
}

void InstallerDownload::abandon() {
  abandoned_ = true;
  ++generation_;
  if (auto running = std::move(transfer_)) running->cancel();
  (void)closeFile();
}

void InstallerDownload::report(std::int64_t got, std::int64_t total) {
  if (progress_) progress_(got, total);
}

// The end: the transfer stopped, the file closed, the destination handed to the next writer,
// done told.
void InstallerDownload::finish(InstallerResult result) {
  if (gone()) return;
  finished_ = true;
  stopTransfer();
  (void)closeFile();
  if (release_) release_();
  if (done_) done_(std::move(result));
}

void InstallerDownload::stopTransfer() {
  ++generation_;
  if (!transfer_) return;
  later([running = std::move(transfer_)] { running->cancel(); });
}

std::expected<void, std::string> InstallerDownload::closeFile() {
  if (!file_) return {};
  auto result = file_->close();
  file_.reset();
  return result;
}

engine::HttpRequest InstallerDownload::request(const char* method) const {
  engine::HttpRequest r;
  r.method = method;
  r.url = req_.url;
  r.connectTimeout = req_.connectLimit;
  r.receiveTimeout = req_.receiveLimit;
  r.followRedirects = true;
  return r;
}

void InstallerDownload::prepare() {
  const fs::path& dest = req_.dest;
  if (auto made = engine::makePrivateDirectory(dest.parent_path()); !made)
    return fail(made.error());
  // Whatever is in the destination's place that is not a plain file (a link among them) is
  // taken away; a link goes, what it points to stays.
  std::error_code ec;
  auto status = fs::symlink_status(dest, ec);
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    if (fs::is_directory(status)) return fail(dest.string() + " is a folder");
    removeQuietly(dest);
  }
  existing_ = plainFileSize(dest).value_or(0);
  head();
}

void InstallerDownload::head() {
  auto self = shared_from_this();
  int gen = ++generation_;
  auto length = std::make_shared<std::optional<std::int64_t>>();
  engine::HttpHandlers handlers;
  handlers.onHead = [length](const engine::HttpHead& h) {
    if (h.status < 200 || h.status > 299) return;
    if (auto value = h.header("content-length")) *length = parseInt(*value);
  };
  handlers.onData = [](std::string_view) {};
  handlers.onDone = [self, gen, length](std::optional<std::string> error) {
    if (!self->current(gen)) return;
    self->transfer_.reset();
    if (!error && *length && **length >= 0) self->remote_ = *length;
    self->afterHead();
  };
  transfer_ = engine::httpSend(request("HEAD"), std::move(handlers));
}

void InstallerDownload::afterHead() {
  // A file longer than the server's is not a part of it.
  if (remote_ && existing_ > *remote_) {
    removeQuietly(req_.dest);
    existing_ = 0;
  }
  if (existing_ > 0 && remote_ && existing_ == *remote_) {
    InstallerCache::verify(req_.dest, req_.info.sha256, [self = shared_from_this()](bool ok) {
      if (self->gone()) return;
      if (ok) {
        InstallerCache::remember(self->req_.info, self->req_.dest, self->existing_);
        self->report(self->existing_, *self->remote_);
        return self->finish(self->req_.dest);
      }
      removeQuietly(self->req_.dest);
      self->existing_ = 0;
      self->get(/*mayResume=*/false);
    });
    return;
  }
  get(/*mayResume=*/true);
}

void InstallerDownload::get(bool mayResume) {
  rangeAsked_ = mayResume && existing_ > 0;
  if (!rangeAsked_) existing_ = 0;
  received_ = existing_;
  expected_.reset();
  auto self = shared_from_this();
  int gen = ++generation_;
  auto r = request("GET");
  if (rangeAsked_) r.headers.emplace_back("Range", "bytes=" + std::to_string(existing_) + "-");
  engine::HttpHandlers handlers;
  handlers.onHead = [self, gen](const engine::HttpHead& h) {
    if (self->current(gen)) self->onHead(h);
  };
  handlers.onData = [self, gen](std::string_view chunk) {
    if (self->current(gen)) self->onData(chunk);
  };
  handlers.onDone = [self, gen](std::optional<std::string> error) {
    if (!self->current(gen)) return;
    self->transfer_.reset();
    self->onDone(std::move(error));
  };
  transfer_ = engine::httpSend(r, std::move(handlers));
}

void InstallerDownload::onHead(const engine::HttpHead& h) {
  const fs::path& dest = req_.dest;
  if (h.status != 200 && h.status != 206)
    return fail("the download answered HTTP " + std::to_string(h.status));
  std::optional<ContentRange> range;
  if (h.status == 206) {
    range = h.header("content-range").and_then(parseContentRange);
    // Bytes from elsewhere than the file's end would corrupt it: once, start again from byte 0
    // without a range.
    if (!range || range->start != existing_) {
      if (retried_ || !rangeAsked_)
        return fail("the download's Content-Range does not start at byte " +
                    std::to_string(existing_));
      retried_ = true;
      stopTransfer();
      removeQuietly(dest);
      existing_ = 0;
      later([self = shared_from_this(), gen = generation_] {
        if (self->current(gen)) self->get(/*mayResume=*/false);
      });
      return;
    }
  } else if (rangeAsked_) {
    // The server ignored the range: the whole file comes again.
    removeQuietly(dest);
    existing_ = 0;
    received_ = 0;
  }
  auto opened = engine::openOutputFile(dest, /*append=*/existing_ > 0);
  if (!opened) return fail(opened.error());
  file_ = std::move(*opened);

  auto length = h.header("content-length").and_then(parseInt);
  if (remote_)
    expected_ = remote_;
  else if (length && *length >= 1)
    expected_ = existing_ + *length;
  else if (range && range->total)
    expected_ = range->total;
}

void InstallerDownload::onData(std::string_view chunk) {
  if (!file_) return;
  received_ += std::int64_t(chunk.size());
  // More than announced is not the file: nothing of it is kept.
  if (expected_ && received_ > *expected_) {
    (void)closeFile();
    removeQuietly(req_.dest);
    return fail("the download is longer than the announced " + std::to_string(*expected_) +
                " bytes");
  }
  if (auto written = file_->write(chunk); !written) return fail(written.error());
  if (expected_) report(received_, *expected_);
}

void InstallerDownload::onDone(std::optional<std::string> error) {
  if (error) return fail(*error);  // the partial file stays for a later resume
  if (!file_) return fail("the download ended without a body");
  if (auto closed = closeFile(); !closed) return fail(closed.error());
  // A short file is kept for a resume, never recorded as complete.
  if (expected_ && received_ != *expected_)
    return fail("the download ended after " + std::to_string(received_) + " of " +
                std::to_string(*expected_) + " bytes");
  InstallerCache::verify(req_.dest, req_.info.sha256, [self = shared_from_this()](bool ok) {
    if (self->gone()) return;
    const fs::path& dest = self->req_.dest;
    if (!ok) {
      removeQuietly(dest);
      return self->fail(kShaMismatch);
    }
    auto size = plainFileSize(dest);
    if (!size) return self->fail(dest.string() + " went away");
    InstallerCache::remember(self->req_.info, dest, *size);
    self->finish(dest);
  });
}

}  // namespace launcher

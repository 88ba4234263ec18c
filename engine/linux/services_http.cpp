// The HTTP client on QNetworkAccessManager. Qt has one transfer timeout per request; the
// separate connect and receive limits come from a timer of our own: the connect phase ends when
// the request was sent (requestSent), then the receive limit runs for the response head and
// again for every wait for more of the body.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <string>

#include "engine/engine.h"
#include "services_loop.h"

namespace engine {
namespace {

using qt::postToUi;

// One manager per thread, made on first use; it goes with its thread (or the application).
QNetworkAccessManager& networkManager() {
  thread_local QPointer<QNetworkAccessManager> manager;
  if (!manager) {
    QThread* thread = QThread::currentThread();
    if (thread == QCoreApplication::instance()->thread()) {
      manager = new QNetworkAccessManager(QCoreApplication::instance());
    } else {  // a thread object lives in its parent thread: it cannot be the parent here
      manager = new QNetworkAccessManager;
      QObject::connect(thread, &QThread::finished, manager, &QObject::deleteLater);
    }
  }
  return *manager;
}

// Qt turns error statuses into reply errors; for us they are answers, reported in the head.
// These are the codes Qt gives for 4xx and 5xx statuses.
bool isStatusError(QNetworkReply::NetworkError error) {
  return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::ContentGoneError &&
          error != QNetworkReply::ContentReSendError) ||
         error == QNetworkReply::UnknownContentError ||
         (error >= QNetworkReply::InternalServerError &&
          error <= QNetworkReply::UnknownServerError);
}

// The most of a response's body held between the network and the handlers.
constexpr qint64 kReadBuffer = 4 << 20;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class Transfer final : public HttpTransfer, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(HttpRequest request, HttpHandlers handlers)
      : request_(std::move(request)), handlers_(std::move(handlers)), timer_(new QTimer) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);  // a limit never passes early
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { limitPassed(); });
  }
  ~Transfer() override {
    timer_->stop();
    QObject::disconnect(timer_.get(), nullptr, nullptr, nullptr);
  }
  void launch() {
    self_ = shared_from_this();
    postToUi([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->start();
    });
  }

  void cancel() override { end(std::nullopt, /*report=*/false); }

 private:
  enum class Phase { kConnect, kReceive };

  void start() {
    if (ended_) return;
    QUrl url(QString::fromStdString(request_.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
      end("invalid URL: " + request_.url, true);
      return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         request_.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                  : QNetworkRequest::ManualRedirectPolicy);
    bool encodingChosen = false;
    for (const auto& [name, value] : request_.headers) {
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
      encodingChosen |= QByteArray::fromStdString(name).toLower() == "accept-encoding";
    }
    // Bytes as the server sends them: a Range and Content-Length then count the same bytes.
    if (!encodingChosen) request.setRawHeader("Accept-Encoding", "identity");

    auto& manager = networkManager();
    if (request_.method == "GET")
      reply_ = manager.get(request);
    else if (request_.method == "HEAD")
      reply_ = manager.head(request);
    else
      reply_ = manager.sendCustomRequest(request, QByteArray::fromStdString(request_.method));

    // Qt's network thread would otherwise buffer the body without bound whenever it arrives
    // faster than the UI thread takes it (a large download on loopback); a full buffer makes
    // it stop reading the socket until we have read on, so memory stays flat.
    reply_->setReadBufferSize(kReadBuffer);
    context_ = std::make_unique<QObject>();
    QObject::connect(reply_, &QNetworkReply::requestSent, context_.get(), [this] {
      if (phase_ == Phase::kConnect) enterReceive();
    });
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, context_.get(), [this] {
      enterReceive();
      if (isFinalHead()) sendHead();
    });
    QObject::connect(reply_, &QNetworkReply::readyRead, context_.get(), [this] {
      enterReceive();
      readBody();
    });
    QObject::connect(reply_, &QNetworkReply::finished, context_.get(), [this] { finished(); });
    if (request_.connectTimeout.count() > 0) timer_->start(request_.connectTimeout);
  }

  // Restarts the receive limit: the response has moved on (or the request went out).
  void enterReceive() {
    phase_ = Phase::kReceive;
    if (request_.receiveTimeout.count() > 0)
      timer_->start(request_.receiveTimeout);
    else
      timer_->stop();
  }

  bool isFinalHead() const {
    auto status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return false;
    // A redirect that Qt follows is not the answer.
    return !(request_.followRedirects && isRedirect(status.toInt()) &&
             reply_->hasRawHeader("Location"));
  }

  void sendHead() {
    if (headSent_ || ended_) return;
    headSent_ = true;
    HttpHead head;
    head.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& [name, value] : reply_->rawHeaderPairs())
      head.headers.emplace_back(name.toStdString(), value.toStdString());
    if (handlers_.onHead) handlers_.onHead(head);
  }

  void readBody() {
    if (ended_) return;
    auto keep = shared_from_this();  // a handler may cancel and drop the last handle
    if (!headSent_ && isFinalHead()) sendHead();
    while (!ended_ && reply_->bytesAvailable() > 0) {
      QByteArray chunk = reply_->read(1 << 20);
      if (handlers_.onData) handlers_.onData(std::string_view(chunk.constData(), chunk.size()));
    }
  }

  void finished() {
    auto keep = shared_from_this();
    timer_->stop();
    readBody();
    if (ended_) return;
    auto error = reply_->error();
    bool answered = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (error == QNetworkReply::NoError || (answered && isStatusError(error))) {
      sendHead();
      if (!ended_) end(std::nullopt, true);
      return;
    }
    end(reply_->errorString().toStdString(), true);
  }

  void limitPassed() {
    if (ended_) return;
    auto keep = shared_from_this();
    std::string text;
    if (phase_ == Phase::kConnect)
      text = "connect timeout: the request was not sent within " +
             std::to_string(request_.connectTimeout.count()) + " ms";
    else if (!headSent_)
      text = "receive timeout: no response head within " +
             std::to_string(request_.receiveTimeout.count()) + " ms";
    else
      text = "receive timeout: no more of the body within " +
             std::to_string(request_.receiveTimeout.count()) + " ms";
    end(std::move(text), true);
  }

  // The one way out: stops the reply, then reports (unless cancelled) and lets go of itself.
  void end(std::optional<std::string> error, bool report) {
    if (ended_) return;
    ended_ = true;
    timer_->stop();
    if (context_) {  // no more of the reply's signals reach us, even from inside one of them
      if (reply_) QObject::disconnect(reply_, nullptr, context_.get(), nullptr);
      context_.release()->deleteLater();
    }
    if (reply_) {
      if (!reply_->isFinished()) reply_->abort();
      reply_->deleteLater();
    }
    auto done = std::move(handlers_.onDone);
    handlers_ = {};
    auto keep = std::move(self_);
    if (report && done) done(std::move(error));
  }

  HttpRequest request_;
  HttpHandlers handlers_;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<QObject> context_;
  qt::LaterPtr<QTimer> timer_;
  Phase phase_ = Phase::kConnect;
  bool headSent_ = false;
  bool ended_ = false;
  std::shared_ptr<Transfer> self_;  // a running transfer keeps itself until its end
};

}  // namespace

std::shared_ptr<HttpTransfer> httpSend(const HttpRequest& request, HttpHandlers handlers) {
  auto transfer = std::make_shared<Transfer>(request, std::move(handlers));
  transfer->launch();
  return transfer;
}

}  // namespace engine

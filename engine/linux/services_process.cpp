// Child processes on QProcess. QProcess stops reading a child's pipes when the child exits, so
// the last lines of a script, or what a grandchild still writes into the inherited pipe, would
// be lost. Standard output and error therefore go through pipes of our own, set up in the child
// just before exec and read here to their end; the process is finished for the caller only
// when it exited and both pipes reached end of file.
#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/engine.h"
#include "services_loop.h"

namespace engine {
namespace {

using qt::LaterPtr;
using qt::postToUi;

// The parent's end of one output pipe, read without blocking as the loop says it is readable.
struct OutputPipe {
  int fd = -1;
  int childEnd = -1;
  LaterPtr<QSocketNotifier> notifier;

  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    fd = ends[0];
    childEnd = ends[1];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  void closeChildEnd() {
    if (childEnd >= 0) ::close(childEnd);
    childEnd = -1;
  }
  void close() {
    closeChildEnd();
    if (notifier) {
      notifier->setEnabled(false);
      QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
      notifier.reset();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool atEnd() const { return fd < 0; }
};

class ChildProcess final : public Process, public std::enable_shared_from_this<ChildProcess> {
 public:
  ChildProcess(const ProcessOptions& options, ProcessHandlers handlers)
      : options_(options), handlers_(std::move(handlers)), process_(new QProcess) {}
  ~ChildProcess() override {
    out_.close();
    err_.close();
    QObject::disconnect(process_.get(), nullptr, nullptr, nullptr);
  }

  std::expected<void, std::string> start(const std::string& program) {
    if (!out_.open() || !err_.open()) return std::unexpected(std::strerror(errno));
    QStringList arguments;
    for (const auto& argument : options_.arguments) arguments << QString::fromStdString(argument);
    process_->setProgram(QString::fromStdString(program));
    process_->setArguments(arguments);
    if (!options_.workingDirectory.empty())
      process_->setWorkingDirectory(QString::fromStdString(options_.workingDirectory.string()));
    // Qt's own channels go nowhere; the child's 1 and 2 become our pipes just before exec.
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->setChildProcessModifier([out = out_.childEnd, err = err_.childEnd] {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
    });

    QObject::connect(process_.get(), &QProcess::finished,
                     [this](int exitCode, QProcess::ExitStatus status) {
                       exited(status == QProcess::NormalExit ? exitCode : -1);
                     });
    QObject::connect(process_.get(), &QProcess::errorOccurred, [this](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart) failedToStart(process_->errorString().toStdString());
    });

    starting_ = true;
    process_->start();
    starting_ = false;
    out_.closeChildEnd();
    err_.closeChildEnd();
    if (startError_) {
      out_.close();
      err_.close();
      return std::unexpected(*startError_);
    }
    pid_ = process_->processId();  // kept: Qt forgets it once the process is gone
    watch(out_, handlers_.onStdout);
    watch(err_, handlers_.onStderr);
    self_ = shared_from_this();
    return {};
  }

  std::int64_t pid() const override { return pid_; }

  void kill() override {
    if (reported_ || startError_) return;
    killed_ = true;
    if (!exited_) {
      process_->kill();
      return;
    }
    // Exited already, its pipes held open by children of its own: stop waiting for them.
    drain(out_, handlers_.onStdout, false);
    drain(err_, handlers_.onStderr, false);
    settleIfDone();
  }

 private:
  void watch(OutputPipe& pipe, const std::function<void(std::string_view)>& handler) {
    pipe.notifier.reset(new QSocketNotifier(pipe.fd, QSocketNotifier::Read));
    QObject::connect(pipe.notifier.get(), &QSocketNotifier::activated, [this, &pipe, &handler] {
      auto keep = shared_from_this();
      drain(pipe, handler, /*untilEnd=*/true);
      settleIfDone();
    });
  }

  // Reads what the pipe holds now; closes it at its end (or, when untilEnd is false, anyway).
  void drain(OutputPipe& pipe, const std::function<void(std::string_view)>& handler,
             bool untilEnd) {
    std::array<char, 65536> buffer;
    while (!pipe.atEnd()) {
      ssize_t count = ::read(pipe.fd, buffer.data(), buffer.size());
      if (count > 0) {
        if (handler) handler(std::string_view(buffer.data(), std::size_t(count)));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && untilEnd) return;
      pipe.close();  // end of file, a read error, or no waiting wanted
    }
  }

  void exited(int exitCode) {
    exited_ = true;
    exitCode_ = exitCode;
    // A killed process's pipes may stay open in its children: what is there now is all we take.
    if (killed_) {
      drain(out_, handlers_.onStdout, false);
      drain(err_, handlers_.onStderr, false);
    }
    settleIfDone();
  }

  void failedToStart(std::string text) {
    if (starting_) {
      startError_ = std::move(text);
      return;
    }
    startError_ = std::move(text);
    // Reported as an event of its own: this runs inside QProcess's signal, and the report may
    // let go of the last handle.
    postToUi([self = shared_from_this()] {
      self->out_.close();
      self->err_.close();
      auto handler = std::move(self->handlers_.onStartError);
      self->handlers_ = {};
      self->self_.reset();
      if (handler) handler(*self->startError_);
    });
  }

  void settleIfDone() {
    if (!exited_ || !out_.atEnd() || !err_.atEnd() || reported_) return;
    reported_ = true;
    postToUi([self = shared_from_this()] {
      auto handler = std::move(self->handlers_.onFinished);
      self->handlers_ = {};
      self->self_.reset();
      if (handler) handler(self->exitCode_);
    });
  }

  ProcessOptions options_;
  ProcessHandlers handlers_;
  LaterPtr<QProcess> process_;
  OutputPipe out_, err_;
  bool starting_ = false, exited_ = false, killed_ = false, reported_ = false;
  int exitCode_ = -1;
  std::int64_t pid_ = 0;
  std::optional<std::string> startError_;
  std::shared_ptr<ChildProcess> self_;  // a running process keeps itself until its report
};

// What can be known before starting: the program is found and executable, the folder exists.
std::expected<std::string, std::string> resolveProgram(const ProcessOptions& options) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!options.workingDirectory.empty() && !fs::is_directory(options.workingDirectory, error))
    return std::unexpected("working folder not found: " + options.workingDirectory.string());
  if (options.program.empty()) return std::unexpected(std::string("no program given"));
  if (options.program.find('/') == std::string::npos) {
    QString found = QStandardPaths::findExecutable(QString::fromStdString(options.program));
    if (found.isEmpty())
      return std::unexpected("program not found in the search path: " + options.program);
    return found.toStdString();
  }
  fs::path path(options.program);
  if (path.is_relative() && !options.workingDirectory.empty())
    path = options.workingDirectory / path;
  if (!fs::is_regular_file(path, error))
    return std::unexpected("program not found: " + path.string());
  if (::access(path.c_str(), X_OK) != 0)
    return std::unexpected("program not executable: " + path.string());
  return fs::absolute(path, error).string();
}

}  // namespace

std::expected<void, std::string> startDetached(const ProcessOptions& options) {
  auto program = resolveProgram(options);
  if (!program) return std::unexpected(program.error());
  QProcess process;
  QStringList arguments;
  for (const auto& argument : options.arguments) arguments << QString::fromStdString(argument);
  process.setProgram(QString::fromStdString(*program));
  process.setArguments(arguments);
  if (!options.workingDirectory.empty())
    process.setWorkingDirectory(QString::fromStdString(options.workingDirectory.string()));
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // Qt tells an exec that failed in the detached child, as well as a fork that did.
  if (!process.startDetached()) return std::unexpected(process.errorString().toStdString());
  return {};
}

std::expected<std::shared_ptr<Process>, std::string> startProcess(const ProcessOptions& options,
                                                                  ProcessHandlers handlers) {
  auto program = resolveProgram(options);
  if (!program) return std::unexpected(program.error());
  auto process = std::make_shared<ChildProcess>(options, std::move(handlers));
  if (auto started = process->start(*program); !started) return std::unexpected(started.error());
  return process;
}

}  // namespace engine

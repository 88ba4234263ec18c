// Child processes with CreateProcessW. The child's standard output and error are pipes of our
// own, read with overlapped I/O by one thread per process that also waits for the process's
// end; standard input is a pipe that nobody writes to. The process is finished for the caller
// only when it exited and both pipes reached their end, so that neither the last lines before
// the exit nor what a grandchild still writes into the inherited pipes are lost, unless the
// process was killed: then what the pipes hold at its end is all that is taken.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "engine/engine.h"
#include "services_loop.h"
#include "services_win.h"
#include "unicode_win.h"

namespace engine {
namespace {

using win::narrowToUtf8;
using win::ownHandle;
using win::pathText;
using win::postToUi;
using win::UniqueHandle;
using win::widenUtf8;

// ---- The command line ----

// One argument as the Microsoft C runtime (and CommandLineToArgvW) reads it back: quoted when
// it is empty or holds white space or a quote; inside quotes, a run of backslashes is doubled
// when a quote (escaped or the closing one) follows it, and left alone otherwise.
void appendArgument(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program's own name comes first, quoted when it holds a space: the runtime reads the first
// word up to the next quote or space without any backslash rules.
std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring line =
      program.find_first_of(L" \t") == std::wstring::npos ? program : L"\"" + program + L"\"";
  for (const auto& argument : arguments) appendArgument(line, widenUtf8(argument));
  return line;
}

// ---- Finding the program ----

std::expected<std::wstring, std::string> resolveProgram(const ProcessOptions& options) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!options.workingDirectory.empty() && !fs::is_directory(options.workingDirectory, error))
    return std::unexpected("working folder not found: " + pathText(options.workingDirectory));
  if (options.program.empty()) return std::unexpected(std::string("no program given"));
  std::wstring program = widenUtf8(options.program);
  if (program.find_first_of(L"\\/") == std::wstring::npos) {
    // The system's search order (the program's folder, the system folders, PATH); a name
    // without an extension is looked for as name.exe.
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = SearchPathW(nullptr, program.c_str(), L".exe", DWORD(found.size()),
                                 found.data(), nullptr);
      if (length == 0)
        return std::unexpected("program not found in the search path: " + options.program);
      if (length < found.size()) {
        found.resize(length);
        break;
      }
      found.resize(length);
    }
    if (!fs::is_regular_file(fs::path(found), error))
      return std::unexpected("program not found in the search path: " + options.program);
    return found;
  }
  fs::path path(program);
  if (path.is_relative() && !options.workingDirectory.empty())
    path = options.workingDirectory / path;
  if (!fs::is_regular_file(path, error))
    return std::unexpected("program not found: " + pathText(path));
  return fs::absolute(path, error).native();
}

// ---- Starting ----

// An attribute list that lets the child inherit exactly these handles and no other inheritable
// handle of ours (another thread's pipe, say).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // A handle named twice makes the start fail.
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return error_ ? nullptr : list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// Starts the program with these three standard handles (inheritable), and inherits nothing else.
std::expected<PROCESS_INFORMATION, std::string> create(const std::wstring& program,
                                                       const ProcessOptions& options,
                                                       std::array<HANDLE, 3> streams, DWORD flags) {
  InheritList inherit({streams.begin(), streams.end()});
  if (!inherit.get())
    return std::unexpected("cannot start " + narrowToUtf8(program) + ": " +
                           win::systemErrorText(inherit.error()));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  startup.lpAttributeList = inherit.get();
  std::wstring line = commandLine(program, options.arguments);
  std::wstring folder = options.workingDirectory.native();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    DWORD code = GetLastError();
    std::string why = code == ERROR_BAD_EXE_FORMAT || code == ERROR_EXE_MACHINE_TYPE_MISMATCH
                          ? "program not executable: "
                          : "cannot start ";
    return std::unexpected(why + narrowToUtf8(program) + ": " + win::systemErrorText(code));
  }
  return info;
}

// A pipe whose child end writes (inheritable) and whose parent end reads with overlapped I/O,
// which an anonymous pipe cannot: hence a named pipe of one instance, ours alone.
struct OutputPipe {
  UniqueHandle read, childWrite;

  std::expected<void, std::string> open() {
    static std::atomic<unsigned> serial{0};
    std::wstring name = L"\\\\.\\pipe\\quenmark-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++serial);
    read = ownHandle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 << 10, 0, nullptr));
    if (!read) return std::unexpected("pipe: " + win::systemErrorText(GetLastError()));
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    childWrite = ownHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childWrite) return std::unexpected("pipe: " + win::systemErrorText(GetLastError()));
    return {};
  }
};

// One output stream as the process's thread reads it.
struct Reader {
  HANDLE pipe = nullptr;
  UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED overlapped{};
  std::array<char, 64 << 10> buffer;
  bool open = true;
  bool pending = false;
};

class ChildProcess final : public Process, public std::enable_shared_from_this<ChildProcess> {
 public:
  explicit ChildProcess(ProcessHandlers handlers) : handlers_(std::move(handlers)) {}

  std::expected<void, std::string> start(const std::wstring& program,
                                         const ProcessOptions& options) {
    OutputPipe out, err;
    if (auto opened = out.open(); !opened) return opened;
    if (auto opened = err.open(); !opened) return opened;
    HANDLE inputRead = nullptr, inputWrite = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0))
      return std::unexpected("pipe: " + win::systemErrorText(GetLastError()));
    UniqueHandle childInput(inputRead);
    input_.reset(inputWrite);
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);

    auto info =
        create(program, options, {childInput.get(), out.childWrite.get(), err.childWrite.get()},
               CREATE_NO_WINDOW);
    if (!info) return std::unexpected(info.error());
    CloseHandle(info->hThread);
    process_.reset(info->hProcess);
    pid_ = info->dwProcessId;
    // Our copies of the child's ends go, so the pipes end when the child's (and its children's)
    // copies do.
    stop_ = ownHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    self_ = shared_from_this();
    std::thread([self = shared_from_this(),
                 outRead = std::shared_ptr<void>(out.read.release(), win::HandleCloser()),
                 errRead = std::shared_ptr<void>(err.read.release(), win::HandleCloser())] {
      self->watch(outRead.get(), errRead.get());
    }).detach();
    return {};
  }

  std::int64_t pid() const override { return pid_; }

  void kill() override {
    if (reported_) return;
    // Fails when the process has exited already: its exit code stands then.
    if (TerminateProcess(process_.get(), 1)) terminated_ = true;
    SetEvent(stop_.get());
  }

 private:
  // ---- The process's thread ----

  void watch(HANDLE outPipe, HANDLE errPipe) {
    Reader out, err;
    out.pipe = outPipe;
    err.pipe = errPipe;
    out.overlapped.hEvent = out.event.get();
    err.overlapped.hEvent = err.event.get();
    auto sink = [this](bool isOut) {
      return [self = shared_from_this(), isOut](std::string bytes) {
        postToUi([self, isOut, bytes = std::move(bytes)] {
          auto& handler = isOut ? self->handlers_.onStdout : self->handlers_.onStderr;
          if (handler) handler(bytes);
        });
      };
    };
    auto outSink = sink(true), errSink = sink(false);
    issue(out);
    issue(err);

    bool exited = false, stopped = false;
    while (!(exited && !out.open && !err.open)) {
      std::vector<HANDLE> waits;
      std::vector<int> kinds;  // 0 out, 1 err, 2 process, 3 stop
      if (out.open) waits.push_back(out.event.get()), kinds.push_back(0);
      if (err.open) waits.push_back(err.event.get()), kinds.push_back(1);
      if (!exited) waits.push_back(process_.get()), kinds.push_back(2);
      if (!stopped) waits.push_back(stop_.get()), kinds.push_back(3);
      DWORD which = WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, INFINITE);
      if (which >= WAIT_OBJECT_0 + waits.size()) break;
      switch (kinds[which - WAIT_OBJECT_0]) {
        case 0:
          complete(out, outSink);
          issue(out);
          break;
        case 1:
          complete(err, errSink);
          issue(err);
          break;
        case 2:
          exited = true;
          break;
        case 3:
          stopped = true;
          break;
      }
      // Killed, and gone: what the pipes hold now is the rest; children of the process that
      // still hold them are not waited for.
      if (stopped && exited) {
        takeWhatIsThere(out, outSink);
        takeWhatIsThere(err, errSink);
      }
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    int exitCode = terminated_ ? -1 : int(code);
    postToUi([self = shared_from_this(), exitCode] { self->finished(exitCode); });
  }

  // Starts the next read, handling reads that complete at once the same way as later ones (the
  // event is set either way).
  void issue(Reader& reader) {
    while (reader.open && !reader.pending) {
      if (ReadFile(reader.pipe, reader.buffer.data(), DWORD(reader.buffer.size()), nullptr,
                   &reader.overlapped) ||
          GetLastError() == ERROR_IO_PENDING) {
        reader.pending = true;
        return;
      }
      reader.open = false;  // ERROR_BROKEN_PIPE: every writer is gone
    }
  }

  void complete(Reader& reader, const std::function<void(std::string)>& sink) {
    if (!reader.pending) return;
    reader.pending = false;
    DWORD count = 0;
    if (!GetOverlappedResult(reader.pipe, &reader.overlapped, &count, TRUE)) {
      if (GetLastError() != ERROR_MORE_DATA) {
        reader.open = false;
        return;
      }
    }
    if (count > 0) sink(std::string(reader.buffer.data(), count));
  }

  void takeWhatIsThere(Reader& reader, const std::function<void(std::string)>& sink) {
    if (!reader.open) return;
    if (reader.pending) {
      CancelIoEx(reader.pipe, &reader.overlapped);
      complete(reader, sink);  // a read that finished before the cancel still counts
    }
    DWORD available = 0;
    while (reader.open && PeekNamedPipe(reader.pipe, nullptr, 0, nullptr, &available, nullptr) &&
           available > 0) {
      if (!ReadFile(reader.pipe, reader.buffer.data(),
                    std::min<DWORD>(available, DWORD(reader.buffer.size())), nullptr,
                    &reader.overlapped) &&
          GetLastError() != ERROR_IO_PENDING)
        break;
      reader.pending = true;
      complete(reader, sink);
    }
    reader.open = false;
  }

  // ---- The UI thread ----

  void finished(int exitCode) {
    reported_ = true;
    input_.reset();
    auto handler = std::move(handlers_.onFinished);
    handlers_ = {};
    auto keep = std::move(self_);
    if (handler) handler(exitCode);
  }

  ProcessHandlers handlers_;
  UniqueHandle process_, input_, stop_;
  std::int64_t pid_ = 0;
  std::atomic<bool> terminated_{false};
  bool reported_ = false;
  std::shared_ptr<ChildProcess> self_;  // a running process keeps itself until its report
};

}  // namespace

std::expected<std::shared_ptr<Process>, std::string> startProcess(const ProcessOptions& options,
                                                                  ProcessHandlers handlers) {
  auto program = resolveProgram(options);
  if (!program) return std::unexpected(program.error());
  auto process = std::make_shared<ChildProcess>(std::move(handlers));
  if (auto started = process->start(*program, options); !started)
    return std::unexpected(started.error());
  return process;
}

std::expected<void, std::string> startDetached(const ProcessOptions& options) {
  auto program = resolveProgram(options);
  if (!program) return std::unexpected(program.error());
  // The standard streams go to NUL; those are the only handles the program inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle input =
      ownHandle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
  UniqueHandle output =
      ownHandle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
  if (!input || !output) return std::unexpected("NUL: " + win::systemErrorText(GetLastError()));
  auto info = create(*program, options, {input.get(), output.get(), output.get()},
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!info) return std::unexpected(info.error());
  CloseHandle(info->hThread);
  CloseHandle(info->hProcess);
  return {};
}

}  // namespace engine

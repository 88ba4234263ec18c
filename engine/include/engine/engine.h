// The engine as the launcher's logic sees it. The logic includes this header and no toolkit
// or operating-system header, so the same logic builds for every backend. Everything here is
// used on the UI thread unless a comment says otherwise; callbacks run on the UI thread, as
// events of the engine's loop, never from inside the call that registers them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The engine's interface, exported by the engine library and imported by its users; the logic
// library exports its two entry points (below) with ENGINE_APP_EXPORT.
#ifdef _WIN32
#ifdef QUENENGINE_BUILD
#define ENGINE_EXPORT __declspec(dllexport)
#else
#define ENGINE_EXPORT __declspec(dllimport)
#endif
#define ENGINE_APP_EXPORT __declspec(dllexport)
#else
#define ENGINE_EXPORT __attribute__((visibility("default")))
#define ENGINE_APP_EXPORT __attribute__((visibility("default")))
#endif

namespace engine {

// ---- Geometry and drawing ----

// 0xAARRGGBB.
struct Color {
  std::uint32_t argb = 0xFF000000;
  constexpr std::uint8_t alpha() const { return argb >> 24; }
  constexpr std::uint8_t red() const { return (argb >> 16) & 0xFF; }
  constexpr std::uint8_t green() const { return (argb >> 8) & 0xFF; }
  constexpr std::uint8_t blue() const { return argb & 0xFF; }
  constexpr Color withAlpha(std::uint8_t a) const {
    return {(argb & 0x00FFFFFF) | (std::uint32_t(a) << 24)};
  }
  friend constexpr bool operator==(Color, Color) = default;
};

// Logical pixels (device-independent); the view scales by its device pixel ratio.
struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(Point p) const {
    return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
  }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
};

// A path of straight lines, cubic curves and circular arcs.
class ENGINE_EXPORT Path {
 public:
  enum class Op { kMove, kLine, kCubic, kArc, kClose };
  struct Segment {
    Op op;
    Point a{}, b{}, c{};    // kMove/kLine: a; kCubic: a, b (controls), c (end); kArc: c (end)
    double radius = 0;      // kArc
    bool clockwise = true;  // kArc
    bool largeArc = false;  // kArc: the larger of the two arcs between the points
  };
  Path& moveTo(Point p);
  Path& lineTo(Point p);
  Path& cubicTo(Point control1, Point control2, Point end);
  // An arc of a circle of the radius from the current point to end (as SVG's "A" command).
  Path& arcTo(Point end, double radius, bool clockwise, bool largeArc = false);
  Path& close();
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::vector<Segment> segments_;
};

enum class Cap { kButt, kRound, kSquare };

struct TextStyle {
  std::string family;  // empty: the system's sans-serif; a missing family falls back
  double size = 14;    // logical pixels
  int weight = 400;    // 100..900
  Color color;
  bool monospace = false;  // fall back to a monospace family when family is missing
};

// Draws into a frame, or into an image. Coordinates are logical pixels; everything is
// anti-aliased.
class ENGINE_EXPORT Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void translate(double dx, double dy) = 0;
  virtual void scale(double sx, double sy) = 0;
  virtual void clipRect(const Rect& r) = 0;
  virtual void fillRect(const Rect& r, Color color) = 0;
  virtual void fillRoundRect(const Rect& r, double radius, Color color) = 0;
  virtual void strokeRoundRect(const Rect& r, double radius, Color color, double width) = 0;
  virtual void fillPath(const Path& path, Color color) = 0;
  virtual void strokePath(const Path& path, Color color, double width, Cap cap) = 0;
  virtual void fillCircle(Point center, double radius, Color color) = 0;
  // Text with its top-left corner at origin, on one line.
  virtual void drawText(std::string_view text, Point origin, const TextStyle& style) = 0;
};

// The width of text on one line and the height of its line (ascent + descent + leading).
ENGINE_EXPORT Size measureText(std::string_view text, const TextStyle& style);

// ---- Input ----

struct PointerEvent {
  enum class Kind { kDown, kUp, kMove, kEnter, kLeave, kCancel } kind;
  Point position;
  int buttons = 0;  // 1 primary, 2 secondary, 4 middle
};
struct WheelEvent {
  Point position;
  double dx = 0, dy = 0;  // logical pixels to scroll; positive dy scrolls down
};
struct KeyEvent {
  bool down = true;
  int key = 0;        // a key code of the backend's, stable names below
  std::string text;   // the text the key produced (UTF-8), if any
  int modifiers = 0;  // 1 shift, 2 control, 4 alt
  static constexpr int kEscape = 0x1000000, kTab = 0x1000001, kReturn = 0x1000004,
                       kEnter = 0x1000005, kUp = 0x1000013, kDown = 0x1000015, kPageUp = 0x1000016,
                       kPageDown = 0x1000017;
};

// What the logic shows in the view: it paints on request and receives the input.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual void paint(Canvas& canvas, Size size) = 0;
  virtual void pointer(const PointerEvent&) {}
  virtual void wheel(const WheelEvent&) {}
  virtual void key(const KeyEvent&) {}
  // The view's logical size or its device pixel ratio changed; a frame follows.
  virtual void resized(Size, double /*devicePixelRatio*/) {}
};

// An image of a painted surface, for tests and screenshots.
struct Image {
  int width = 0, height = 0;          // physical pixels
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, row by row
  Color pixel(int x, int y) const { return {pixels[std::size_t(y) * width + x]}; }
  ENGINE_EXPORT bool savePng(const std::filesystem::path& file) const;
};

// ---- The loop ----

using Callback = std::function<void()>;
using TimerId = std::uint64_t;

// A call on a channel answered by a plug-in: its result as JSON text, or an error.
struct ChannelError {
  std::string code, message;
};
using ChannelResult = std::expected<std::string, ChannelError>;

class ENGINE_EXPORT Runtime {
 public:
  // The engine that runs the calling logic.
  static Runtime& get();

  // Shows surface in the view (null shows nothing); the surface must outlive its showing.
  virtual void setSurface(Surface* surface) = 0;
  virtual Size viewSize() const = 0;
  virtual double devicePixelRatio() const = 0;
  // Paints the surface again before the next frame.
  virtual void requestFrame() = 0;
  // Paints the current surface at the view's size into an image.
  virtual Image render(double devicePixelRatio = 1) = 0;

  // Runs fn on the UI thread as an event of the loop. Safe from any thread.
  virtual void post(Callback fn) = 0;
  virtual TimerId startTimer(std::chrono::milliseconds delay, bool repeat, Callback fn) = 0;
  virtual void cancelTimer(TimerId id) = 0;

  // Calls method on a plug-in's channel with arguments as JSON text; done gets its answer.
  // A channel without a plug-in answers the error code "missing-plugin".
  virtual void invoke(const std::string& channel, const std::string& method,
                      const std::string& argumentsJSON,
                      std::function<void(ChannelResult)> done) = 0;
  // Receives the events a plug-in sends on channel: its method name and arguments. The
  // returned id removes the listener.
  virtual int listen(
      const std::string& channel,
      std::function<void(const std::string& method, const std::string& argumentsJSON)>
          listener) = 0;
  virtual void unlisten(int id) = 0;

  // The entry-point arguments the host gave.
  virtual const std::vector<std::string>& arguments() const = 0;

 protected:
  ~Runtime() = default;
};

// ---- Platform services ----

// An HTTP transfer. connectTimeout limits connecting and sending the request; receiveTimeout
// limits the wait for the response head and then each wait for more of the body. Zero means
// no limit.
struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "Range" among them
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds receiveTimeout{0};
  bool followRedirects = true;
};
struct HttpHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  ENGINE_EXPORT std::optional<std::string> header(std::string_view name) const;  // any case
};
struct HttpHandlers {
  std::function<void(const HttpHead&)> onHead;
  std::function<void(std::string_view chunk)> onData;
  // The end: nothing on success, else the error's text. Called once, last (not after cancel).
  std::function<void(std::optional<std::string> error)> onDone;
};
// The transfer runs to its end even when the caller drops the handle. Unless the request names
// an Accept-Encoding, it asks for the body as stored ("identity"), so Range and Content-Length
// count the bytes onData delivers. A limit passing ends the transfer with an error text that
// names the limit ("connect timeout: ..." or "receive timeout: ...").
class ENGINE_EXPORT HttpTransfer {
 public:
  virtual ~HttpTransfer() = default;
  // Ends the transfer; no handler is called after it.
  virtual void cancel() = 0;
};
ENGINE_EXPORT std::shared_ptr<HttpTransfer> httpSend(const HttpRequest& request,
                                                     HttpHandlers handlers);

// Loopback and other TCP. An open connection keeps itself until its end, whether or not the
// caller keeps the handle; handlers are let go of at the end.
class ENGINE_EXPORT TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Bytes as they arrive; the end (nothing when the peer closed, else the error's text, among
  // them the idle limit passing: "idle").
  virtual void onData(std::function<void(std::string_view)> handler) = 0;
  virtual void onEnd(std::function<void(std::optional<std::string> error)> handler) = 0;
  // Ends the connection when no byte arrives for this long (0: never).
  virtual void setIdleLimit(std::chrono::milliseconds limit) = 0;
  // Queues bytes; done tells when they were handed to the system (or the error).
  virtual void write(std::string bytes,
                     std::function<void(std::optional<std::string> error)> done = {}) = 0;
  // Ends the connection from this side after the queued bytes went out. onData and onEnd are
  // not called after it; the writes still waiting are told their outcome.
  virtual void close() = 0;
};
enum class BindError { kAddressInUse, kOther };
class ENGINE_EXPORT TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual void onAccept(std::function<void(std::shared_ptr<TcpConnection>)> handler) = 0;
  virtual std::uint16_t port() const = 0;
};
// Listens on host:port. reuseAddress allows the bind while old connections of the port linger
// (SO_REUSEADDR on Linux; on Windows the port is taken exclusively instead). A second live
// listener on the port is refused with kAddressInUse.
ENGINE_EXPORT std::expected<std::shared_ptr<TcpListener>, std::pair<BindError, std::string>>
tcpListen(const std::string& host, std::uint16_t port, bool reuseAddress);
ENGINE_EXPORT void tcpConnect(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
    std::function<void(std::expected<std::shared_ptr<TcpConnection>, std::string>)> done);

// A child process: a program and its arguments, no shell in between.
struct ProcessOptions {
  std::string program;  // a path, or a name found through the search path
  std::vector<std::string> arguments;
  std::filesystem::path workingDirectory;  // empty: the launcher's
};
struct ProcessHandlers {
  std::function<void(std::string_view bytes)> onStdout;
  std::function<void(std::string_view bytes)> onStderr;
  // After the process exited and both of its streams reached their end (or were closed by a
  // kill): the exit code (-1 when it did not exit normally). Output that children of the
  // process still write into the inherited streams is waited for, unless it was killed.
  std::function<void(int exitCode)> onFinished;
  // The start failed after startProcess had returned (startProcess itself finds the program
  // and the working folder, so this is rare: an exec that fails, e.g. on a missing
  // interpreter). Called in place of onFinished, with the error's text.
  std::function<void(std::string error)> onStartError;
};
class ENGINE_EXPORT Process {
 public:
  virtual ~Process() = default;
  virtual std::int64_t pid() const = 0;
  // Ends the process at once (SIGKILL; TerminateProcess on Windows).
  virtual void kill() = 0;
};
// Starts the process; an error (its text) when it cannot start: the program is not found or
// not executable, or the working folder does not exist. A running process keeps itself until
// its end is reported, whether or not the caller keeps the handle. Standard input is an open
// pipe that nothing is written to.
ENGINE_EXPORT std::expected<std::shared_ptr<Process>, std::string> startProcess(
    const ProcessOptions& options, ProcessHandlers handlers);

// Starts a program that outlives the launcher: no shell in between, its standard streams go
// nowhere, and nothing is reported about it later. An error (its text) when it cannot start.
ENGINE_EXPORT std::expected<void, std::string> startDetached(const ProcessOptions& options);

// ---- Files ----

// Makes folder (and its missing parents) and keeps it to the user: on Linux it must be a real
// folder, not a symbolic link, owned by the user, and is set to 0700. An error (its text) when
// it cannot be made or is not such a folder.
ENGINE_EXPORT std::expected<void, std::string> makePrivateDirectory(
    const std::filesystem::path& folder);

// A file being written, in order; closed (and flushed) on destruction when close() was not
// called. Writes go straight to the system, so a chunk written is on disk for the next reader.
class ENGINE_EXPORT OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Flushes and closes; the first error of the file's writes or of the close.
  virtual std::expected<void, std::string> close() = 0;
};
// Opens file for writing, emptied (append false) or at its end (append true), creating it
// readable by the user only. A symbolic link in the file's place is refused, not followed.
ENGINE_EXPORT std::expected<std::unique_ptr<OutputFile>, std::string> openOutputFile(
    const std::filesystem::path& file, bool append);

// The running program's own file, resolved.
ENGINE_EXPORT std::filesystem::path programPath();
// A path from UTF-8 text (a preference, an environment variable, a record of our own). A path
// made from a plain string reads it in the system's code page on Windows, which garbles
// anything beyond ASCII; path::string() already gives UTF-8 back.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
// Per-user preferences: key -> text, kept across runs.
ENGINE_EXPORT std::optional<std::string> preference(const std::string& key);
ENGINE_EXPORT void setPreference(const std::string& key, const std::string& value);
ENGINE_EXPORT void removePreference(const std::string& key);
// The user's temporary folder.
ENGINE_EXPORT std::filesystem::path tempDirectory();
// An environment variable; nothing when it is unset.
ENGINE_EXPORT std::optional<std::string> environment(const std::string& name);
// Bytes in the system's ANSI code page (the locale's encoding on Linux) as UTF-8.
ENGINE_EXPORT std::string decodeAnsi(std::string_view bytes);
// The SHA-256 of a file as 64 lower-case hex digits, read in chunks off the UI thread.
ENGINE_EXPORT void sha256File(const std::filesystem::path& file,
                              std::function<void(std::expected<std::string, std::string>)> done);
// "linux" or "windows".
ENGINE_EXPORT std::string_view platformName();

}  // namespace engine

// The logic library exports these two: its entry point, called once on the UI thread when
// the engine has started (Runtime::get() works from then on), and its end, called before the
// engine goes.
#define ENGINE_APP_ENTRY_NAME "EngineAppMain"
#define ENGINE_APP_EXIT_NAME "EngineAppShutdown"

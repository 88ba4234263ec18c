// One engine on Qt: the view that shows the logic's surface, the loop's timers and posts, and
// the channels between the logic and the plug-ins. The host's controller and the test harness
// each own one; Runtime::get() answers the one alive (one per process at a time).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/plugin.h"

namespace engine::qt {
class EngineQt;
}

struct EnginePluginRegistrar {
  engine::qt::EngineQt* engine;
  std::string name;
};

struct EngineReply {
  engine::qt::EngineQt* engine;
  std::uint64_t id;
};

namespace engine::qt {

// The view: paints the current surface and hands it the input, in logical pixels (Qt scales
// the backing store by the device pixel ratio).
class EngineView final : public QWidget {
 public:
  explicit EngineView(EngineQt& engine);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void keyReleaseEvent(QKeyEvent*) override;

 private:
  void deliver(const PointerEvent& event);

  EngineQt& engine_;
  Point lastPosition_;
  double lastRatio_ = 0;
};

class EngineQt final : public QObject, public Runtime {
 public:
  explicit EngineQt(Size logicalViewSize);
  ~EngineQt() override;
  EngineQt(const EngineQt&) = delete;
  EngineQt& operator=(const EngineQt&) = delete;

  // The view while it lives; a host may have destroyed it with its window.
  EngineView* view() const { return view_; }
  // Ends what runs the logic's code: timers, listeners, posted work not yet run, unanswered
  // calls, the surface. Called before the logic library's end and again on destruction.
  void quiesce();

  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  EnginePluginRegistrar* registrar(const std::string& pluginName);
  void setMethodHandler(const std::string& channel, EngineMethodHandler handler, void* userData);
  void reply(std::uint64_t id, ChannelResult result);
  void sendEvent(const std::string& channel, std::string method, std::string arguments);
  int addWindowProcDelegate();
  void removeWindowProcDelegate(int id);

  // Calls fn once after the next frame was painted.
  void onNextFrame(Callback fn);
  // Paints a frame now: on screen when the view shows, else into an image nobody sees.
  void forceRedraw();

  // For the view.
  void paintFrame(QPainter& painter);
  void frameDone();
  Surface* surface() const { return surface_; }

  // Runtime.
  void setSurface(Surface* surface) override;
  Size viewSize() const override;
  double devicePixelRatio() const override;
  void requestFrame() override;
  Image render(double devicePixelRatio) override;
  void post(Callback fn) override;
  TimerId startTimer(std::chrono::milliseconds delay, bool repeat, Callback fn) override;
  void cancelTimer(TimerId id) override;
  void invoke(const std::string& channel, const std::string& method,
              const std::string& argumentsJSON, std::function<void(ChannelResult)> done) override;
  int listen(const std::string& channel,
             std::function<void(const std::string&, const std::string&)> listener) override;
  void unlisten(int id) override;
  const std::vector<std::string>& arguments() const override { return arguments_; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Timer {
    int qtId;
    bool repeat;
    Callback fn;
  };
  struct Handler {
    EngineMethodHandler fn;
    void* userData;
  };
  struct Listener {
    std::string channel;
    std::function<void(const std::string&, const std::string&)> fn;
  };

  // Runs fn as a later event of the loop unless the engine quiesced in between.
  void later(Callback fn);

  QPointer<EngineView> view_;
  Size lastSize_;
  Surface* surface_ = nullptr;
  std::vector<std::string> arguments_;
  std::map<std::string, std::unique_ptr<EnginePluginRegistrar>> registrars_;
  std::map<std::string, Handler> handlers_;
  std::map<std::uint64_t, std::function<void(ChannelResult)>> pending_;
  std::uint64_t nextReply_ = 1;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  std::map<TimerId, Timer> timers_;
  std::map<int, TimerId> byQtId_;
  TimerId nextTimer_ = 1;
  std::vector<Callback> frameCallbacks_;
  int nextDelegate_ = 1;
  // Raised by quiesce: work posted before it is dropped when it comes due.
  std::atomic<std::uint64_t> generation_{0};
};

// The engine Runtime::get() answers.
EngineQt* currentEngine();

// Makes the application object when there is none (the harness; the host makes its own).
void ensureApplication();

}  // namespace engine::qt

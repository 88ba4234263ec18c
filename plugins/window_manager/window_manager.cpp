// Window management on the top-level QWidget that holds the engine's view.
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <string>

#include "engine/channels.h"
#include "plugins/registration.h"
#include "plugins/reply.h"

namespace {

using nlohmann::json;

// Lives as a child of the view, so it goes with the view (and with a destroyed window).
class WindowManager final : public QObject {
 public:
  WindowManager(EnginePluginRegistrar* registrar, QWidget* view)
      : QObject(view), registrar_(registrar), view_(view) {
    EngineRegistrarSetMethodHandler(registrar_, engine::channels::kWindowManager, &handle, this);
  }
  ~WindowManager() override {
    EngineRegistrarSetMethodHandler(registrar_, engine::channels::kWindowManager, nullptr, nullptr);
  }

 protected:
  // With close prevention on, the close button asks the logic instead of closing.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && preventClose_ && watched == window()) {
      event->ignore();
      EngineRegistrarSendEvent(registrar_, engine::channels::kWindowManager, "close", "null");
      return true;
    }
    return false;
  }

 private:
  // The host makes the view its window's content after registering the plug-ins: the
  // top-level window is looked up at each call.
  QWidget* window() const { return view_->window(); }

  static void handle(const char* method, const char* arguments, EngineReply* reply, void* self) {
    static_cast<WindowManager*>(self)->call(method, arguments, reply);
  }

  void call(const std::string& method, const char* arguments, EngineReply* reply) {
    auto args = plugins::parseArguments(arguments);
    if (!args) return plugins::replyBadArguments(reply, method);
    QWidget* w = window();
    if (method == "ensureInitialized" || method == "waitUntilReadyToShow") {
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "setSize" || method == "setMinimumSize") {
      auto width = plugins::numberAt(*args, "width"), height = plugins::numberAt(*args, "height");
      if (!width || !height || *width < 0 || *height < 0)
        return plugins::replyBadArguments(reply, method);
      const QSize size(int(std::lround(*width)), int(std::lround(*height)));
      if (method == "setSize") {
        w->resize(size);
      } else {
        w->setMinimumSize(size);
      }
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "center") {
      center(w);
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "setTitle") {
      auto title = plugins::stringAt(*args, "title");
      if (!title) return plugins::replyBadArguments(reply, method);
      w->setWindowTitle(QString::fromStdString(*title));
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "setPreventClose") {
      auto prevent = plugins::boolAt(*args, "isPreventClose");
      if (!prevent) return plugins::replyBadArguments(reply, method);
      preventClose_ = *prevent;
      if (filtered_ != w) {
        if (filtered_) filtered_->removeEventFilter(this);
        w->installEventFilter(this);
        filtered_ = w;
      }
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "show") {
      if (w->isMinimized()) {
        w->showNormal();
      } else {
        w->show();
      }
      w->raise();
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "focus") {
      w->raise();
      w->activateWindow();
      view_->setFocus();
      return plugins::replyJson(reply, nullptr);
    }
    if (method == "isVisible") return plugins::replyJson(reply, w->isVisible());
    if (method == "getBounds") {
      const QRect g = w->geometry();
      return plugins::replyJson(
          reply, {{"x", g.x()}, {"y", g.y()}, {"width", g.width()}, {"height", g.height()}});
    }
    if (method == "destroy") {
      plugins::replyJson(reply, nullptr);
      // Later, not now: this object is the view's child and goes with the window.
      w->deleteLater();
      return;
    }
    plugins::replyUnknownMethod(reply, method);
  }

  static void center(QWidget* w) {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize frame = w->frameGeometry().size();
    w->move(area.x() + (area.width() - frame.width()) / 2,
            area.y() + (area.height() - frame.height()) / 2);
  }

  EnginePluginRegistrar* registrar_;
  QWidget* view_;
  QPointer<QWidget> filtered_;
  bool preventClose_ = false;
};

}  // namespace

void WindowManagerPluginRegisterWithRegistrar(EnginePluginRegistrar* registrar) {
  auto* view = static_cast<QWidget*>(EngineRegistrarGetView(registrar));
  if (view == nullptr) return;
  new WindowManager(registrar, view);
}

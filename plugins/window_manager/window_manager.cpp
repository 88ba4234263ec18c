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
#include "plugins/window_manager/window_channel.h"

namespace {

// Lives as a child of the view, so it goes with the view (and with a destroyed window).
class WindowManager final : public QObject, public plugins::TopLevelWindow {
 public:
  WindowManager(EnginePluginRegistrar* registrar, QWidget* view)
      : QObject(view), registrar_(registrar), view_(view) {
    EngineRegistrarSetMethodHandler(registrar_, engine::channels::kWindowManager, &handle, this);
  }
  ~WindowManager() override {
    EngineRegistrarSetMethodHandler(registrar_, engine::channels::kWindowManager, nullptr, nullptr);
  }

  // TopLevelWindow. The window lives as long as the view, and so does this object.
  bool exists() const override { return true; }
  void setSize(double width, double height) override { window()->resize(size(width, height)); }
  void setMinimumSize(double width, double height) override {
    window()->setMinimumSize(size(width, height));
  }
  void center() override {
    QWidget* w = window();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize frame = w->frameGeometry().size();
    w->move(area.x() + (area.width() - frame.width()) / 2,
            area.y() + (area.height() - frame.height()) / 2);
  }
  void setTitle(const std::string& title) override {
    window()->setWindowTitle(QString::fromStdString(title));
  }
  void setPreventClose(bool prevent) override {
    QWidget* w = window();
    preventClose_ = prevent;
    if (filtered_ != w) {
      if (filtered_) filtered_->removeEventFilter(this);
      w->installEventFilter(this);
      filtered_ = w;
    }
  }
  void show() override {
    QWidget* w = window();
    if (w->isMinimized()) {
      w->showNormal();
    } else {
      w->show();
    }
    w->raise();
  }
  void focus() override {
    QWidget* w = window();
    w->raise();
    w->activateWindow();
    view_->setFocus();
  }
  bool isVisible() const override { return window()->isVisible(); }
  Bounds bounds() const override {
    const QRect g = window()->geometry();
    return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
  }
  // Later, not now: this object is the view's child and goes with the window.
  void destroyLater() override { window()->deleteLater(); }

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

  static QSize size(double width, double height) {
    return {int(std::lround(width)), int(std::lround(height))};
  }

  static void handle(const char* method, const char* arguments, EngineReply* reply, void* self) {
    plugins::answerWindowCall(*static_cast<WindowManager*>(self), method, arguments, reply);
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

// quenmark: the launcher's window. It makes one top-level window, puts the engine's view in
// it, registers the plug-ins the logic calls and runs the loop until the window is destroyed.
#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <vector>

#include "engine/host.h"
#include "plugins/registration.h"

namespace {

constexpr int kX = 10, kY = 10, kWidth = 1280, kHeight = 720;

// The window appears with the first frame the engine has drawn, not blank before it.
void showWindow(void* window) {
  if (auto* w = static_cast<QPointer<QWidget>*>(window); !w->isNull()) (*w)->show();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Only the window's destruction ends the program; closing it while the logic prevents that
  // leaves it standing.
  QApplication::setQuitOnLastWindowClosed(false);

  EngineProject* project = EngineProjectCreate("data");
  if (project == nullptr) return 1;
  // The first argument is the program itself.
  std::vector<const char*> arguments(argv + std::min(argc, 1), argv + argc);
  EngineProjectSetArguments(project, int(arguments.size()), arguments.data());

  auto* window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle("quenmark");
  window->move(kX, kY);
  window->resize(kWidth, kHeight);
  QPointer<QWidget> alive(window);
  QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);

  const QScreen* screen = window->screen();
  const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  EngineViewController* controller = EngineViewControllerCreate(
      int(std::lround(kWidth * ratio)), int(std::lround(kHeight * ratio)), project);
  EngineProjectDestroy(project);
  if (controller == nullptr) {
    delete window;
    return 1;
  }

  ScreenRetrieverPluginRegisterWithRegistrar(
      EngineGetPluginRegistrar(controller, "screen_retriever"));
  UrlLauncherPluginRegisterWithRegistrar(EngineGetPluginRegistrar(controller, "url_launcher"));
  WindowManagerPluginRegisterWithRegistrar(EngineGetPluginRegistrar(controller, "window_manager"));

  auto* view = static_cast<QWidget*>(EngineViewControllerGetView(controller));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view);
  view->setFocus();

  EngineSetNextFrameCallback(controller, &showWindow, &alive);
  EngineForceRedraw(controller);

  QApplication::exec();
  EngineViewControllerDestroy(controller);
  delete alive.data();
  return 0;
}

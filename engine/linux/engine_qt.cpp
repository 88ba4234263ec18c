#include "engine_qt.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "canvas_qt.h"

namespace engine::qt {
namespace {

EngineQt* current = nullptr;

// A wheel notch (120 eighths of a degree) scrolls three lines of 16 logical pixels.
constexpr double kPixelsPerNotch = 48;

int buttonsOf(Qt::MouseButtons buttons) {
  return (buttons & Qt::LeftButton ? 1 : 0) | (buttons & Qt::RightButton ? 2 : 0) |
         (buttons & Qt::MiddleButton ? 4 : 0);
}

int modifiersOf(Qt::KeyboardModifiers modifiers) {
  return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::ControlModifier ? 2 : 0) |
         (modifiers & Qt::AltModifier ? 4 : 0);
}

Point pointOf(QPointF p) { return {p.x(), p.y()}; }

}  // namespace

EngineQt* currentEngine() { return current; }

void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "quenengine";
  static char* argv[] = {name, nullptr};
  // Lives as long as the process: Qt keeps it reachable through QCoreApplication::instance().
  new QApplication(argc, argv);
}

// ---- The view ----

EngineView::EngineView(EngineQt& engine) : engine_(engine) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
}

void EngineView::paintEvent(QPaintEvent*) {
  const double ratio = devicePixelRatioF();
  if (ratio != lastRatio_) {
    lastRatio_ = ratio;
    if (auto* s = engine_.surface()) s->resized(engine_.viewSize(), ratio);
  }
  {
    QPainter painter(this);
    engine_.paintFrame(painter);
  }
  engine_.frameDone();
}

void EngineView::resizeEvent(QResizeEvent*) {
  lastRatio_ = devicePixelRatioF();
  if (auto* s = engine_.surface()) s->resized(engine_.viewSize(), lastRatio_);
  update();
}

void EngineView::deliver(const PointerEvent& event) {
  lastPosition_ = event.position;
  if (auto* s = engine_.surface()) s->pointer(event);
}

void EngineView::mousePressEvent(QMouseEvent* e) {
  deliver({PointerEvent::Kind::kDown, pointOf(e->position()), buttonsOf(e->buttons())});
}

// A release names the button that went up; the others may still be held.
void EngineView::mouseReleaseEvent(QMouseEvent* e) {
  deliver({PointerEvent::Kind::kUp, pointOf(e->position()), buttonsOf(e->button())});
}

void EngineView::mouseMoveEvent(QMouseEvent* e) {
  deliver({PointerEvent::Kind::kMove, pointOf(e->position()), buttonsOf(e->buttons())});
}

void EngineView::enterEvent(QEnterEvent* e) {
  deliver({PointerEvent::Kind::kEnter, pointOf(e->position()), 0});
}

void EngineView::leaveEvent(QEvent*) { deliver({PointerEvent::Kind::kLeave, lastPosition_, 0}); }

void EngineView::wheelEvent(QWheelEvent* e) {
  WheelEvent w{pointOf(e->position())};
  if (!e->pixelDelta().isNull()) {
    w.dx = -e->pixelDelta().x();
    w.dy = -e->pixelDelta().y();
  } else {
    // Qt's angles grow when the wheel turns away from the user, which scrolls up.
    w.dx = -e->angleDelta().x() / 120.0 * kPixelsPerNotch;
    w.dy = -e->angleDelta().y() / 120.0 * kPixelsPerNotch;
  }
  if (auto* s = engine_.surface()) s->wheel(w);
}

void EngineView::keyPressEvent(QKeyEvent* e) {
  if (auto* s = engine_.surface())
    s->key({true, e->key(), e->text().toStdString(), modifiersOf(e->modifiers())});
}

void EngineView::keyReleaseEvent(QKeyEvent* e) {
  if (auto* s = engine_.surface())
    s->key({false, e->key(), e->text().toStdString(), modifiersOf(e->modifiers())});
}

// ---- The engine ----

EngineQt::EngineQt(Size logicalViewSize) : lastSize_(logicalViewSize) {
  ensureApplication();
  view_ = new EngineView(*this);
  view_->resize(int(std::lround(logicalViewSize.width)), int(std::lround(logicalViewSize.height)));
  current = this;
}

EngineQt::~EngineQt() {
  quiesce();
  delete view_.data();
  registrars_.clear();
  if (current == this) current = nullptr;
}

void EngineQt::quiesce() {
  ++generation_;
  surface_ = nullptr;
  for (auto& [id, timer] : timers_) killTimer(timer.qtId);
  timers_.clear();
  byQtId_.clear();
  listeners_.clear();
  pending_.clear();
  frameCallbacks_.clear();
}

void EngineQt::later(Callback fn) {
  QMetaObject::invokeMethod(
      this,
      [this, generation = generation_.load(), fn = std::move(fn)] {
        if (generation == generation_.load()) fn();
      },
      Qt::QueuedConnection);
}

EnginePluginRegistrar* EngineQt::registrar(const std::string& pluginName) {
  auto& slot = registrars_[pluginName];
  if (!slot) slot = std::make_unique<EnginePluginRegistrar>(this, pluginName);
  return slot.get();
}

void EngineQt::setMethodHandler(const std::string& channel, EngineMethodHandler handler,
                                void* userData) {
  if (handler == nullptr) {
    handlers_.erase(channel);
  } else {
    handlers_[channel] = {handler, userData};
  }
}

void EngineQt::reply(std::uint64_t id, ChannelResult result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // answered twice, or the engine quiesced meanwhile
  auto done = std::move(it->second);
  pending_.erase(it);
  if (done) done(std::move(result));
}

void EngineQt::sendEvent(const std::string& channel, std::string method, std::string arguments) {
  later([this, channel, method = std::move(method), arguments = std::move(arguments)] {
    // A listener may add or remove listeners: walk the ids present now, skipping removed ones.
    std::vector<int> ids;
    for (const auto& [id, l] : listeners_)
      if (l.channel == channel) ids.push_back(id);
    for (int id : ids) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      auto fn = it->second.fn;
      fn(method, arguments);
    }
  });
}

int EngineQt::addWindowProcDelegate() { return nextDelegate_++; }
void EngineQt::removeWindowProcDelegate(int) {}

void EngineQt::onNextFrame(Callback fn) { frameCallbacks_.push_back(std::move(fn)); }

void EngineQt::forceRedraw() {
  if (view_ && view_->isVisible()) {
    view_->repaint();
    return;
  }
  render(devicePixelRatio());
  frameDone();
}

void EngineQt::paintFrame(QPainter& painter) {
  QtCanvas canvas(painter);
  const Size size = viewSize();
  painter.fillRect(QRectF(0, 0, size.width, size.height), Qt::white);
  if (surface_ != nullptr) surface_->paint(canvas, size);
}

void EngineQt::frameDone() {
  // Only a frame of the logic's own makes the window worth showing: before the logic has set
  // its surface there is nothing but the blank, and a launcher that ends at once (a second
  // one) must never flash an empty window.
  if (surface_ == nullptr) return;
  for (auto& fn : frameCallbacks_) later(std::move(fn));
  frameCallbacks_.clear();
}

void EngineQt::setSurface(Surface* surface) {
  surface_ = surface;
  // A hidden view paints nothing: the first frame is drawn now, so that whoever waits for it
  // (the host, to show its window) is told.
  if (surface_ != nullptr && !frameCallbacks_.empty() && !(view_ && view_->isVisible())) {
    forceRedraw();
    return;
  }
  requestFrame();
}

Size EngineQt::viewSize() const {
  if (!view_) return lastSize_;
  return {double(view_->width()), double(view_->height())};
}

double EngineQt::devicePixelRatio() const { return view_ ? view_->devicePixelRatioF() : 1.0; }

void EngineQt::requestFrame() {
  if (view_) view_->update();
}

Image EngineQt::render(double ratio) {
  const Size size = viewSize();
  const int width = int(std::ceil(size.width * ratio));
  const int height = int(std::ceil(size.height * ratio));
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  {
    QPainter painter(&image);
    paintFrame(painter);
  }
  image.convertTo(QImage::Format_ARGB32);
  Image out{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    std::copy(line, line + width, out.pixels.begin() + std::ptrdiff_t(y) * width);
  }
  return out;
}

void EngineQt::post(Callback fn) { later(std::move(fn)); }

TimerId EngineQt::startTimer(std::chrono::milliseconds delay, bool repeat, Callback fn) {
  const int qtId = QObject::startTimer(delay, Qt::PreciseTimer);
  const TimerId id = nextTimer_++;
  timers_[id] = {qtId, repeat, std::move(fn)};
  byQtId_[qtId] = id;
  return id;
}

void EngineQt::cancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  killTimer(it->second.qtId);
  byQtId_.erase(it->second.qtId);
  timers_.erase(it);
}

void EngineQt::timerEvent(QTimerEvent* event) {
  auto byQt = byQtId_.find(event->timerId());
  if (byQt == byQtId_.end()) return;
  const TimerId id = byQt->second;
  auto it = timers_.find(id);
  // The callback may cancel its own timer or start others: it runs from a copy.
  Callback fn = it->second.fn;
  if (!it->second.repeat) cancelTimer(id);
  fn();
}

void EngineQt::invoke(const std::string& channel, const std::string& method,
                      const std::string& argumentsJSON, std::function<void(ChannelResult)> done) {
  const std::uint64_t id = nextReply_++;
  pending_[id] = std::move(done);
  later([this, id, channel, method, argumentsJSON] {
    auto handler = handlers_.find(channel);
    if (handler == handlers_.end()) {
      reply(id, std::unexpected(
                    ChannelError{"missing-plugin", "no plug-in handles the channel " + channel}));
      return;
    }
    // The reply object lives until the plug-in answers through it.
    auto* r = new EngineReply{this, id};
    const Handler h = handler->second;
    h.fn(method.c_str(), argumentsJSON.empty() ? "null" : argumentsJSON.c_str(), r, h.userData);
  });
}

int EngineQt::listen(const std::string& channel,
                     std::function<void(const std::string&, const std::string&)> listener) {
  const int id = nextListener_++;
  listeners_[id] = {channel, std::move(listener)};
  return id;
}

void EngineQt::unlisten(int id) { listeners_.erase(id); }

}  // namespace engine::qt

namespace engine {

Runtime& Runtime::get() {
  auto* engine = qt::currentEngine();
  if (engine == nullptr) {
    std::fputs("engine: Runtime::get() before the engine started\n", stderr);
    std::abort();
  }
  return *engine;
}

bool Image::savePng(const std::filesystem::path& file) const {
  QImage image(reinterpret_cast<const uchar*>(pixels.data()), width, height, qsizetype(width) * 4,
               QImage::Format_ARGB32);
  return image.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace engine

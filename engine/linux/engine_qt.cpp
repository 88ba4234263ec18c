/*
 * Runs the engine on Qt: a widget turns Qt's events into the engine's pointer, wheel and key
 * events for the current surface, and EngineQt paints that surface, supplies timers and queues
 * callbacks. A frame goes through paintFrame() whether it is drawn on the widget or into an image,
 * and frameDone() follows once a widget paint or a forced redraw is finished. Input and size
 * changes are dropped while no surface is set. The newest engine registers itself as the
 * process-wide current one, which Runtime::get() returns, so an engine must be constructed before
 * that call.
 */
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

// Set at the end of the EngineQt constructor and cleared by its destructor; not owned here.
EngineQt* current = nullptr;

// A wheel notch (120 eighths of a degree) scrolls three lines of 16 logical pixels.
constexpr double kPixelsPerNotch = 48;

// The buttons add up as bits: left and right held together give 1 + 2 = 3.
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
  // QApplication keeps references to argc and argv for its whole life, so they are static rather
  // than locals.
  static int argc = 1;
  static char name[] = "quenengine";
  static char* argv[] = {name, nullptr};
  // Lives as long as the process: Qt keeps it reachable through QCoreApplication::instance().
  new QApplication(argc, argv);
}

// ---- The view ----

EngineView::EngineView(EngineQt& engine) : engine_(engine) {
  // Without tracking, Qt reports moves only while a button is down. Strong focus lets the view
  // take the keyboard by click or by Tab. The opaque attribute stops Qt from clearing the
  // background, which obliges paintFrame() to cover the whole view.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
}

void EngineView::paintEvent(QPaintEvent*) {
  const double ratio = devicePixelRatioF();
  // The ratio can change without a resize, for example when the window moves to another screen, so
  // it is compared here and the surface hears of it before it paints.
  if (ratio != lastRatio_) {
    lastRatio_ = ratio;
    if (auto* s = engine_.surface()) s->resized(engine_.viewSize(), ratio);
  }
  {
    // The inner block ends the painter before frameDone() runs, so painting on the widget is over
    // by then.
    QPainter painter(this);
    engine_.paintFrame(painter);
  }
  engine_.frameDone();
}

void EngineView::resizeEvent(QResizeEvent*) {
  // Storing the ratio now keeps the next paintEvent() from reporting the same change again.
  lastRatio_ = devicePixelRatioF();
  if (auto* s = engine_.surface()) s->resized(engine_.viewSize(), lastRatio_);
  update();
}

void EngineView::deliver(const PointerEvent& event) {
  // Kept because Qt's leave event carries no position; leaveEvent() sends this one instead.
  lastPosition_ = event.position;
  if (auto* s = engine_.surface()) s->pointer(event);
}

void EngineView::mousePressEvent(QMouseEvent* e) {
  // A press carries all buttons now held, including the new one: left pressed while right is down
  // gives 3.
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
  // Devices that report pixels, such as touchpads, are followed exactly; the others go by angle.
  // One notch away from the user is an angle of 120 and gives dy = -48, half a notch -24.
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
  // Qt needs the application object before the first widget is made. The view gets whole pixels,
  // while lastSize_ keeps the requested size for viewSize() to return when there is no view.
  ensureApplication();
  view_ = new EngineView(*this);
  view_->resize(int(std::lround(logicalViewSize.width)), int(std::lround(logicalViewSize.height)));
  current = this;
}

EngineQt::~EngineQt() {
  // The order matters: quiesce() runs while the view and registrars still exist, and the
  // registrars outlast the view. The view pointer may already be null, and deleting null does
  // nothing. A newer engine that has become current is left in place.
  quiesce();
  delete view_.data();
  dropRegistrars();
  if (current == this) current = nullptr;
}

void EngineQt::schedule(Callback fn) {
  // A queued call runs from the event loop of this object's thread, not inside schedule(), even
  // when the caller is on that thread. Calls still pending when the engine is destroyed are
  // discarded.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void EngineQt::forceRedraw() {
  if (view_ && view_->isVisible()) {
    // repaint() paints before it returns, and paintEvent() calls frameDone() itself, hence the
    // early return. A hidden view gets no paint event, so the frame is rendered to an image that
    // is thrown away and frameDone() is called here.
    view_->repaint();
    return;
  }
  render(devicePixelRatio());
  frameDone();
}

void EngineQt::paintFrame(QPainter& painter) {
  QtCanvas canvas(painter);
  const Size size = viewSize();
  // The white fill comes first because neither the opaque widget nor the fresh image in render()
  // has defined pixels. With no surface the frame is plain white.
  painter.fillRect(QRectF(0, 0, size.width, size.height), Qt::white);
  if (surface_ != nullptr) surface_->paint(canvas, size);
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
  // Qt merges repeated update() calls into one paint, so asking several times before the loop runs
  // costs one frame.
  if (view_) view_->update();
}

Image EngineQt::render(double ratio) {
  const Size size = viewSize();
  // Rounding up keeps a partly covered last pixel: 101 logical pixels at 1.5 are 151.5, so the
  // image is 152 wide. With the ratio set on the image, painting stays in logical coordinates.
  const int width = int(std::ceil(size.width * ratio));
  const int height = int(std::ceil(size.height * ratio));
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  {
    QPainter painter(&image);
    paintFrame(painter);
  }
  // The painter must have ended before the image is converted. The conversion undoes the
  // premultiplied alpha, giving the plain ARGB that savePng() expects.
  image.convertTo(QImage::Format_ARGB32);
  Image out{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    std::copy(line, line + width, out.pixels.begin() + std::ptrdiff_t(y) * width);
  }
  return out;
}

std::intptr_t EngineQt::startNativeTimer(std::chrono::milliseconds delay) {
  // A Qt timer repeats until it is killed, so a timer meant to fire once must be stopped through
  // stopNativeTimer(). The returned id is the one timerEvent() hands to timerFired().
  return QObject::startTimer(delay, Qt::PreciseTimer);
}

void EngineQt::stopNativeTimer(std::intptr_t nativeId) { killTimer(int(nativeId)); }

void EngineQt::timerEvent(QTimerEvent* event) { timerFired(event->timerId()); }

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
  // The QImage borrows the pixels without copying, so they must hold width * height entries,
  // packed at four bytes each with no padding between rows. The result is false when the file
  // cannot be written.
  QImage image(reinterpret_cast<const uchar*>(pixels.data()), width, height, qsizetype(width) * 4,
               QImage::Format_ARGB32);
  return image.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace engine

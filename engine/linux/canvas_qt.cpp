/*
 * Draws the engine's canvas calls with a QPainter and measures text with the same fonts. Colours,
 * rectangles, paths and text styles are turned into Qt's types by small converters, and QtCanvas
 * passes the results to the painter it was given. Calls that need their own pen, brush or font set
 * them between save() and restore(), so nothing leaks into later calls. Drawing and measuring
 * share toQFont(), which keeps a layout in step with what is painted. The answers about installed
 * families are held in one table for the whole process until forgetFontFamilies() empties it.
 */
#include "canvas_qt.h"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>
#include <QString>
#include <cmath>
#include <numbers>
#include <string>
#include <unordered_map>

#include "arc.h"

namespace engine::qt {
namespace {

// fromRgba keeps the alpha byte of the ARGB value; building a QColor straight from the number
// would make it opaque.
QColor toQColor(Color c) { return QColor::fromRgba(c.argb); }
QRectF toQRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }
QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The font database's answers by family, kept until the system's fonts are reloaded.
std::unordered_map<std::string, bool>& knownFamilies() {
  static std::unordered_map<std::string, bool> known;
  return known;
}

// One lookup serves both cases: try_emplace adds a provisional false for a new name, and only then
// is the font database asked and the entry overwritten. Families that are not found are remembered
// too.
bool familyExists(const std::string& family) {
  auto [it, inserted] = knownFamilies().try_emplace(family, false);
  if (inserted) it->second = QFontDatabase::hasFamily(QString::fromStdString(family));
  return it->second;
}

// The named family wins if it is installed; otherwise the monospace flag picks the system's fixed
// font, and failing that the general one. Size and weight are set last because the system fonts
// replace the whole QFont. A size of 0.3 rounds to 0 and is raised to 1, since Qt rejects pixel
// sizes of zero or less.
QFont toQFont(const TextStyle& style) {
  QFont font;
  if (!style.family.empty() && familyExists(style.family)) {
    font.setFamily(QString::fromStdString(style.family));
  } else if (style.monospace) {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
  } else {
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  }
  // Qt takes whole pixels only; text sizes are whole in practice.
  font.setPixelSize(std::max(1, int(std::lround(style.size))));
  font.setWeight(QFont::Weight(std::clamp(style.weight, 100, 900)));
  return font;
}

// An arc segment from the current point.
void addArc(QPainterPath& out, QPointF from, const Path::Segment& seg) {
  const QPointF to(seg.c.x, seg.c.y);
  const auto arc = core::arcThrough({from.x(), from.y()}, seg);
  // Without an arc nothing is added, so the current point stays where it was and the next segment
  // starts from there.
  if (!arc) return;
  if (arc->radius == 0) {
    out.lineTo(to);
    return;
  }
  const double r = arc->radius;
  // Qt measures angles counter-clockwise on screen, the opposite of the arc's y-down angles.
  constexpr double kDegrees = 180 / std::numbers::pi;
  // arcTo takes the box around the full circle: centre (50, 50) with radius 10 gives (40, 40, 20,
  // 20). Both angles change sign, so a sweep of pi/2 becomes -90 degrees, which Qt also draws
  // clockwise on screen.
  out.arcTo(QRectF(arc->cx - r, arc->cy - r, 2 * r, 2 * r), -arc->start * kDegrees,
            -arc->sweep * kDegrees);
  // arcTo ends on the circle as Qt computes it; the segment ends exactly at end.
  out.lineTo(to);
}

}  // namespace

void forgetFontFamilies() { knownFamilies().clear(); }

// Segments are added in order because an arc reads the current position left by the one before it.
// The result keeps QPainterPath's default odd-even fill rule, so an area enclosed twice is left
// unfilled by fillPath().
QPainterPath toPainterPath(const Path& path) {
  QPainterPath out;
  for (const auto& seg : path.segments()) {
    switch (seg.op) {
      case Path::Op::kMove:
        out.moveTo(seg.a.x, seg.a.y);
        break;
      case Path::Op::kLine:
        out.lineTo(seg.a.x, seg.a.y);
        break;
      case Path::Op::kCubic:
        out.cubicTo(seg.a.x, seg.a.y, seg.b.x, seg.b.y, seg.c.x, seg.c.y);
        break;
      case Path::Op::kArc:
        addArc(out, out.currentPosition(), seg);
        break;
      case Path::Op::kClose:
        out.closeSubpath();
        break;
    }
  }
  return out;
}

QtCanvas::QtCanvas(QPainter& painter) : painter_(painter) {
  painter_.setRenderHint(QPainter::Antialiasing);
  painter_.setRenderHint(QPainter::TextAntialiasing);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform);
}

void QtCanvas::save() { painter_.save(); }
void QtCanvas::restore() { painter_.restore(); }
void QtCanvas::translate(double dx, double dy) { painter_.translate(dx, dy); }
void QtCanvas::scale(double sx, double sy) { painter_.scale(sx, sy); }

// Intersecting means a clip can only shrink the area; getting a larger one back takes a restore()
// to a state saved before.
void QtCanvas::clipRect(const Rect& r) { painter_.setClipRect(toQRect(r), Qt::IntersectClip); }

void QtCanvas::fillRect(const Rect& r, Color color) {
  painter_.fillRect(toQRect(r), toQColor(color));
}

void QtCanvas::fillRoundRect(const Rect& r, double radius, Color color) {
  painter_.save();
  painter_.setPen(Qt::NoPen);
  painter_.setBrush(toQColor(color));
  painter_.drawRoundedRect(toQRect(r), radius, radius);
  painter_.restore();
}

// The pen is centred on the outline, so a width of 2 reaches 1 outside r and 1 inside it.
void QtCanvas::strokeRoundRect(const Rect& r, double radius, Color color, double width) {
  painter_.save();
  painter_.setPen(QPen(toQColor(color), width));
  painter_.setBrush(Qt::NoBrush);
  painter_.drawRoundedRect(toQRect(r), radius, radius);
  painter_.restore();
}

void QtCanvas::fillPath(const Path& path, Color color) {
  painter_.fillPath(toPainterPath(path), toQColor(color));
}

void QtCanvas::strokePath(const Path& path, Color color, double width, Cap cap) {
  const Qt::PenCapStyle qcap = cap == Cap::kRound    ? Qt::RoundCap
                               : cap == Cap::kSquare ? Qt::SquareCap
                                                     : Qt::FlatCap;
  // The join follows the cap: round ends get round corners, while flat and square ends get mitred
  // ones.
  const Qt::PenJoinStyle join = cap == Cap::kRound ? Qt::RoundJoin : Qt::MiterJoin;
  painter_.strokePath(toPainterPath(path), QPen(toQColor(color), width, Qt::SolidLine, qcap, join));
}

void QtCanvas::fillCircle(Point center, double radius, Color color) {
  painter_.save();
  painter_.setPen(Qt::NoPen);
  painter_.setBrush(toQColor(color));
  painter_.drawEllipse(QPointF(center.x, center.y), radius, radius);
  painter_.restore();
}

void QtCanvas::drawText(std::string_view text, Point origin, const TextStyle& style) {
  const QFont font = toQFont(style);
  const QFontMetricsF metrics(font);
  painter_.save();
  painter_.setFont(font);
  painter_.setPen(toQColor(style.color));
  // QPainter places text by its baseline but origin is the top of the line, so the ascent is
  // added: a top of 10 and an ascent of 12 draw at 22.
  painter_.drawText(QPointF(origin.x, origin.y + metrics.ascent()), toQString(text));
  painter_.restore();
}

}  // namespace engine::qt

namespace engine {

// The width is the advance, where a following text would start, rather than the bounds of the ink.
// The height is the font's line spacing, whatever the text is, so an empty string still has a
// line's height.
Size measureText(std::string_view text, const TextStyle& style) {
  const QFontMetricsF metrics(qt::toQFont(style));
  return {metrics.horizontalAdvance(qt::toQString(text)), metrics.lineSpacing()};
}

}  // namespace engine

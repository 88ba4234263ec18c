/*
 * Builds paths as a flat list of segments and works out the circle behind an arc segment. The
 * building methods only append and return the path for chaining; geometry waits until a backend
 * walks the list and hands each arc, with the point it starts from, to arcThrough.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "arc.h"
#include "engine/engine.h"

namespace engine {

Path& Path::moveTo(Point p) {
  segments_.push_back({.op = Op::kMove, .a = p});
  return *this;
}

Path& Path::lineTo(Point p) {
  segments_.push_back({.op = Op::kLine, .a = p});
  return *this;
}

Path& Path::cubicTo(Point control1, Point control2, Point end) {
  segments_.push_back({.op = Op::kCubic, .a = control1, .b = control2, .c = end});
  return *this;
}

Path& Path::arcTo(Point end, double radius, bool clockwise, bool largeArc) {
  // The end goes in c, as for a cubic, not in a as for a move or line; arcThrough reads it there.
  segments_.push_back(
      {.op = Op::kArc, .c = end, .radius = radius, .clockwise = clockwise, .largeArc = largeArc});
  return *this;
}

Path& Path::close() {
  segments_.push_back({.op = Op::kClose});
  return *this;
}

}  // namespace engine

namespace engine::core {

std::optional<Arc> arcThrough(Point from, const Path::Segment& segment) {
  const Point to = segment.c;
  double r = std::abs(segment.radius);
  if (from.x == to.x && from.y == to.y) return std::nullopt;
  // A zero radius is no circle: the caller sees radius 0 and draws a straight line.
  if (r == 0) return Arc{};
  const double hx = (from.x - to.x) / 2, hy = (from.y - to.y) / 2;
  const double lambda = (hx * hx + hy * hy) / (r * r);
  // A radius too short to span both ends grows until it just does: ends 10 apart with radius 2
  // give lambda 6.25, so r becomes 5.
  if (lambda > 1) r *= std::sqrt(lambda);
  const double num = r * r - hx * hx - hy * hy;
  const double den = hx * hx + hy * hy;
  // After that growth, rounding can leave num slightly negative, which sqrt would turn into NaN.
  double coef = std::sqrt(std::max(0.0, num / den));
  if (segment.largeArc == segment.clockwise) coef = -coef;
  const double cxp = coef * hy, cyp = -coef * hx;
  const double start = std::atan2((hy - cyp) / r, (hx - cxp) / r);
  const double end = std::atan2((-hy - cyp) / r, (-hx - cxp) / r);
  double sweep = end - start;
  // The raw difference may run the wrong way round: from 170 to -170 degrees is -340, which
  // becomes 20 when clockwise.
  if (segment.clockwise && sweep < 0) sweep += 2 * std::numbers::pi;
  if (!segment.clockwise && sweep > 0) sweep -= 2 * std::numbers::pi;
  return Arc{cxp + (from.x + to.x) / 2, cyp + (from.y + to.y) / 2, r, start, sweep};
}

}  // namespace engine::core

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
  segments_.push_back(
      {.op = Op::kArc, .c = end, .radius = radius, .clockwise = clockwise, .largeArc = largeArc});
  return *this;
}

Path& Path::close() {
  segments_.push_back({.op = Op::kClose});
  return *this;
}

}  // namespace engine

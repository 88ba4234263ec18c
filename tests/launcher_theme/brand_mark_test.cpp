/*
 * Checks the leaf logo twice, first as path segments on its 48-unit grid and then as the list of
 * canvas calls that painting it makes. A segment stores no start point, so the arc is also turned
 * into a centre, a radius and a middle point, which shows on which side it bulges. For painting, a
 * recording canvas stands in for a renderer and applies its own translate and scale to what it is
 * given. Expected values can therefore be written in grid units and mapped by the same origin and
 * size that were passed to paint.
 */
#include "launcher/ui/brand_mark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using engine::Color;
using engine::Path;
using engine::Point;
using launcher::ui::LeafMark;
using Op = Path::Op;

// Members left out of an initialiser keep these defaults, and only those that the op uses are
// compared. The arc in the leaf's table leaves out largeArc and so demands false.
struct ExpectedSegment {
  Op op;
  Point a{}, b{}, c{};
  double radius = 0;
  bool clockwise = true;
  bool largeArc = false;
};

void expectSegments(const Path& path, const std::vector<ExpectedSegment>& expected) {
  const auto& got = path.segments();
  // Keeps the loop from reading past the end of the shorter list. A failed ASSERT returns from
  // this helper only, so the calling test goes on to its next check.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const auto& g = got[i];
    const auto& e = expected[i];
    EXPECT_EQ(g.op, e.op);
    const auto near = [](Point p, Point q) {
      EXPECT_NEAR(p.x, q.x, 1e-12);
      EXPECT_NEAR(p.y, q.y, 1e-12);
    };
    switch (e.op) {
      case Op::kMove:
      case Op::kLine:
        near(g.a, e.a);
        break;
      case Op::kCubic:
        near(g.a, e.a);
        near(g.b, e.b);
        near(g.c, e.c);
        break;
      case Op::kArc:
        // An arc has its end point in c and starts where the segment before it ended. The radius
        // is compared exactly, unlike the points.
        near(g.c, e.c);
        EXPECT_EQ(g.radius, e.radius);
        EXPECT_EQ(g.clockwise, e.clockwise);
        EXPECT_EQ(g.largeArc, e.largeArc);
        break;
      case Op::kClose:
        break;
    }
  }
}

TEST(LeafMark, PathsOnTheDesignGrid) {
  // The two sides mirror each other about x = 24: the control points at 31.5 and 16.5 both lie 7.5
  // from it, and the arc joins the sides from x = 36 to x = 12.
  expectSegments(LeafMark::leaf(),
                 {
                     {.op = Op::kMove, .a = {24, 9}},
                     {.op = Op::kCubic, .a = {31.5, 15.2}, .b = {36, 21.4}, .c = {36, 28.2}},
                     {.op = Op::kArc, .c = {12, 28.2}, .radius = 12, .clockwise = true},
                     {.op = Op::kCubic, .a = {12, 21.4}, .b = {16.5, 15.2}, .c = {24, 9}},
                     {.op = Op::kClose},
                 });
  expectSegments(LeafMark::midrib(),
                 {{.op = Op::kMove, .a = {24, 14.5}}, {.op = Op::kLine, .a = {24, 33.5}}});
  const std::vector<Path> veins = LeafMark::veins();
  ASSERT_EQ(veins.size(), 2u);
  expectSegments(veins[0],
                 {{.op = Op::kMove, .a = {24, 22}},
                  {.op = Op::kCubic, .a = {19.8, 23}, .b = {16.8, 25.6}, .c = {15.8, 29.4}}});
  expectSegments(veins[1],
                 {{.op = Op::kMove, .a = {24, 26.2}},
                  {.op = Op::kCubic, .a = {27.8, 27}, .b = {30.6, 29}, .c = {31.6, 32.4}}});
}

// The arc as a renderer sees it: its centre and the point halfway along it, by the endpoint
// to centre conversion of SVG's elliptical arcs (implementation notes F.6.5) for a circle, in
// the view's coordinates (y grows downwards, so a clockwise sweep is one of growing angle).
struct ArcGeometry {
  Point centre;
  double radius;
  Point middle;
};

// The ends must differ, because k is divided by the squared half chord. For the leaf, (36, 28.2)
// to (12, 28.2) with radius 12 gives hx = 12, hy = 0 and k = 0, so the centre is (24, 28.2). The
// angles run from 0 to pi, and the middle at pi / 2 is (24, 40.2).
ArcGeometry arcGeometry(Point from, Point to, double radius, bool clockwise, bool largeArc) {
  const double hx = (from.x - to.x) / 2, hy = (from.y - to.y) / 2;
  const double halfChord2 = hx * hx + hy * hy;
  // A radius too short for the chord grows to fit, as in SVG.
  const double r = std::max(radius, std::sqrt(halfChord2));
  // A radius grown to fit can, squared again, fall a rounding error below halfChord2. The inner
  // max keeps the square root from becoming NaN.
  double k = std::sqrt(std::max(0.0, (r * r - halfChord2) / halfChord2));
  if (largeArc == clockwise) k = -k;
  const Point centre{(from.x + to.x) / 2 + k * -hy, (from.y + to.y) / 2 + k * hx};
  const double start = std::atan2(from.y - centre.y, from.x - centre.x);
  double sweep = std::atan2(to.y - centre.y, to.x - centre.x) - start;
  // Each atan2 result lies between -pi and pi, so their difference can have the wrong sign for the
  // direction. Clockwise from 170 to -170 degrees gives -340, and one full turn more makes it 20.
  if (clockwise && sweep < 0) sweep += 2 * std::numbers::pi;
  if (!clockwise && sweep > 0) sweep -= 2 * std::numbers::pi;
  const double mid = start + sweep / 2;
  return {centre, r, {centre.x + r * std::cos(mid), centre.y + r * std::sin(mid)}};
}

TEST(LeafMark, ArcIsTheLowerHalfCircle) {
  const Path leaf = LeafMark::leaf();
  const auto& segments = leaf.segments();
  // The first cubic's end point is where the arc starts.
  const Point from = segments[1].c;
  const Path::Segment& arc = segments[2];
  ASSERT_EQ(arc.op, Op::kArc);
  const ArcGeometry g = arcGeometry(from, arc.c, arc.radius, arc.clockwise, arc.largeArc);

  // The chord (36, 28.2)-(12, 28.2) is a diameter: the centre is its midpoint and the radius
  // needs no growing.
  EXPECT_NEAR(g.radius, 12, 1e-9);
  EXPECT_NEAR(g.centre.x, 24, 1e-9);
  EXPECT_NEAR(g.centre.y, 28.2, 1e-9);
  for (Point end : {from, arc.c})
    EXPECT_NEAR(std::hypot(end.x - g.centre.x, end.y - g.centre.y), 12, 1e-9);
  // Clockwise from the right end the arc passes below the centre: the leaf's rounded base.
  EXPECT_NEAR(g.middle.x, 24, 1e-9);
  EXPECT_NEAR(g.middle.y, 40.2, 1e-9);
  EXPECT_GT(g.middle.y, 28.2);
}

// A canvas that records what is drawn, in the coordinates the transform maps it to.
class RecordingCanvas : public engine::Canvas {
 public:
  struct Call {
    std::string what;
    Color color;
    Point first;         // the shape's first point, mapped
    double measure = 0;  // rounded-rectangle side or radius, or stroke width, mapped
    engine::Cap cap = engine::Cap::kButt;
  };
  std::vector<Call> calls;
  int depth = 0;

  // depth follows the size of the stack and is 0 again once each save has its restore. A restore
  // without a save would read an empty vector.
  void save() override {
    stack_.push_back(t_);
    ++depth;
  }
  void restore() override {
    t_ = stack_.back();
    stack_.pop_back();
    --depth;
  }
  // A translation counts in the units of the scale already in force: after scale(2, 2),
  // translate(3, 0) moves the origin by 6.
  void translate(double dx, double dy) override {
    t_.tx += t_.sx * dx;
    t_.ty += t_.sy * dy;
  }
  void scale(double sx, double sy) override {
    t_.sx *= sx;
    t_.sy *= sy;
  }
  // Clipping leaves no trace in the record, and shapes are recorded whole.
  void clipRect(const engine::Rect&) override {}
  void fillRect(const engine::Rect& r, Color c) override {
    calls.push_back({"fillRect", c, map({r.x, r.y}), r.width * t_.sx});
  }
  void fillRoundRect(const engine::Rect& r, double radius, Color c) override {
    calls.push_back({"fillRoundRect", c, map({r.x, r.y}), r.width * t_.sx});
    // The second entry holds the opposite corner and the radius, so the height is checked too
    // although only the width is measured.
    calls.push_back({"corner", c, map({r.right(), r.bottom()}), radius * t_.sx});
  }
  void strokeRoundRect(const engine::Rect& r, double, Color c, double width) override {
    calls.push_back({"strokeRoundRect", c, map({r.x, r.y}), width * t_.sx});
  }
  void fillPath(const Path& p, Color c) override {
    // Needs a path that is not empty and starts with a move, whose point is in a.
    calls.push_back({"fillPath", c, map(p.segments().front().a), 0});
  }
  void strokePath(const Path& p, Color c, double width, engine::Cap cap) override {
    calls.push_back({"strokePath", c, map(p.segments().front().a), width * t_.sx, cap});
  }
  void fillCircle(Point centre, double radius, Color c) override {
    calls.push_back({"fillCircle", c, map(centre), radius * t_.sx});
  }
  void drawText(std::string_view, Point origin, const engine::TextStyle& style) override {
    calls.push_back({"drawText", style.color, map(origin), 0});
  }

 private:
  struct Transform {
    double tx = 0, ty = 0, sx = 1, sy = 1;
  };
  Point map(Point p) const { return {t_.tx + t_.sx * p.x, t_.ty + t_.sy * p.y}; }
  Transform t_;
  std::vector<Transform> stack_;
};

TEST(LeafMark, PaintsScaledAtItsOrigin) {
  struct Case {
    Point origin;
    double size;
  };
  for (const Case& c : {Case{{0, 0}, 48}, Case{{10, 20}, 28}, Case{{-4, 6.5}, 256}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    RecordingCanvas canvas;
    canvas.translate(100, 200);  // the caller's own transform stays in force
    LeafMark::paint(canvas, c.origin, c.size);
    EXPECT_EQ(canvas.depth, 0) << "save and restore unbalanced";

    const double s = c.size / 48;
    // With origin (10, 20) and size 28, s is 28 / 48, and the leaf's tip (24, 9) lands at (100 +
    // 10 + 14, 200 + 20 + 5.25) = (124, 225.25).
    const auto at = [&](double x, double y) {
      return Point{100 + c.origin.x + s * x, 200 + c.origin.y + s * y};
    };
    struct Expected {
      std::string what;
      Color color;
      Point first;
      double measure;
      engine::Cap cap;
    };
    // The order counts as well, since later shapes cover earlier ones: background, leaf, midrib,
    // then the two veins.
    const Expected expected[] = {
        {"fillRoundRect", {0xFF15803D}, at(0, 0), c.size, engine::Cap::kButt},
        {"corner", {0xFF15803D}, at(48, 48), 12 * s, engine::Cap::kButt},
        {"fillPath", {0xFFECFDF3}, at(24, 9), 0, engine::Cap::kButt},
        {"strokePath", {0xFF15803D}, at(24, 14.5), 1.7 * s, engine::Cap::kRound},
        {"strokePath", {0xFF4ADE80}, at(24, 22), 1.5 * s, engine::Cap::kRound},
        {"strokePath", {0xFF4ADE80}, at(24, 26.2), 1.5 * s, engine::Cap::kRound},
    };
    ASSERT_EQ(canvas.calls.size(), std::size(expected));
    for (std::size_t i = 0; i < canvas.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const auto& got = canvas.calls[i];
      EXPECT_EQ(got.what, expected[i].what);
      EXPECT_EQ(got.color, expected[i].color);
      EXPECT_NEAR(got.first.x, expected[i].first.x, 1e-9);
      EXPECT_NEAR(got.first.y, expected[i].first.y, 1e-9);
      EXPECT_NEAR(got.measure, expected[i].measure, 1e-9);
      EXPECT_EQ(got.cap, expected[i].cap);
    }
  }
}

}  // namespace

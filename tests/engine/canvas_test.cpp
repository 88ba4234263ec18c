// The canvas rendered into images and read back at pixels whose colour the geometry decides.
#include <gtest/gtest.h>

#include <functional>

#include "engine/harness.h"

namespace {

using engine::Color;
using engine::Image;
using engine::Path;
using engine::Point;
using engine::Rect;

constexpr Color kWhite{0xFFFFFFFF};
constexpr Color kRed{0xFFFF0000};
constexpr Color kBlue{0xFF0000FF};

class Painter final : public engine::Surface {
 public:
  std::function<void(engine::Canvas&, engine::Size)> fn;
  void paint(engine::Canvas& canvas, engine::Size size) override { fn(canvas, size); }
};

// Renders what paint draws on a view of the given size.
Image draw(engine::Size size, std::function<void(engine::Canvas&)> paint, double ratio = 1) {
  engine::testing::Harness harness(size);
  Painter painter;
  painter.fn = [&](engine::Canvas& c, engine::Size) { paint(c); };
  harness.runtime().setSurface(&painter);
  auto image = harness.runtime().render(ratio);
  harness.runtime().setSurface(nullptr);
  return image;
}

std::string describe(Color c) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", c.argb);
  return text;
}

TEST(Canvas, FillsRectanglesRoundedCornersAndCircles) {
  auto image = draw({100, 100}, [](engine::Canvas& c) {
    c.fillRect({10, 10, 20, 20}, kRed);
    c.fillRoundRect({40, 10, 40, 40}, 15, kBlue);
    c.fillCircle({30, 70}, 15, kRed);
  });
  struct Case {
    int x, y;
    Color expected;
    const char* what;
  } cases[] = {
      {20, 20, kRed, "inside the rectangle"},
      {9, 20, kWhite, "left of the rectangle"},
      {30, 20, kWhite, "on the rectangle's right edge, outside it"},
      {60, 30, kBlue, "middle of the rounded rectangle"},
      {41, 11, kWhite, "cut-off corner of the rounded rectangle"},
      {60, 11, kBlue, "top edge of the rounded rectangle between its corners"},
      {30, 70, kRed, "centre of the circle"},
      {18, 58, kWhite, "the circle's bounding box corner"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(image.pixel(c.x, c.y)), describe(c.expected)) << c.what;
}

// Strokes end in the cap the caller picked: a round cap reaches half the width past the end.
TEST(Canvas, StrokeCaps) {
  struct Case {
    engine::Cap cap;
    bool pastEndPainted;
  } cases[] = {
      {engine::Cap::kRound, true}, {engine::Cap::kButt, false}, {engine::Cap::kSquare, true}};
  for (const auto& c : cases) {
    auto image = draw({100, 100}, [&](engine::Canvas& canvas) {
      canvas.strokePath(Path().moveTo({20, 50}).lineTo({80, 50}), kBlue, 10, c.cap);
    });
    SCOPED_TRACE(int(c.cap));
    EXPECT_EQ(describe(image.pixel(50, 50)), describe(kBlue));
    EXPECT_EQ(describe(image.pixel(50, 57)), describe(kWhite));
    EXPECT_EQ(image.pixel(17, 50) == kBlue, c.pastEndPainted);
    // The round cap is round: the corner of the square cap stays white.
    if (c.cap == engine::Cap::kRound) {
      EXPECT_EQ(describe(image.pixel(15, 45)), describe(kWhite));
    }
    if (c.cap == engine::Cap::kSquare) {
      EXPECT_EQ(describe(image.pixel(15, 45)), describe(kBlue));
    }
  }
}

// An arc between two points 50 apart on a circle of radius 50: the flags choose one of two
// centres and one of the two arcs around it, and each choice passes through its own point.
TEST(Canvas, ArcsPassWhereTheirFlagsPutThem) {
  struct Case {
    bool clockwise, large;
    Point on;
    const char* what;
  } cases[] = {
      {true, false, {100, 93.3}, "small clockwise arc bulges up"},
      {false, false, {100, 106.7}, "small counter-clockwise arc bulges down"},
      {true, true, {100, 6.7}, "large clockwise arc goes over the top"},
      {false, true, {100, 193.3}, "large counter-clockwise arc goes under the bottom"},
  };
  const Point candidates[] = {{100, 93.3}, {100, 106.7}, {100, 6.7}, {100, 193.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = draw({200, 210}, [&](engine::Canvas& canvas) {
      canvas.strokePath(Path().moveTo({75, 100}).arcTo({125, 100}, 50, c.clockwise, c.large), kRed,
                        3, engine::Cap::kButt);
    });
    for (const auto& p : candidates) {
      const bool expected = p.x == c.on.x && p.y == c.on.y;
      EXPECT_EQ(image.pixel(int(p.x), int(p.y)) == kRed, expected) << "at y " << p.y;
    }
    // No straight line joins the ends.
    EXPECT_EQ(describe(image.pixel(100, 100)), describe(kWhite));
  }
}

TEST(Canvas, ArcWithTooSmallARadiusBecomesAHalfCircle) {
  auto image = draw({200, 200}, [](engine::Canvas& canvas) {
    canvas.fillPath(Path().moveTo({50, 100}).arcTo({150, 100}, 10, true).close(), kBlue);
  });
  EXPECT_EQ(describe(image.pixel(100, 55)), describe(kBlue));  // inside the upper half disc
  EXPECT_EQ(describe(image.pixel(100, 45)), describe(kWhite));
  EXPECT_EQ(describe(image.pixel(100, 105)), describe(kWhite));  // nothing below the chord
}

TEST(Canvas, CubicCurvesAndClosedPathsFill) {
  auto image = draw({100, 100}, [](engine::Canvas& canvas) {
    canvas.fillPath(Path().moveTo({10, 90}).cubicTo({10, 10}, {90, 10}, {90, 90}).close(), kRed);
  });
  EXPECT_EQ(describe(image.pixel(50, 40)), describe(kRed));    // under the curve's top (y 30)
  EXPECT_EQ(describe(image.pixel(50, 25)), describe(kWhite));  // above it
  EXPECT_EQ(describe(image.pixel(12, 30)), describe(kWhite));  // outside near the start
}

TEST(Canvas, TranslateScaleAndClipApplyToLaterDrawing) {
  auto image = draw({100, 100}, [](engine::Canvas& c) {
    c.save();
    c.translate(50, 0);
    c.clipRect({0, 0, 10, 10});
    c.fillRect({-50, 0, 200, 200}, kRed);
    c.restore();
    c.save();
    c.scale(2, 2);
    c.fillRect({5, 30, 5, 5}, kBlue);  // lands on 10..20, 60..70
    c.restore();
  });
  EXPECT_EQ(describe(image.pixel(55, 5)), describe(kRed));
  EXPECT_EQ(describe(image.pixel(45, 5)), describe(kWhite));
  EXPECT_EQ(describe(image.pixel(55, 15)), describe(kWhite));
  EXPECT_EQ(describe(image.pixel(19, 69)), describe(kBlue));
  EXPECT_EQ(describe(image.pixel(21, 65)), describe(kWhite));
}

TEST(Canvas, RendersLogicalPixelsAtTheDevicePixelRatio) {
  auto image = draw(
      {50, 40},
      [](engine::Canvas& c) {
        c.fillRect({10, 10, 10, 10}, kRed);
      },
      2);
  ASSERT_EQ(image.width, 100);
  ASSERT_EQ(image.height, 80);
  EXPECT_EQ(describe(image.pixel(39, 39)), describe(kRed));
  EXPECT_EQ(describe(image.pixel(41, 30)), describe(kWhite));
}

// Chinese text comes out as glyphs inside the box its measurement gives.
TEST(Canvas, ChineseTextDrawsInsideItsMeasuredBox) {
  const engine::TextStyle style{.family = "Noto Sans CJK SC",
                                .size = 24,
                                .weight = 400,
                                .color = {0xFF000000},
                                .monospace = false};
  const std::string text = "服务已就绪";
  engine::testing::Harness harness({300, 100});
  const auto box = engine::measureText(text, style);
  // Five full-width characters, each about as wide as the size.
  EXPECT_NEAR(box.width, 5 * 24, 6);
  EXPECT_GT(box.height, 24);
  Painter painter;
  painter.fn = [&](engine::Canvas& c, engine::Size) { c.drawText(text, {20, 30}, style); };
  harness.runtime().setSurface(&painter);
  auto image = harness.runtime().render(1);
  int inside = 0, outside = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      if (image.pixel(x, y).red() > 128) continue;
      const bool in = x >= 20 && x < 20 + box.width + 1 && y >= 30 && y < 30 + box.height + 1;
      (in ? inside : outside)++;
    }
  EXPECT_GT(inside, 300);  // strokes of many glyphs, not a few boxes' outlines
  EXPECT_EQ(outside, 0);
  // Each of the five character cells holds ink.
  for (int i = 0; i < 5; ++i) {
    int ink = 0;
    for (int y = 30; y < 30 + int(box.height); ++y)
      for (int x = 20 + i * 24; x < 20 + (i + 1) * 24; ++x)
        if (image.pixel(x, y).red() < 128) ++ink;
    EXPECT_GT(ink, 20) << "character " << i;
  }
  harness.runtime().setSurface(nullptr);
}

// A missing family falls back: to a monospace one when asked, where every letter is as wide.
TEST(Canvas, MissingFamilyFallsBack) {
  engine::testing::Harness harness({10, 10});
  struct Case {
    bool monospace;
    bool equalWidths;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    const engine::TextStyle style{.family = "No Such Family 42",
                                  .size = 14,
                                  .weight = 400,
                                  .color = {},
                                  .monospace = c.monospace};
    const double narrow = engine::measureText("iiiiiiii", style).width;
    const double wide = engine::measureText("MMMMMMMM", style).width;
    EXPECT_GT(narrow, 0);
    EXPECT_EQ(std::abs(narrow - wide) < 0.5, c.equalWidths) << "monospace " << c.monospace;
  }
}

TEST(Canvas, WeightWidensText) {
  engine::testing::Harness harness({10, 10});
  engine::TextStyle regular{
      .family = "Noto Sans CJK SC", .size = 20, .weight = 400, .color = {}, .monospace = false};
  engine::TextStyle bold = regular;
  bold.weight = 700;
  EXPECT_GT(engine::measureText("Quenmark 1.0.3", bold).width,
            engine::measureText("Quenmark 1.0.3", regular).width);
}

TEST(Canvas, SavesPng) {
  auto image = draw({20, 10}, [](engine::Canvas& c) { c.fillRect({0, 0, 10, 10}, kRed); });
  const auto file = std::filesystem::temp_directory_path() / "engine_canvas_test.png";
  ASSERT_TRUE(image.savePng(file));
  EXPECT_GT(std::filesystem::file_size(file), 50u);
  std::filesystem::remove(file);
  EXPECT_FALSE(image.savePng("/nonexistent-folder/x.png"));
}

}  // namespace

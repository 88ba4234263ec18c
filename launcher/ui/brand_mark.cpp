/*
 * Builds the leaf's paths afresh in fixed grid coordinates and paints them back to front under one
 * scaled canvas transform, keeping no state between calls.
 */
#include "launcher/ui/brand_mark.h"

namespace launcher::ui {

engine::Path LeafMark::leaf() {
  engine::Path p;
  // The arc's ends lie 24 apart, exactly twice its radius, so the clockwise flag alone picks the
  // lower half, which reaches down to y = 40.2.
  p.moveTo({24, 9})
      .cubicTo({31.5, 15.2}, {36, 21.4}, {36, 28.2})
      .arcTo({12, 28.2}, 12, /*clockwise=*/true, /*largeArc=*/false)
      .cubicTo({12, 21.4}, {16.5, 15.2}, {24, 9})
      .close();
  return p;
}

engine::Path LeafMark::midrib() {
  engine::Path p;
  p.moveTo({24, 14.5}).lineTo({24, 33.5});
  return p;
}

std::vector<engine::Path> LeafMark::veins() {
  engine::Path left, right;
  left.moveTo({24, 22}).cubicTo({19.8, 23}, {16.8, 25.6}, {15.8, 29.4});
  right.moveTo({24, 26.2}).cubicTo({27.8, 27}, {30.6, 29}, {31.6, 32.4});
  return {left, right};
}

// The canvas transform does the scaling, so stroke widths scale with the mark.
void LeafMark::paint(engine::Canvas& canvas, engine::Point origin, double size) {
  // At size 28 this is 28 / 48, about 0.58, which makes the 1.7 midrib about 1 pixel wide.
  const double scale = size / kGrid;
  canvas.save();
  // Translating before scaling keeps origin in the caller's units.
  canvas.translate(origin.x, origin.y);
  canvas.scale(scale, scale);
  canvas.fillRoundRect({0, 0, kGrid, kGrid}, kCornerRadius, kBackground);
  canvas.fillPath(leaf(), kLeafFill);
  canvas.strokePath(midrib(), kMidribColor, kMidribWidth, engine::Cap::kRound);
  // Drawn last, the veins cover the midrib where they start on its axis, x = 24.
  for (const engine::Path& vein : veins())
    canvas.strokePath(vein, kVeinColor, kVeinWidth, engine::Cap::kRound);
  canvas.restore();
}

}  // namespace launcher::ui

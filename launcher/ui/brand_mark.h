// The launcher's brand mark: a light leaf on a dark-green rounded square, drawn from paths on
// a 48 x 48 design grid and scaled uniformly to the size it is shown at (28 in the title bar,
// the program icon's sizes elsewhere).
#pragma once

#include <vector>

#include "engine/engine.h"

namespace launcher::ui {

class LeafMark {
 public:
  static constexpr double kGrid = 48;
  static constexpr double kCornerRadius = 12;
  static constexpr engine::Color kBackground{0xFF15803D};
  static constexpr engine::Color kLeafFill{0xFFECFDF3};
  static constexpr engine::Color kMidribColor{0xFF15803D};
  static constexpr engine::Color kVeinColor{0xFF4ADE80};
  static constexpr double kMidribWidth = 1.7;
  static constexpr double kVeinWidth = 1.5;

  // The leaf's outline: two cubic flanks from the tip at (24, 9), joined below by the
  // clockwise half circle of radius 12 between (36, 28.2) and (12, 28.2).
  static engine::Path leaf();
  // The straight midrib down the leaf's axis.
  static engine::Path midrib();
  // The two side veins, left then right.
  static std::vector<engine::Path> veins();

  // Paints the mark with the grid's top-left corner at origin, size logical pixels square.
  static void paint(engine::Canvas& canvas, engine::Point origin, double size);
};

}  // namespace launcher::ui

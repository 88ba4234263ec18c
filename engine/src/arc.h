// The geometry of a path's arc segment, shared by the backends' canvases.
#pragma once

#include <optional>

#include "engine/engine.h"

namespace engine::core {

// A circular arc: its centre, radius, and start angle and sweep in radians. Screen coordinates
// point down, so a positive sweep turns clockwise. A radius of 0 stands for a straight line to
// the segment's end.
struct Arc {
  double cx = 0, cy = 0, radius = 0, start = 0, sweep = 0;
};

// The circle through from and the segment's end of its radius, as SVG's elliptical arc with
// equal radii and no rotation (the endpoint-to-centre conversion of SVG's implementation notes,
// F.6.5). A radius too small to reach the end grows to half the chord, as SVG requires. Nothing
// when the arc starts where it ends.
std::optional<Arc> arcThrough(Point from, const Path::Segment& segment);

}  // namespace engine::core

// The canvas on GDI+, shared by the view's frames and by rendering into images.
#pragma once

// GDI+ needs the COM stream interfaces, which WIN32_LEAN_AND_MEAN leaves out of windows.h:
// the order of these three matters.
// clang-format off
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <vector>

#include "engine/engine.h"

namespace engine::win {

// Starts GDI+ for the process the first time it is asked (the engine's creation, or drawing
// without an engine); true when it runs. It runs until the process ends: GDI+ must not be shut
// down from a DLL's unloading, and the generic string formats and font families the GDI+
// classes cache would point into a GDI+ that was shut down and started again.
bool startGdiplus();

// Forgets the fonts chosen so far, so that fonts installed or removed since are seen.
void forgetFonts();

// Sets a Graphics up as every frame and image is drawn: anti-aliased shapes with pixel centres
// at half coordinates (as the other backends), anti-aliased text without ClearType (frames
// are composed in a bitmap first).
void prepareGraphics(Gdiplus::Graphics& graphics);

class GdiplusCanvas final : public Canvas {
 public:
  // The graphics stays the caller's, set up by prepareGraphics.
  explicit GdiplusCanvas(Gdiplus::Graphics& graphics) : graphics_(graphics) {}
  void save() override;
  void restore() override;
  void translate(double dx, double dy) override;
  void scale(double sx, double sy) override;
  void clipRect(const Rect& r) override;
  void fillRect(const Rect& r, Color color) override;
  void fillRoundRect(const Rect& r, double radius, Color color) override;
  void strokeRoundRect(const Rect& r, double radius, Color color, double width) override;
  void fillPath(const Path& path, Color color) override;
  void strokePath(const Path& path, Color color, double width, Cap cap) override;
  void fillCircle(Point center, double radius, Color color) override;
  void drawText(std::string_view text, Point origin, const TextStyle& style) override;

 private:
  Gdiplus::Graphics& graphics_;
  std::vector<Gdiplus::GraphicsState> saved_;
};

// The path in GDI+'s terms; arcs become GDI+ arcs of the circle through both ends.
void toGraphicsPath(const Path& path, Gdiplus::GraphicsPath& out);

}  // namespace engine::win

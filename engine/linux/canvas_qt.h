// The canvas on QPainter, shared by the view's frames and by rendering into images.
#pragma once

#include <QPainterPath>

#include "engine/engine.h"

class QPainter;

namespace engine::qt {

// The path in Qt's terms; arcs become cubic segments through QPainterPath::arcTo.
QPainterPath toPainterPath(const Path& path);

// Asks the font database again which families exist, after fonts were installed or removed.
void forgetFontFamilies();

class QtCanvas final : public Canvas {
 public:
  // The painter stays the caller's; it is set up for anti-aliasing here.
  explicit QtCanvas(QPainter& painter);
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
  QPainter& painter_;
};

}  // namespace engine::qt

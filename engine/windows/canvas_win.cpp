/*
 * Draws the engine's shapes and text through GDI+ and measures text with the same fonts and
 * layout. Each canvas call converts its coordinates to floats, builds a short-lived brush, pen or
 * path and draws at once on the caller's Graphics. Text goes through a process-wide cache that
 * fontFor, textFormat and measureGraphics fill on first use, so drawText and measureText agree on
 * font and format. GDI+ has to be running before any of this is used; measureText sees to that
 * itself, while the canvas relies on whoever made its Graphics.
 */
#include "canvas_win.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>

#include "arc.h"
#include "unicode_win.h"

namespace engine::win {
namespace {

// GDI+ draws with REAL (float) coordinates.
using Gdiplus::REAL;

Gdiplus::Color toColor(Color c) { return Gdiplus::Color(Gdiplus::ARGB(c.argb)); }
Gdiplus::RectF toRectF(const Rect& r) {
  return {REAL(r.x), REAL(r.y), REAL(r.width), REAL(r.height)};
}
Gdiplus::PointF toPointF(Point p) { return {REAL(p.x), REAL(p.y)}; }

// ---- Fonts ----

// The families tried after a style's own, in order; the last resort is the system's default
// GUI font. Chinese text needs a family with its glyphs.
constexpr const wchar_t* kSansFallbacks[] = {L"Microsoft YaHei UI", L"Microsoft YaHei",
                                             L"Noto Sans CJK SC", L"SimSun"};
constexpr const wchar_t* kMonoFallbacks[] = {L"Consolas", L"Noto Sans Mono CJK SC", L"Courier New"};

// A font of a style, with what text layout needs of its family.
struct FontEntry {
  std::unique_ptr<Gdiplus::FontFamily> family;
  std::unique_ptr<Gdiplus::Font> font;
  double lineSpacing = 0;  // logical pixels: ascent + descent + leading
};

// Everything GDI+ made for text; the fonts are dropped when the system fonts are reloaded.
struct TextCache {
  // (family asked for, monospace, size, bold)
  std::map<std::tuple<std::string, bool, REAL, bool>, FontEntry> fonts;
  // Backs measureGraphics and is declared before it, so that it is destroyed after it.
  std::unique_ptr<Gdiplus::Bitmap> measureBitmap;
  std::unique_ptr<Gdiplus::Graphics> measureGraphics;
  std::unique_ptr<Gdiplus::StringFormat> format;
};

TextCache& textCache() {
  static TextCache cache;
  return cache;
}

std::unique_ptr<Gdiplus::FontFamily> installedFamily(const std::wstring& name) {
  // A style that names no family ends up here with an empty name and moves on to the fallbacks.
  if (name.empty()) return nullptr;
  auto family = std::make_unique<Gdiplus::FontFamily>(name.c_str());
  if (family->GetLastStatus() != Gdiplus::Ok || !family->IsAvailable()) return nullptr;
  return family;
}

std::wstring defaultGuiFamily() {
  LOGFONTW font{};
  // On failure the empty name makes installedFamily return null, and chooseFamily goes on to the
  // generic family.
  if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font) == 0) return {};
  return font.lfFaceName;
}

// Tries the style's own family, the fallback list, the GUI font and then a generic family. The
// result is never null, which fontFor relies on when it dereferences it.
std::unique_ptr<Gdiplus::FontFamily> chooseFamily(const TextStyle& style) {
  if (auto own = installedFamily(widenUtf8(style.family))) return own;
  if (style.monospace) {
    for (const wchar_t* name : kMonoFallbacks)
      if (auto family = installedFamily(name)) return family;
  } else {
    for (const wchar_t* name : kSansFallbacks)
      if (auto family = installedFamily(name)) return family;
  }
  if (auto family = installedFamily(defaultGuiFamily())) return family;
  const Gdiplus::FontFamily* generic = style.monospace ? Gdiplus::FontFamily::GenericMonospace()
                                                       : Gdiplus::FontFamily::GenericSansSerif();
  // Without even a generic family, text draws and measures as nothing rather than failing.
  if (generic == nullptr) return std::make_unique<Gdiplus::FontFamily>();
  // The generic family object belongs to GDI+; the caller's unique_ptr must delete a copy, not the
  // shared one.
  return std::unique_ptr<Gdiplus::FontFamily>(generic->Clone());
}

// GDI+ has regular and bold only: weights from 600 on are bold.
const FontEntry& fontFor(const TextStyle& style) {
  // The size is clamped before it enters the key, so sizes 0.5 and 1 share one entry. Colour is
  // not in the key, as it does not affect the font.
  const REAL size = REAL(std::max(1.0, style.size));
  const bool bold = style.weight >= 600;
  auto key = std::make_tuple(style.family, style.monospace, size, bold);
  auto& fonts = textCache().fonts;
  auto it = fonts.find(key);
  if (it != fonts.end()) return it->second;
  FontEntry entry;
  entry.family = chooseFamily(style);
  const INT fontStyle = bold ? Gdiplus::FontStyleBold : Gdiplus::FontStyleRegular;
  entry.font =
      std::make_unique<Gdiplus::Font>(entry.family.get(), size, fontStyle, Gdiplus::UnitPixel);
  const double em = entry.family->GetEmHeight(fontStyle);
  // Family metrics are in design units, with em units to the font size: spacing 2560 with em 2048
  // at size 16 gives 20 pixels. An em of zero means no usable metrics, and the estimate is 1.2
  // times the size, here 19.2.
  entry.lineSpacing = em > 0 ? entry.family->GetLineSpacing(fontStyle) * size / em : size * 1.2;
  // Map entries do not move when others are added, so the returned reference holds until
  // forgetFonts clears the map; do not keep it beyond that.
  return fonts.emplace(std::move(key), std::move(entry)).first->second;
}

// Typographic layout (no padding around the text) that counts trailing spaces and never wraps.
const Gdiplus::StringFormat& textFormat() {
  auto& format = textCache().format;
  if (!format) {
    // GenericTypographic is shared by the whole process; the flags are set on a clone to leave it
    // unchanged for others.
    format.reset(Gdiplus::StringFormat::GenericTypographic()->Clone());
    format->SetFormatFlags(format->GetFormatFlags() |
                           Gdiplus::StringFormatFlagsMeasureTrailingSpaces |
                           Gdiplus::StringFormatFlagsNoWrap);
  }
  return *format;
}

Gdiplus::Graphics& measureGraphics() {
  auto& cache = textCache();
  if (!cache.measureGraphics) {
    cache.measureBitmap = std::make_unique<Gdiplus::Bitmap>(1, 1, PixelFormat32bppARGB);
    cache.measureGraphics = std::make_unique<Gdiplus::Graphics>(cache.measureBitmap.get());
    // Uses the same settings as drawing, because the text rendering hint affects the measured
    // widths.
    prepareGraphics(*cache.measureGraphics);
  }
  return *cache.measureGraphics;
}

// ---- Paths ----

void addRoundRect(Gdiplus::GraphicsPath& path, const Rect& r, double radius) {
  // The radius is at most half the shorter side, so corners never overlap: a 10 by 4 rectangle
  // asked for radius 8 gets 2.
  const double rad = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
  if (rad <= 0) {
    path.AddRectangle(toRectF(r));
    return;
  }
  const REAL d = REAL(2 * rad);
  const REAL x = REAL(r.x), y = REAL(r.y), right = REAL(r.right()), bottom = REAL(r.bottom());
  // The corners go clockwise from the top left, each a quarter turn in a box of side d. GDI+ joins
  // consecutive arcs with straight lines, which form the edges, and CloseFigure adds the left one.
  path.AddArc(x, y, d, d, 180, 90);
  path.AddArc(right - d, y, d, d, 270, 90);
  path.AddArc(right - d, bottom - d, d, d, 0, 90);
  path.AddArc(x, bottom - d, d, d, 90, 90);
  path.CloseFigure();
}

// An arc segment from the current point; GDI+ measures angles clockwise on screen, as the
// arc's own angles go.
void addArc(Gdiplus::GraphicsPath& out, Point from, const Path::Segment& seg) {
  const auto arc = core::arcThrough(from, seg);
  // The ends coincide, so there is nothing to draw.
  if (!arc) return;
  if (arc->radius == 0) {
    out.AddLine(toPointF(from), toPointF(seg.c));
    return;
  }
  const double r = arc->radius;
  constexpr double kDegrees = 180 / std::numbers::pi;
  // GDI+ wants the circle's bounding box and angles in degrees: centre (5, 0) with radius 5
  // becomes the box at (0, -5), 10 wide and 10 high.
  out.AddArc(REAL(arc->cx - r), REAL(arc->cy - r), REAL(2 * r), REAL(2 * r),
             REAL(arc->start * kDegrees), REAL(arc->sweep * kDegrees));
}

}  // namespace

bool startGdiplus() {
  // The static makes the start happen once, even with several threads asking; a failure is
  // remembered too and not tried again. The token is dropped because it would only serve a
  // shutdown.
  static const bool started = [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
  }();
  return started;
}

// Only the fonts depend on what is installed; the format and the measuring Graphics stay.
// References from fontFor are invalid afterwards.
void forgetFonts() { textCache().fonts.clear(); }

void prepareGraphics(Gdiplus::Graphics& graphics) {
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
  graphics.SetCompositingQuality(Gdiplus::CompositingQualityHighQuality);
}

void toGraphicsPath(const Path& path, Gdiplus::GraphicsPath& out) {
  // GDI+ joins the pieces of a figure by itself; the current point is kept here, as the end
  // of the last segment, with SVG's rules for where a closed figure leaves it.
  Point current, figureStart;
  for (const auto& seg : path.segments()) {
    switch (seg.op) {
      case Path::Op::kMove:
        // Starts a new figure without closing the previous one, which stays open unless a kClose
        // came first.
        out.StartFigure();
        current = figureStart = seg.a;
        break;
      case Path::Op::kLine:
        out.AddLine(toPointF(current), toPointF(seg.a));
        current = seg.a;
        break;
      case Path::Op::kCubic:
        out.AddBezier(toPointF(current), toPointF(seg.a), toPointF(seg.b), toPointF(seg.c));
        current = seg.c;
        break;
      case Path::Op::kArc:
        addArc(out, current, seg);
        current = seg.c;
        break;
      case Path::Op::kClose:
        out.CloseFigure();
        // A segment right after a close starts where the figure began: move to (0, 0), lines to
        // (10, 0) and (10, 10), close, then a line to (0, 5) runs from (0, 0).
        current = figureStart;
        break;
    }
  }
}

void GdiplusCanvas::save() { saved_.push_back(graphics_.Save()); }

void GdiplusCanvas::restore() {
  // An unmatched restore does nothing. Otherwise states come back last in, first out, with the
  // transform and the clip.
  if (saved_.empty()) return;
  graphics_.Restore(saved_.back());
  saved_.pop_back();
}

void GdiplusCanvas::translate(double dx, double dy) {
  // GDI+ puts the new transform before the existing ones, so under a scale of 2 a translation by
  // 10 moves the drawing 20 pixels.
  graphics_.TranslateTransform(REAL(dx), REAL(dy));
}

void GdiplusCanvas::scale(double sx, double sy) { graphics_.ScaleTransform(REAL(sx), REAL(sy)); }

// Intersecting can only shrink the clip; getting a larger one back takes a restore of an earlier
// save.
void GdiplusCanvas::clipRect(const Rect& r) { graphics_.IntersectClip(toRectF(r)); }

void GdiplusCanvas::fillRect(const Rect& r, Color color) {
  Gdiplus::SolidBrush brush(toColor(color));
  graphics_.FillRectangle(&brush, toRectF(r));
}

void GdiplusCanvas::fillRoundRect(const Rect& r, double radius, Color color) {
  Gdiplus::GraphicsPath path;
  addRoundRect(path, r, radius);
  Gdiplus::SolidBrush brush(toColor(color));
  graphics_.FillPath(&brush, &path);
}

void GdiplusCanvas::strokeRoundRect(const Rect& r, double radius, Color color, double width) {
  Gdiplus::GraphicsPath path;
  addRoundRect(path, r, radius);
  // The pen is centred on the outline, so half the width falls outside r.
  Gdiplus::Pen pen(toColor(color), REAL(width));
  graphics_.DrawPath(&pen, &path);
}

void GdiplusCanvas::fillPath(const Path& path, Color color) {
  // A default GraphicsPath fills by the alternate rule: a figure inside another one cuts a hole,
  // whichever way it runs.
  Gdiplus::GraphicsPath gp;
  toGraphicsPath(path, gp);
  Gdiplus::SolidBrush brush(toColor(color));
  graphics_.FillPath(&brush, &gp);
}

void GdiplusCanvas::strokePath(const Path& path, Color color, double width, Cap cap) {
  Gdiplus::GraphicsPath gp;
  toGraphicsPath(path, gp);
  Gdiplus::Pen pen(toColor(color), REAL(width));
  const Gdiplus::LineCap lineCap = cap == Cap::kRound    ? Gdiplus::LineCapRound
                                   : cap == Cap::kSquare ? Gdiplus::LineCapSquare
                                                         : Gdiplus::LineCapFlat;
  // The cap decides more than the line ends: round also rounds the dashes and, below, the joins,
  // while flat and square get flat dashes and mitred joins.
  pen.SetLineCap(lineCap, lineCap,
                 cap == Cap::kRound ? Gdiplus::DashCapRound : Gdiplus::DashCapFlat);
  pen.SetLineJoin(cap == Cap::kRound ? Gdiplus::LineJoinRound : Gdiplus::LineJoinMiter);
  graphics_.DrawPath(&pen, &gp);
}

void GdiplusCanvas::fillCircle(Point center, double radius, Color color) {
  Gdiplus::SolidBrush brush(toColor(color));
  // GDI+ takes the bounding box: centre (5, 5) with radius 3 becomes the box at (2, 2) with sides
  // of 6.
  graphics_.FillEllipse(&brush, REAL(center.x - radius), REAL(center.y - radius), REAL(2 * radius),
                        REAL(2 * radius));
}

void GdiplusCanvas::drawText(std::string_view text, Point origin, const TextStyle& style) {
  const std::wstring wide = widenUtf8(text);
  if (wide.empty()) return;
  const FontEntry& font = fontFor(style);
  Gdiplus::SolidBrush brush(toColor(style.color));
  // A typographic layout puts the top of the line (the ascent) at the origin.
  graphics_.DrawString(wide.c_str(), INT(wide.size()), font.font.get(), toPointF(origin),
                       &textFormat(), &brush);
}

}  // namespace engine::win

namespace engine {

Size measureText(std::string_view text, const TextStyle& style) {
  // Text may be measured before any engine exists, so GDI+ is started here, ahead of fontFor,
  // which creates GDI+ objects.
  if (!win::startGdiplus()) return {};
  const auto& font = win::fontFor(style);
  const std::wstring wide = win::widenUtf8(text);
  Gdiplus::RectF bounds;
  if (!wide.empty())
    win::measureGraphics().MeasureString(wide.c_str(), INT(wide.size()), font.font.get(),
                                         Gdiplus::PointF(0, 0), &win::textFormat(), &bounds);
  // The height is the font's line spacing, not the measured bounds, so empty text has width 0 but
  // still the height of a line.
  return {double(bounds.Width), font.lineSpacing};
}

}  // namespace engine

#include "launcher/ui/color_scheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using engine::Color;
using launcher::ui::colorFromHct;
using launcher::ui::ColorScheme;
using launcher::ui::contrastRatio;
using launcher::ui::Hct;
using launcher::ui::hctFromColor;
using launcher::ui::kSeedColor;
using launcher::ui::lstarFromColor;
using launcher::ui::TonalPalette;

std::string hex(Color c) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(c.argb));
  return text;
}

double hueDistance(double a, double b) {
  const double d = std::fmod(std::abs(a - b), 360.0);
  return std::min(d, 360 - d);
}

// Expected values printed by reference_hct.py, which computes them apart from this code.
TEST(Hct, OfReferenceColors) {
  struct Case {
    std::uint32_t argb;
    double hue, chroma, tone;
  };
  const Case cases[] = {
      {0xFFFF0000, 27.410, 113.356, 53.237}, {0xFF00FF00, 142.140, 108.406, 87.736},
      {0xFF0000FF, 282.762, 87.228, 32.301}, {0xFFFFFF00, 111.046, 75.504, 97.139},
      {0xFF00FFFF, 196.547, 58.964, 91.115}, {0xFFFF00FF, 334.633, 107.390, 60.323},
      {0xFFFFFFFF, 209.543, 2.872, 100.000}, {0xFF808080, 209.545, 1.898, 53.585},
      {0xFF15803D, 151.696, 53.540, 46.888}, {0xFF4ADE80, 153.807, 66.634, 79.188},
      {0xFFB45309, 47.896, 56.724, 46.858},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex({c.argb}));
    const Hct hct = hctFromColor({c.argb});
    EXPECT_NEAR(hct.hue, c.hue, 0.01);
    EXPECT_NEAR(hct.chroma, c.chroma, 0.01);
    EXPECT_NEAR(hct.tone, c.tone, 0.001);
  }
  const Hct black = hctFromColor({0xFF000000});
  EXPECT_NEAR(black.chroma, 0, 1e-9);
  EXPECT_NEAR(black.tone, 0, 1e-9);
}

// Every colour of a grid, saturated corners of the gamut included, comes back from its HCT.
TEST(Hct, RoundTripsThroughSrgb) {
  const int levels[] = {0, 1, 37, 74, 111, 128, 148, 185, 222, 254, 255};
  for (int r : levels)
    for (int g : levels)
      for (int b : levels) {
        const Color in{0xFF000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 |
                       std::uint32_t(b)};
        const Color out = colorFromHct(hctFromColor(in));
        SCOPED_TRACE(hex(in) + " -> " + hex(out));
        EXPECT_LE(std::abs(in.red() - out.red()), 1);
        EXPECT_LE(std::abs(in.green() - out.green()), 1);
        EXPECT_LE(std::abs(in.blue() - out.blue()), 1);
      }
}

// The solver keeps the tone for any hue and chroma, and reaches the requested chroma where
// the gamut allows it; where not, it stops on the gamut's edge (a channel at 0 or 255) at the
// requested hue.
TEST(Hct, SolverKeepsToneHueAndChromaWithinGamut) {
  const double hues[] = {0, 25, 90, 151.696, 211.7, 282.8, 359};
  const double chromas[] = {0, 8, 36, 84, 150};
  for (double hue : hues)
    for (double chroma : chromas)
      for (double tone = 2; tone < 100; tone += 7) {
        const Color c = colorFromHct({hue, chroma, tone});
        SCOPED_TRACE("hue " + std::to_string(hue) + " chroma " + std::to_string(chroma) + " tone " +
                     std::to_string(tone) + " -> " + hex(c));
        EXPECT_EQ(c.alpha(), 0xFF);
        EXPECT_NEAR(lstarFromColor(c), tone, 0.5);
        const Hct got = hctFromColor(c);
        const bool onEdge = c.red() == 0 || c.green() == 0 || c.blue() == 0 || c.red() == 255 ||
                            c.green() == 255 || c.blue() == 255;
        if (chroma == 0) {
          // Chroma 0 is the grey of the tone: equal channels. (CAM16 itself sees a small
          // chroma in sRGB greys, its adapted white being a little off D65.)
          EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue());
        } else if (got.chroma < chroma - 1.5) {
          EXPECT_TRUE(onEdge) << "chroma " << got.chroma << " though the gamut is not full";
        } else {
          EXPECT_NEAR(got.chroma, chroma, 1.5);
        }
        // Hue means little for near-greys and the darkest tones, where one 8-bit step turns
        // it far.
        if (got.chroma > 10 && tone > 10) {
          EXPECT_LT(hueDistance(got.hue, hue), 2.0);
        }
      }
}

TEST(TonalPalette, EndsAreBlackAndWhite) {
  const TonalPalette palettes[] = {{151.696, 36}, {211.7, 24}, {25, 84}, {0, 0}, {300, 200}};
  for (const TonalPalette& p : palettes) {
    SCOPED_TRACE("hue " + std::to_string(p.hue()) + " chroma " + std::to_string(p.chroma()));
    EXPECT_EQ(p.tone(0), Color{0xFF000000});
    EXPECT_EQ(p.tone(100), Color{0xFFFFFFFF});
    // Tones in between are ordered by lightness.
    double previous = 0;
    for (int tone = 5; tone <= 95; tone += 5) {
      const double lstar = lstarFromColor(p.tone(tone));
      EXPECT_GT(lstar, previous);
      previous = lstar;
    }
  }
}

TEST(Contrast, Ratio) {
  EXPECT_NEAR(contrastRatio({0xFF000000}, {0xFFFFFFFF}), 21, 1e-9);
  EXPECT_NEAR(contrastRatio({0xFFFFFFFF}, {0xFF000000}), 21, 1e-9);
  EXPECT_NEAR(contrastRatio({0xFF15803D}, {0xFF15803D}), 1, 1e-12);
  // #767676 on white is the classic grey that just passes 4.5:1.
  EXPECT_NEAR(contrastRatio({0xFF767676}, {0xFFFFFFFF}), 4.54, 0.01);
}

TEST(ColorScheme, LightSchemeFromTheSeed) {
  const ColorScheme s = ColorScheme::light(kSeedColor);
  const double seedHue = hctFromColor(kSeedColor).hue;

  // Primary is a green of the seed's hue, and a dark one: text on it is readable.
  const Hct primary = hctFromColor(s.primary);
  EXPECT_LT(hueDistance(primary.hue, seedHue), 2.0);
  EXPECT_GT(s.primary.green(), s.primary.red());
  EXPECT_GT(s.primary.green(), s.primary.blue());
  EXPECT_NEAR(primary.chroma, 36, 1.5);
  EXPECT_NEAR(hctFromColor(s.tertiary).hue, std::fmod(seedHue + 60, 360.0), 2.0);
  EXPECT_LT(hueDistance(hctFromColor(s.error).hue, 25), 2.0);

  // Each role sits at its tone of the light scheme.
  struct Role {
    const char* name;
    Color color;
    double tone;
  };
  const Role roles[] = {
      {"primary", s.primary, 40},
      {"onPrimary", s.onPrimary, 100},
      {"primaryContainer", s.primaryContainer, 90},
      {"onPrimaryContainer", s.onPrimaryContainer, 10},
      {"secondaryContainer", s.secondaryContainer, 90},
      {"tertiary", s.tertiary, 40},
      {"error", s.error, 40},
      {"surface", s.surface, 98},
      {"onSurface", s.onSurface, 10},
      {"surfaceVariant", s.surfaceVariant, 90},
      {"onSurfaceVariant", s.onSurfaceVariant, 30},
      {"surfaceContainerLow", s.surfaceContainerLow, 96},
      {"surfaceContainer", s.surfaceContainer, 94},
      {"surfaceContainerHigh", s.surfaceContainerHigh, 92},
      {"outline", s.outline, 50},
      {"outlineVariant", s.outlineVariant, 80},
      {"inverseSurface", s.inverseSurface, 20},
      {"scrim", s.scrim, 0},
      {"shadow", s.shadow, 0},
      {"success", s.success, 40},
      {"warning", s.warning, 40},
  };
  for (const Role& r : roles) {
    SCOPED_TRACE(std::string(r.name) + " " + hex(r.color));
    EXPECT_NEAR(lstarFromColor(r.color), r.tone, 0.5);
  }

  // Foreground roles are readable on their backgrounds (WCAG AA for body text).
  struct Pair {
    const char* name;
    Color foreground, background;
  };
  const Pair pairs[] = {
      {"onPrimary/primary", s.onPrimary, s.primary},
      {"onPrimaryContainer/primaryContainer", s.onPrimaryContainer, s.primaryContainer},
      {"onSecondary/secondary", s.onSecondary, s.secondary},
      {"onSecondaryContainer/secondaryContainer", s.onSecondaryContainer, s.secondaryContainer},
      {"onTertiary/tertiary", s.onTertiary, s.tertiary},
      {"onError/error", s.onError, s.error},
      {"onErrorContainer/errorContainer", s.onErrorContainer, s.errorContainer},
      {"onSurface/surface", s.onSurface, s.surface},
      {"onSurfaceVariant/surfaceVariant", s.onSurfaceVariant, s.surfaceVariant},
      {"onSurface/surfaceContainerHigh", s.onSurface, s.surfaceContainerHigh},
      {"inverseOnSurface/inverseSurface", s.inverseOnSurface, s.inverseSurface},
      {"primary/surface", s.primary, s.surface},
      {"success/surface", s.success, s.surface},
      {"warning/surface", s.warning, s.surface},
  };
  for (const Pair& p : pairs) EXPECT_GE(contrastRatio(p.foreground, p.background), 4.5) << p.name;
}

// The error roles do not depend on the seed: hue 25 at chroma 84 gives Material 3's fixed
// reds, whose published sRGB values check the solver on a palette that leaves the gamut.
// The status colours say "ready" and "needs attention" whatever the seed: a green and an amber.
TEST(ColorScheme, StatusColoursDoNotFollowTheSeed) {
  for (Color seed : {kSeedColor, Color{0xFF6750A4}, Color{0xFF0000FF}, Color{0xFFB45309}}) {
    SCOPED_TRACE(hex(seed));
    const ColorScheme s = ColorScheme::light(seed);
    EXPECT_LT(hueDistance(hctFromColor(s.success).hue, 151.7), 2.0) << hex(s.success);
    EXPECT_LT(hueDistance(hctFromColor(s.warning).hue, 47.9), 2.0) << hex(s.warning);
  }
}

TEST(ColorScheme, ErrorRolesAreTheStandardReds) {
  for (Color seed : {kSeedColor, Color{0xFF6750A4}, Color{0xFF0000FF}, Color{0xFF808080}}) {
    SCOPED_TRACE(hex(seed));
    const ColorScheme s = ColorScheme::light(seed);
    EXPECT_EQ(hex(s.error), "FFBA1A1A");
    EXPECT_EQ(hex(s.onError), "FFFFFFFF");
    EXPECT_EQ(hex(s.errorContainer), "FFFFDAD6");
    EXPECT_EQ(hex(s.onErrorContainer), "FF410002");
  }
}

}  // namespace

// The launcher's colours: a Material 3 light scheme generated from one seed colour by the
// tonal-palette method. A colour is described in HCT: hue and chroma from the CAM16 colour
// appearance model (standard viewing conditions: D65 white, adapting luminance of a mid-grey
// L* 50 background at 200/pi, average surround) and tone, the CIELAB L* of the colour. Tones
// of one hue and chroma form a palette, and each role of the scheme takes a fixed tone of one
// of five palettes, so that contrast between roles follows from the tones alone.
#pragma once

#include "engine/engine.h"

namespace launcher::ui {

struct Hct {
  double hue = 0;     // degrees, [0, 360)
  double chroma = 0;  // CAM16 chroma, >= 0
  double tone = 0;    // CIELAB L*, [0, 100]
};

// The HCT of an opaque sRGB colour (alpha is ignored).
Hct hctFromColor(engine::Color color);

// The sRGB colour of a hue and tone whose chroma is the requested one or, where that chroma
// lies outside the sRGB gamut at this hue and tone, the largest chroma inside it. The tone is
// kept exactly (up to the 8-bit rounding); tone 0 is black and tone 100 white. Opaque.
engine::Color colorFromHct(const Hct& hct);

// CIELAB L* of an sRGB colour, and the relative luminance (0..1) WCAG contrast is built on.
double lstarFromColor(engine::Color color);
double relativeLuminance(engine::Color color);
// WCAG 2 contrast ratio of two colours, >= 1 (lighter + 0.05 over darker + 0.05).
double contrastRatio(engine::Color a, engine::Color b);

// All tones of one hue and chroma.
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  engine::Color tone(double tone) const { return colorFromHct({hue_, chroma_, tone}); }

 private:
  double hue_, chroma_;
};

// The roles of a light Material 3 scheme.
struct ColorScheme {
  engine::Color primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  engine::Color secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  engine::Color tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  engine::Color error, onError, errorContainer, onErrorContainer;
  engine::Color surface, onSurface, surfaceVariant, onSurfaceVariant;
  engine::Color surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow,
      surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
  engine::Color outline, outlineVariant;
  engine::Color inverseSurface, inverseOnSurface;
  engine::Color shadow, scrim;
  // Status colours beside the scheme's own roles (custom colours, not harmonised with the
  // seed): "ready" in green and "needs attention" in amber, whatever the seed.
  engine::Color success, warning;

  // The light scheme of the "tonal spot" variant: primary keeps the seed's hue at chroma 36,
  // secondary the hue at chroma 16, tertiary the hue turned by 60 degrees at chroma 24, the
  // neutrals the hue at chroma 6 and 8, error hue 25 at chroma 84. The status colours take
  // tone 40, as the accent roles do, of the palettes of their fixed source colours.
  static ColorScheme light(engine::Color seed);
};

// The launcher's seed: the dark green of the brand mark.
inline constexpr engine::Color kSeedColor{0xFF15803D};

}  // namespace launcher::ui

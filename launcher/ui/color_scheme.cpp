#include "launcher/ui/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace launcher::ui {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

Vec3 multiply(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 inverse(const Mat3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  return {{{c00 / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
            (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det},
           {c01 / det, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det,
            (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det},
           {c02 / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
            (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det}}};
}

// The sources of the status colours: a dark green and a dark amber.
constexpr engine::Color kSuccessSource{0xFF15803D};
constexpr engine::Color kWarningSource{0xFFB45309};

double degrees(double radians) { return radians * 180 / std::numbers::pi; }
double radians(double degrees) { return degrees * std::numbers::pi / 180; }
double wrapDegrees(double d) {
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360 : d;
}

// Linear sRGB (0..1) to CIE XYZ (Y of white = 100) for the sRGB primaries and D65 white
// (IEC 61966-2-1), and back.
constexpr Mat3 kRgbToXyz{{{41.23907993, 35.75843394, 18.04807884},
                          {21.26390059, 71.51686788, 7.21923154},
                          {1.93308187, 11.91947798, 95.05321522}}};

// The CAM16 sharpened cone space (Li et al., 2017).
constexpr Mat3 kXyzToCam16Rgb{{{0.401288, 0.650173, -0.051461},
                               {-0.250268, 1.204414, 0.045854},
                               {-0.002079, 0.048952, 0.953127}}};

// CIELAB's constants: epsilon = (6/29)^3 and kappa = (29/3)^3.
constexpr double kLabEpsilon = 216.0 / 24389.0;
constexpr double kLabKappa = 24389.0 / 27.0;

double yFromLstar(double lstar) {
  const double ft = (lstar + 16) / 116;
  const double ft3 = ft * ft * ft;
  return 100 * (ft3 > kLabEpsilon ? ft3 : lstar / kLabKappa);
}

double lstarFromY(double y) {
  const double t = y / 100;
  return t > kLabEpsilon ? 116 * std::cbrt(t) - 16 : kLabKappa * t;
}

double linearize(std::uint8_t channel) {
  const double v = channel / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

std::uint8_t delinearize(double linear) {
  const double v = std::clamp(linear, 0.0, 1.0);
  const double encoded = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(encoded * 255));
}

engine::Color colorFromLinear(const Vec3& rgb) {
  return {0xFF000000u | std::uint32_t(delinearize(rgb[0])) << 16 |
          std::uint32_t(delinearize(rgb[1])) << 8 | delinearize(rgb[2])};
}

Vec3 xyzFromColor(engine::Color c) {
  return multiply(kRgbToXyz, {linearize(c.red()), linearize(c.green()), linearize(c.blue())});
}

// The standard viewing conditions and the constants CAM16 derives from them.
struct ViewingConditions {
  Mat3 xyzFromRgb;  // inverse of kRgbToXyz
  Mat3 xyzFromCam16Rgb;
  Vec3 discount;  // per cone, the degree-of-adaptation factor D * Yw / Rw + 1 - D
  double fl = 0;  // luminance-level adaptation factor
  double n = 0, z = 0, nbb = 0, ncb = 0, c = 0, nc = 0;
  double aw = 0;            // achromatic response of white
  double chromaFactor = 0;  // (1.64 - 0.29^n)^0.73
  double hueFactor = 0;     // 50000/13 * Nc * Ncb
};

// The post-adaptation cone response, including its published +0.1 offset.
double adaptedResponse(double component, double fl) {
  const double x = std::pow(fl * std::abs(component) / 100, 0.42);
  return std::copysign(400 * x / (x + 27.13), component) + 0.1;
}

// Undoes adaptedResponse.
double unadaptedResponse(double response, double fl) {
  const double r = response - 0.1;
  const double base = std::max(0.0, 27.13 * std::abs(r) / (400 - std::abs(r)));
  return std::copysign(100 / fl * std::pow(base, 1 / 0.42), r);
}

const ViewingConditions& standardConditions() {
  static const ViewingConditions vc = [] {
    ViewingConditions v;
    v.xyzFromRgb = inverse(kRgbToXyz);
    v.xyzFromCam16Rgb = inverse(kXyzToCam16Rgb);
    const Vec3 white = multiply(kRgbToXyz, {1, 1, 1});
    const double backgroundY = yFromLstar(50);
    const double adaptingLuminance = 200 / std::numbers::pi * backgroundY / 100;
    const double f = 1.0;  // average surround
    v.c = 0.69;
    v.nc = 1.0;
    const Vec3 rgbW = multiply(kXyzToCam16Rgb, white);
    const double d =
        std::clamp(f * (1 - (1 / 3.6) * std::exp((-adaptingLuminance - 42) / 92)), 0.0, 1.0);
    for (int i = 0; i < 3; ++i) v.discount[i] = d * white[1] / rgbW[i] + 1 - d;
    const double k = 1 / (5 * adaptingLuminance + 1);
    const double k4 = k * k * k * k;
    v.fl = k4 * adaptingLuminance + 0.1 * (1 - k4) * (1 - k4) * std::cbrt(5 * adaptingLuminance);
    v.n = backgroundY / white[1];
    v.z = 1.48 + std::sqrt(v.n);
    v.nbb = v.ncb = 0.725 / std::pow(v.n, 0.2);
    Vec3 aW;
    for (int i = 0; i < 3; ++i) aW[i] = adaptedResponse(v.discount[i] * rgbW[i], v.fl);
    v.aw = (2 * aW[0] + aW[1] + aW[2] / 20 - 0.305) * v.nbb;
    v.chromaFactor = std::pow(1.64 - std::pow(0.29, v.n), 0.73);
    v.hueFactor = 50000.0 / 13 * v.nc * v.ncb;
    return v;
  }();
  return vc;
}

struct Cam16 {
  double j = 0, chroma = 0, hue = 0;
};

Cam16 cam16FromXyz(const Vec3& xyz) {
  const ViewingConditions& vc = standardConditions();
  const Vec3 rgb = multiply(kXyzToCam16Rgb, xyz);
  Vec3 ra;
  for (int i = 0; i < 3; ++i) ra[i] = adaptedResponse(vc.discount[i] * rgb[i], vc.fl);
  const double a = ra[0] - 12 * ra[1] / 11 + ra[2] / 11;
  const double b = (ra[0] + ra[1] - 2 * ra[2]) / 9;
  const double hue = wrapDegrees(degrees(std::atan2(b, a)));
  const double achromatic = (2 * ra[0] + ra[1] + ra[2] / 20 - 0.305) * vc.nbb;
  const double j = 100 * std::pow(std::max(0.0, achromatic / vc.aw), vc.c * vc.z);
  const double eccentricity = 0.25 * (std::cos(radians(hue) + 2) + 3.8);
  const double t =
      vc.hueFactor * eccentricity * std::hypot(a, b) / (ra[0] + ra[1] + 21 * ra[2] / 20);
  const double chroma = std::pow(t, 0.9) * std::sqrt(j / 100) * vc.chromaFactor;
  return {j, chroma, hue};
}

// The published inverse model: from lightness J, chroma and hue to XYZ.
Vec3 xyzFromCam16(double j, double chroma, double hue) {
  const ViewingConditions& vc = standardConditions();
  const double alpha = (chroma == 0 || j == 0) ? 0 : chroma / std::sqrt(j / 100);
  const double t = std::pow(alpha / vc.chromaFactor, 1 / 0.9);
  const double h = radians(hue);
  const double eccentricity = 0.25 * (std::cos(h + 2) + 3.8);
  const double achromatic = vc.aw * std::pow(j / 100, 1 / (vc.c * vc.z));
  const double p1 = vc.hueFactor * eccentricity;
  const double p2 = achromatic / vc.nbb + 0.305;
  const double sinH = std::sin(h), cosH = std::cos(h);
  const double gamma = 23 * p2 * t / (23 * p1 + 11 * t * cosH + 108 * t * sinH);
  const double a = gamma * cosH, b = gamma * sinH;
  const Vec3 ra{(460 * p2 + 451 * a + 288 * b) / 1403, (460 * p2 - 891 * a - 261 * b) / 1403,
                (460 * p2 - 220 * a - 6300 * b) / 1403};
  Vec3 rgb;
  for (int i = 0; i < 3; ++i) rgb[i] = unadaptedResponse(ra[i], vc.fl) / vc.discount[i];
  return multiply(vc.xyzFromCam16Rgb, rgb);
}

// A linear-RGB component this close outside [0, 1] is rounding error of the model, not a
// colour outside the gamut: it moves the 8-bit result by well under a unit.
constexpr double kGamutTolerance = 1e-6;

bool inGamut(const Vec3& rgb) {
  return std::ranges::all_of(
      rgb, [](double v) { return v >= -kGamutTolerance && v <= 1 + kGamutTolerance; });
}

// The colour of this hue and chroma whose Y is targetY, found by bisection on J (Y grows
// with J at a fixed hue and chroma); nothing when that colour is outside the sRGB gamut.
std::optional<Vec3> linearRgbAt(double hue, double chroma, double targetY) {
  const ViewingConditions& vc = standardConditions();
  double low = 0, high = 150;
  for (int i = 0; i < 64; ++i) {
    const double mid = (low + high) / 2;
    if (xyzFromCam16(mid, chroma, hue)[1] < targetY)
      low = mid;
    else
      high = mid;
  }
  const Vec3 rgb = multiply(vc.xyzFromRgb, xyzFromCam16((low + high) / 2, chroma, hue));
  if (!inGamut(rgb)) return std::nullopt;
  return rgb;
}

}  // namespace

Hct hctFromColor(engine::Color color) {
  const Vec3 xyz = xyzFromColor(color);
  const Cam16 cam = cam16FromXyz(xyz);
  return {cam.hue, cam.chroma, lstarFromY(xyz[1])};
}

// Tone fixes Y, so the search runs in two levels: for a chroma, bisection on CAM16 lightness J
// finds the colour of that hue, chroma and Y; when it lies outside the gamut, bisection on
// chroma finds the largest chroma that stays inside. Greys and the ends of the tone scale need
// no search.
engine::Color colorFromHct(const Hct& hct) {
  if (hct.tone <= 0) return {0xFF000000};
  if (hct.tone >= 100) return {0xFFFFFFFF};
  const double targetY = yFromLstar(hct.tone);
  const double grey = targetY / 100;
  if (hct.chroma < 1e-4) return colorFromLinear({grey, grey, grey});
  const double hue = wrapDegrees(hct.hue);
  if (auto rgb = linearRgbAt(hue, hct.chroma, targetY)) return colorFromLinear(*rgb);
  Vec3 best{grey, grey, grey};
  double low = 0, high = hct.chroma;
  for (int i = 0; i < 30; ++i) {
    const double mid = (low + high) / 2;
    if (auto rgb = linearRgbAt(hue, mid, targetY)) {
      best = *rgb;
      low = mid;
    } else {
      high = mid;
    }
  }
  return colorFromLinear(best);
}

double lstarFromColor(engine::Color color) { return lstarFromY(xyzFromColor(color)[1]); }

// WCAG's luminance coefficients (the Y row of the sRGB matrix, rounded as WCAG states them).
double relativeLuminance(engine::Color color) {
  return 0.2126 * linearize(color.red()) + 0.7152 * linearize(color.green()) +
         0.0722 * linearize(color.blue());
}

double contrastRatio(engine::Color a, engine::Color b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ColorScheme ColorScheme::light(engine::Color seed) {
  const Hct source = hctFromColor(seed);
  const TonalPalette primary(source.hue, 36);
  const TonalPalette secondary(source.hue, 16);
  const TonalPalette tertiary(wrapDegrees(source.hue + 60), 24);
  const TonalPalette neutral(source.hue, 6);
  const TonalPalette neutralVariant(source.hue, 8);
  const TonalPalette error(25, 84);
  ColorScheme s;
  s.primary = primary.tone(40);
  s.onPrimary = primary.tone(100);
  s.primaryContainer = primary.tone(90);
  s.onPrimaryContainer = primary.tone(10);
  s.inversePrimary = primary.tone(80);
  s.secondary = secondary.tone(40);
  s.onSecondary = secondary.tone(100);
  s.secondaryContainer = secondary.tone(90);
  s.onSecondaryContainer = secondary.tone(10);
  s.tertiary = tertiary.tone(40);
  s.onTertiary = tertiary.tone(100);
  s.tertiaryContainer = tertiary.tone(90);
  s.onTertiaryContainer = tertiary.tone(10);
  s.error = error.tone(40);
  s.onError = error.tone(100);
  s.errorContainer = error.tone(90);
  s.onErrorContainer = error.tone(10);
  s.surface = neutral.tone(98);
  s.onSurface = neutral.tone(10);
  s.surfaceVariant = neutralVariant.tone(90);
  s.onSurfaceVariant = neutralVariant.tone(30);
  s.surfaceDim = neutral.tone(87);
  s.surfaceBright = neutral.tone(98);
  s.surfaceContainerLowest = neutral.tone(100);
  s.surfaceContainerLow = neutral.tone(96);
  s.surfaceContainer = neutral.tone(94);
  s.surfaceContainerHigh = neutral.tone(92);
  s.surfaceContainerHighest = neutral.tone(90);
  s.outline = neutralVariant.tone(50);
  s.outlineVariant = neutralVariant.tone(80);
  s.inverseSurface = neutral.tone(20);
  s.inverseOnSurface = neutral.tone(95);
  s.shadow = neutral.tone(0);
  s.scrim = neutral.tone(0);
  auto accent = [](engine::Color source) {
    const Hct hct = hctFromColor(source);
    return TonalPalette(hct.hue, hct.chroma).tone(40);
  };
  s.success = accent(kSuccessSource);
  s.warning = accent(kWarningSource);
  return s;
}

}  // namespace launcher::ui

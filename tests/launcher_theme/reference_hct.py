#!/usr/bin/env python3
"""Reference hue, chroma and tone for the colour-scheme tests, computed apart from the C++.

The sRGB-to-XYZ matrix is derived here from the sRGB primaries' chromaticities and the D65
white point (IEC 61966-2-1), not copied from a table; CAM16 follows the published forward model
(Li et al., 2017) under the standard viewing conditions the scheme uses: D65 white, adapting
luminance 200/pi * Y(L*=50) / 100, background L* 50, average surround, no discounting.
Tone is CIELAB L*. Run it to print the table rows the C++ test carries:

    python3 tests/launcher_theme/reference_hct.py
"""
import math


def solve3(m, v):
    """Solves m x = v by Cramer's rule."""
    def det(a):
        return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1])
                - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))
    d = det(m)
    out = []
    for col in range(3):
        mc = [row[:] for row in m]
        for r in range(3):
            mc[r][col] = v[r]
        out.append(det(mc) / d)
    return out


def srgb_to_xyz_matrix():
    prim = [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)]
    white_xy = (0.3127, 0.3290)
    cols = [[x / y, 1.0, (1 - x - y) / y] for x, y in prim]
    m = [[cols[c][r] for c in range(3)] for r in range(3)]
    wx, wy = white_xy
    white = [wx / wy, 1.0, (1 - wx - wy) / wy]
    s = solve3(m, white)
    return [[m[r][c] * s[c] for c in range(3)] for r in range(3)], [100 * w for w in white]


M_XYZ, WHITE = srgb_to_xyz_matrix()
M16 = [[0.401288, 0.650173, -0.051461],
       [-0.250268, 1.204414, 0.045854],
       [-0.002079, 0.048952, 0.953127]]


def mul(m, v):
    return [sum(m[r][c] * v[c] for c in range(3)) for r in range(3)]


def linearize(channel8):
    v = channel8 / 255.0
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def y_from_lstar(lstar):
    ft = (lstar + 16) / 116
    return 100 * (ft ** 3 if ft ** 3 > 216 / 24389 else lstar / (24389 / 27))


def lstar_from_y(y):
    t = y / 100
    return 116 * t ** (1 / 3) - 16 if t > 216 / 24389 else (24389 / 27) * t


# Viewing conditions.
LA = 200 / math.pi * y_from_lstar(50) / 100
YB = y_from_lstar(50)
F, C_SURROUND, NC = 1.0, 0.69, 1.0
RGB_W = mul(M16, WHITE)
D = max(0.0, min(1.0, F * (1 - (1 / 3.6) * math.exp((-LA - 42) / 92))))
D_RGB = [D * WHITE[1] / w + 1 - D for w in RGB_W]
K = 1 / (5 * LA + 1)
FL = K ** 4 * LA + 0.1 * (1 - K ** 4) ** 2 * (5 * LA) ** (1 / 3)
N = YB / WHITE[1]
Z = 1.48 + math.sqrt(N)
NBB = NCB = 0.725 * (1 / N) ** 0.2


def adapt(c):
    # The post-adaptation response with its +0.1 offset, as published.
    x = (FL * abs(c) / 100) ** 0.42
    return math.copysign(400 * x / (x + 27.13), c) + 0.1


AW = (2 * adapt(D_RGB[0] * RGB_W[0]) + adapt(D_RGB[1] * RGB_W[1])
      + 0.05 * adapt(D_RGB[2] * RGB_W[2]) - 0.305) * NBB


def hct(argb):
    rgb = [linearize((argb >> s) & 0xFF) for s in (16, 8, 0)]
    xyz = [100 * v for v in mul(M_XYZ, rgb)]
    ra, ga, ba = [adapt(D_RGB[i] * c) for i, c in enumerate(mul(M16, xyz))]
    a = ra - 12 * ga / 11 + ba / 11
    b = (ra + ga - 2 * ba) / 9
    h = math.degrees(math.atan2(b, a)) % 360
    A = (2 * ra + ga + 0.05 * ba - 0.305) * NBB
    J = 100 * (A / AW) ** (C_SURROUND * Z)
    et = 0.25 * (math.cos(math.radians(h) + 2) + 3.8)
    t = (50000 / 13 * NC * NCB * et * math.hypot(a, b)) / (ra + ga + 21 / 20 * ba)
    C = t ** 0.9 * math.sqrt(J / 100) * (1.64 - 0.29 ** N) ** 0.73
    return h, C, lstar_from_y(xyz[1])


if __name__ == "__main__":
    for argb in (0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF,
                 0xFFFFFFFF, 0xFF808080, 0xFF15803D, 0xFF4ADE80, 0xFFB45309):
        h, c, t = hct(argb)
        print(f"{{0x{argb:08X}, {h:.3f}, {c:.3f}, {t:.3f}}},")

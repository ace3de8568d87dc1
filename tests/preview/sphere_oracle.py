#!/usr/bin/python3
"""The sphere scene of kvrpreview computed from its usage text alone, and compared with
the tool's image.

    sphere_oracle.py <usage.txt> <image.png|image.bmp> [<oracle.png>]

Every number below is one the usage text states; the script first checks that the
text still states each of them (the phrases in STATED), so that a change of the
scene cannot leave this model behind unnoticed.

The model: per pixel one ray along -z through the pixel's centre; the optical depth
tau is the integral over the unit box of the extinction coefficient, which is the
decoded, trilinearly interpolated density wherever that reaches the low end of the
density range (times opacity 1, opacity curve 1, extinction 1), else 0. The pixel is
grey x alpha + background x (1 - alpha) with alpha = 1 - exp(-tau). The integral is
taken finely (64 points per cell), not with the tool's sampling.

Prints "mean_abs_diff <d>" (over the channels of the pixels either silhouette
covers, in 1/255), "iou <r>", "covered <n>" and "alpha_mismatch <n>"; exit 0 when
it could compare, 1 with a message when not.
"""
import sys

import numpy as np
from PIL import Image

N = 24                    # cells per side of the unit box
RADIUS = 7.0              # in cells, around the box's centre
DENSITY = 2.0             # inside the ball, 0 elsewhere
GREY = 0.9                # the single gradient entry, every channel
OPACITY = 1.0             # with the single opacity-curve entry 1
EXTINCTION = 1.0
DENSITY_LOW = 0.05        # samples below the density range add nothing
BACKGROUND = np.array([0.0, 0.0, 1.0])
SUBSAMPLES = 64           # integration points per cell along z

STATED = [
    "24x24x24 grid",
    "smoke density 2",
    "radius 7 cells",
    "grey smoke (0.9, 0.9, 0.9)",
    "opacity 1",
    "extinction 1",
    "density range 0.05 to 2",
    "background (0, 0, 1)",
    "cell centres",
    "0.5 (1 - d / (|d| + 2))",
    "trilinearly",
    "x = 2 (col + 0.5) / W - 0.5",
    "y = 1.5 - 2 (row + 0.5) / H",
    "1 - exp(-tau)",
    "alpha = 1 - (blue - red)",
]


def stored_code(d):
    """The density's 16-bit code as the renderer stores it, in 0..1."""
    f = 0.5 * (1.0 - d / (np.abs(d) + 2.0))
    return np.floor(f * 65535.0) / 65535.0


def decode(f):
    s = np.clip(1.0 - 2.0 * f, -65534.0 / 65535.0, 65534.0 / 65535.0)
    return 2.0 * s / (1.0 - np.abs(s))


def linear_axis(u, n):
    """Cell-centred linear interpolation clamped to the edge cells: the two cells and
    the weight of the second, for box coordinates u in 0..1."""
    g = u * n - 0.5
    i0 = np.floor(g)
    a = g - i0
    i0 = i0.astype(np.int64)
    return np.clip(i0, 0, n - 1), np.clip(i0 + 1, 0, n - 1), a


def optical_depth(width, height):
    c = np.arange(N) + 0.5 - N / 2.0
    inside = (c[:, None, None] ** 2 + c[None, :, None] ** 2 + c[None, None, :] ** 2) < RADIUS * RADIUS
    codes = stored_code(np.where(inside, DENSITY, 0.0))  # [x, y, z]

    col = np.arange(width)
    row = np.arange(height)
    bx = 2.0 * (col + 0.5) / width - 0.5
    by = 1.5 - 2.0 * (row + 0.5) / height
    tau = np.zeros((height, width))
    hit_x = (bx >= 0.0) & (bx <= 1.0)
    hit_y = (by >= 0.0) & (by <= 1.0)
    xs, ys = np.nonzero(hit_x)[0], np.nonzero(hit_y)[0]
    if xs.size == 0 or ys.size == 0:
        return tau
    x0, x1, ax = linear_axis(bx[xs], N)
    y0, y1, ay = linear_axis(by[ys], N)
    # Codes interpolated across x and y: one column of N codes along z per pixel.
    cx = codes[x0] * (1.0 - ax)[:, None, None] + codes[x1] * ax[:, None, None]      # [px, y, z]
    cxy = cx[:, y0] * (1.0 - ay)[None, :, None] + cx[:, y1] * ay[None, :, None]     # [px, py, z]
    # Along z: the midpoints of SUBSAMPLES equal parts of every cell.
    z = (np.arange(N * SUBSAMPLES) + 0.5) / (N * SUBSAMPLES)
    z0, z1, az = linear_axis(z, N)
    dz = 1.0 / (N * SUBSAMPLES)
    columns = np.zeros((xs.size, ys.size))
    for k in range(z.size):
        f = cxy[:, :, z0[k]] * (1.0 - az[k]) + cxy[:, :, z1[k]] * az[k]
        d = decode(f)
        columns += np.where(d >= DENSITY_LOW, d * OPACITY * EXTINCTION, 0.0) * dz
    tau[np.ix_(ys, xs)] = columns.T
    return tau


def main(argv):
    if len(argv) < 3:
        print("usage: sphere_oracle.py <usage.txt> <image> [<oracle.png>]", file=sys.stderr)
        return 1
    usage = open(argv[1], encoding="utf-8").read()
    missing = [p for p in STATED if p not in usage]
    if missing:
        print("the usage text no longer states: " + "; ".join(missing), file=sys.stderr)
        return 1
    ours = np.asarray(Image.open(argv[2]).convert("RGB")).astype(np.float64) / 255.0
    height, width = ours.shape[:2]
    tau = optical_depth(width, height)
    alpha = 1.0 - np.exp(-tau)
    model = GREY * alpha[:, :, None] + BACKGROUND[None, None, :] * (1.0 - alpha[:, :, None])
    model8 = np.floor(model * 255.0 + 0.5) / 255.0
    if len(argv) > 3:
        Image.fromarray((model8 * 255.0).astype(np.uint8)).save(argv[3])

    # Our alpha from the colour: against the background (0, 0, 1) a grey pixel of alpha a
    # is (g a, g a, g a + 1 - a), so blue - red = 1 - a.
    our_alpha = 1.0 - (ours[:, :, 2] - ours[:, :, 0])
    ours_covers = our_alpha > 8.0 / 255.0
    its_covers = tau > 0.03
    either = ours_covers | its_covers
    both = ours_covers & its_covers
    if not either.any():
        print("neither image covers a pixel", file=sys.stderr)
        return 1
    d = np.abs(ours - model8)[either]
    print("mean_abs_diff %.4f" % (d.mean() * 255.0))
    print("max_abs_diff %.4f" % (d.max() * 255.0))
    print("iou %.4f" % (both.sum() / either.sum()))
    print("covered %d" % either.sum())
    # A pixel that is not grey over the background: the colour is not (g a, g a, g a + 1 - a).
    grey_model = GREY * our_alpha
    off = (np.abs(ours[:, :, 0] - grey_model) > 3.0 / 255.0) | (np.abs(ours[:, :, 1] - ours[:, :, 0]) > 1.5 / 255.0)
    print("alpha_mismatch %d" % off.sum())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

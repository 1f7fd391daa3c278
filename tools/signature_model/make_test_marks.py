#!/usr/bin/env python3
"""Writes the handwritten marks the signature tests place on their pages.

Each mark is drawn by the same pen as the training pages (pages.py) at 300
dpi, on a transparent background (the ink's coverage is the alpha), and
saved as a small RGBA PNG under tests/fixtures/marks/. The tests read the
PNGs only, so they never need Python; run this again only to change them:

    python3 tools/signature_model/make_test_marks.py tests/fixtures/marks
"""
import os
import random
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages  # noqa: E402

# name: (seed, width and height of the strokes in 300-dpi pixels, ink)
MARKS = {
    "signature-1": (101, 560, 170, (20, 30, 110)),
    "signature-2": (202, 480, 150, (20, 40, 140)),
    "signature-3": (303, 620, 190, (25, 25, 90)),
    "signature-4": (404, 520, 160, (20, 20, 20)),
    "handwritten-name": (505, 300, 90, (20, 30, 110)),
}


def draw(seed, width, height, ink):
    pager = pages.Pager()
    margin = 20
    canvas = np.full((height + 2 * margin, width + 2 * margin, 3), 255, dtype=np.uint8)
    rng = random.Random(seed)
    pager.signature(canvas, rng, margin, margin, width, height, 300, ink)
    coverage = 255 - cv2.cvtColor(canvas, cv2.COLOR_RGB2GRAY).astype(np.int32)
    alpha = np.clip(coverage * 255 // max(1, 255 - min(ink)), 0, 255).astype(np.uint8)
    rgba = np.dstack([np.full_like(canvas, ink), alpha])
    rgba[..., :3][alpha == 0] = 0
    return rgba


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/marks"
    os.makedirs(out, exist_ok=True)
    for name, (seed, width, height, ink) in MARKS.items():
        rgba = draw(seed, width, height, ink)
        bgra = cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGRA)
        path = os.path.join(out, name + ".png")
        cv2.imwrite(path, bgra, [cv2.IMWRITE_PNG_COMPRESSION, 9])
        print(f"{path}: {rgba.shape[1]} x {rgba.shape[0]}, {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    sys.exit(main())

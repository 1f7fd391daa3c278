#!/usr/bin/env python3
"""Trains Velloran's signature detector and writes it as ONNX.

Everything it learns from is drawn here: pages in the model's own input
space (an A4 page letterboxed into 640 x 640 on a grey canvas) carrying
typed text, ruled lines, tables, logos, stamps and printed initials as
things that are not signatures, and signatures drawn as pen strokes —
smooth wandering curves with loops, slant, varying pressure and an
occasional underline — over or beside signature lines, sometimes across
printed text, in black or blue ink, with scan-like blur and noise.

The model contract: input "images" [1, 3, 640, 640] RGB in 0-1; output
[1, 5, N] (centre x, centre y, width, height in input pixels, score) for
N = 400 grid cells; one class, "signature".

Run with Debian's python3-torch, python3-onnx, python3-pil and
python3-numpy (never needed at run time):

    python3 tools/signature_model/train.py models/signature.onnx

It is deterministic for a given --seed; --steps trades time for quality.
"""
import argparse
import math
import random
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from PIL import Image, ImageDraw, ImageFilter, ImageFont

SIDE = 640
STRIDE = 32
GRID = SIDE // STRIDE
ANCHOR_W, ANCHOR_H = 80.0, 28.0
FONTS = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
]
WORDS = ("the of and to in for on with as by at from this that we you your our please claim letter "
         "council reference date account payment request information record notice policy data "
         "housing support services meeting office agreement schedule terms party address").split()


def page_frame(rng):
    """A letterboxed page: its rectangle on the canvas (portrait or landscape)."""
    if rng.random() < 0.85:
        w, h = 452, 640
    else:
        w, h = 640, 452
    left, top = (SIDE - w) // 2, (SIDE - h) // 2
    return left, top, w, h


def font(rng, size):
    return ImageFont.truetype(rng.choice(FONTS), size)


def typed_lines(draw, rng, box, density):
    left, top, w, h = box
    y = top + rng.randint(8, 30)
    size = rng.choice([6, 7, 7, 8, 9])
    f = font(rng, size)
    while y < top + h - 12:
        if rng.random() < density:
            x = left + rng.randint(20, 40)
            words = [rng.choice(WORDS) for _ in range(rng.randint(3, 14))]
            while len(words) > 1 and f.getlength(" ".join(words)) > left + w - 20 - x:
                words.pop()
            draw.text((x, y), " ".join(words), fill=(rng.randint(0, 60),) * 3, font=f)
        y += size + rng.randint(2, 6)


def table(draw, rng, box):
    left, top, w, h = box
    x0 = left + rng.randint(20, 60)
    y0 = top + rng.randint(60, h - 200)
    cols, rows = rng.randint(2, 5), rng.randint(3, 8)
    cw, rh = rng.randint(50, 90), rng.randint(12, 18)
    f = font(rng, 7)
    for r in range(rows + 1):
        draw.line([(x0, y0 + r * rh), (x0 + cols * cw, y0 + r * rh)], fill=(80, 80, 80), width=1)
    for c in range(cols + 1):
        draw.line([(x0 + c * cw, y0), (x0 + c * cw, y0 + rows * rh)], fill=(80, 80, 80), width=1)
    for r in range(rows):
        for c in range(cols):
            draw.text((x0 + c * cw + 3, y0 + r * rh + 2), rng.choice(WORDS), fill=(30, 30, 30), font=f)


def logo_or_stamp(draw, rng, box):
    left, top, w, h = box
    x = left + rng.randint(10, w - 110)
    y = top + rng.randint(5, h - 80)
    kind = rng.random()
    colour = (rng.randint(0, 200), rng.randint(0, 120), rng.randint(0, 200))
    if kind < 0.35:  # a round stamp with its words
        r = rng.randint(18, 35)
        draw.ellipse([x, y, x + 2 * r, y + 2 * r], outline=colour, width=2)
        draw.text((x + 6, y + r - 4), "PAID" if rng.random() < 0.5 else "RECEIVED", fill=colour, font=font(rng, 7))
    elif kind < 0.7:  # a block logo
        draw.rectangle([x, y, x + rng.randint(20, 60), y + rng.randint(15, 40)], fill=colour)
        draw.text((x + 65, y + 5), rng.choice(WORDS).upper(), fill=colour, font=font(rng, rng.randint(9, 16)))
    else:  # printed initials, large
        initials = "".join(chr(rng.randint(65, 90)) for _ in range(rng.randint(2, 3)))
        draw.text((x, y), initials, fill=colour, font=font(rng, rng.randint(12, 22)))


def pen_stroke(draw, rng, x, y, w, h, ink):
    """A signature: one or two wandering curves across w x h, with loops."""
    pieces = rng.randint(1, 3)
    start = x
    for p in range(pieces):
        span = w / pieces
        n = rng.randint(60, 120)
        freq = rng.uniform(0.8, 3.0)
        loops = rng.uniform(0.0, 0.8)
        slant = rng.uniform(-0.5, 0.5)
        phase = rng.uniform(0, 2 * math.pi)
        pts = []
        for i in range(n):
            t = i / (n - 1)
            base_x = start + p * span + t * span
            wave = math.sin(2 * math.pi * freq * t + phase)
            loop_x = loops * (h * 0.35) * math.cos(2 * math.pi * freq * 2 * t + phase)
            yy = y + h / 2 + wave * h * 0.4 + rng.uniform(-0.6, 0.6)
            xx = base_x + loop_x + slant * (yy - (y + h / 2))
            pts.append((xx, yy))
        width = rng.choice([1, 1, 1, 2, 2])
        pressure = rng.uniform(0, 2 * math.pi)
        for i, (a, b) in enumerate(zip(pts, pts[1:])):
            # the pen presses harder and lighter along the stroke
            draw.line([a, b], fill=ink, width=max(1, round(width + 0.6 * math.sin(pressure + i / 9))))
    if rng.random() < 0.3:  # a flourish underneath
        uy = y + h - rng.uniform(0, 3)
        draw.line([(x + rng.uniform(0, w * 0.2), uy), (x + w * rng.uniform(0.7, 1.0), uy - rng.uniform(-3, 3))],
                  fill=ink, width=rng.choice([1, 2]))


def make_page(rng):
    """One training page and its signature boxes (x1, y1, x2, y2)."""
    img = Image.new("RGB", (SIDE, SIDE), (114, 114, 114))
    draw = ImageDraw.Draw(img)
    box = page_frame(rng)
    left, top, w, h = box
    paper = rng.randint(235, 255)
    draw.rectangle([left, top, left + w - 1, top + h - 1], fill=(paper, paper, paper - rng.randint(0, 8)))
    typed_lines(draw, rng, box, rng.uniform(0.3, 0.95))
    if rng.random() < 0.35:
        table(draw, rng, box)
    for _ in range(rng.randint(0, 2)):
        logo_or_stamp(draw, rng, box)
    signatures = []
    for _ in range(rng.choice([0, 1, 1, 1, 2, 2, 3])):
        sw, sh = rng.randint(35, 130), rng.randint(10, 40)
        sx = left + rng.randint(15, max(16, w - sw - 15))
        sy = top + rng.randint(int(h * 0.3), max(int(h * 0.3) + 1, h - sh - 10))
        if any(not (sx + sw < a or sx > c or sy + sh < b or sy > d) for a, b, c, d in signatures):
            continue
        if rng.random() < 0.6:  # the line it is signed on
            draw.line([(sx - 10, sy + sh + 2), (sx + sw + 20, sy + sh + 2)], fill=(60, 60, 60), width=1)
        ink = rng.choice([(10, 10, 10), (20, 20, 90), (10, 30, 120), (40, 40, 40)])
        pen_stroke(draw, rng, sx, sy, sw, sh, ink)
        signatures.append((sx - 2, sy - 2, sx + sw + 2, sy + sh + 2))
    if rng.random() < 0.5:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.2, 0.8)))
    arr = np.asarray(img, dtype=np.float32) / 255.0
    if rng.random() < 0.5:
        arr = np.clip(arr + np.random.default_rng(rng.randint(0, 2**31)).normal(0, rng.uniform(0.005, 0.04), arr.shape), 0, 1)
    if rng.random() < 0.3:  # a grey scan
        arr = np.repeat(arr.mean(axis=2, keepdims=True), 3, axis=2)
    return arr.transpose(2, 0, 1).astype(np.float32), signatures


def targets(boxes):
    """Per grid cell: objectness, and for the cell holding a centre its offsets and log sizes."""
    t = np.zeros((5, GRID, GRID), dtype=np.float32)
    for x1, y1, x2, y2 in boxes:
        cx, cy, bw, bh = (x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1
        gx, gy = min(int(cx // STRIDE), GRID - 1), min(int(cy // STRIDE), GRID - 1)
        t[0, gy, gx] = 1
        t[1, gy, gx] = cx / STRIDE - gx
        t[2, gy, gx] = cy / STRIDE - gy
        t[3, gy, gx] = math.log(bw / ANCHOR_W)
        t[4, gy, gx] = math.log(bh / ANCHOR_H)
    return t


def block(cin, cout, stride):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class Detector(nn.Module):
    """Grid detector: a quarter-size view, six strided blocks to a 20 x 20 grid."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            block(3, 16, 1), block(16, 24, 2), block(24, 32, 2), block(32, 48, 2), block(48, 64, 2),
            block(64, 64, 1), block(64, 96, 1))
        self.head = nn.Conv2d(96, 5, 1)

    def raw(self, x):
        x = F.avg_pool2d(x, 2)  # 640 -> 320; text strokes at scan scale survive a factor of 2
        return self.head(self.body(x))  # [B, 5, 20, 20]

    def forward(self, x):
        r = self.raw(x)
        gy, gx = torch.meshgrid(torch.arange(GRID, dtype=torch.float32), torch.arange(GRID, dtype=torch.float32),
                                indexing="ij")
        cx = (gx + torch.sigmoid(r[:, 1])) * STRIDE
        cy = (gy + torch.sigmoid(r[:, 2])) * STRIDE
        # Sizes are kept in range while training only: the exported graph
        # has no Clip, which OpenCV's importer reads only in its oldest form.
        lw, lh = r[:, 3], r[:, 4]
        if self.training:
            lw, lh = lw.clamp(-4, 4), lh.clamp(-4, 4)
        w = torch.exp(lw) * ANCHOR_W
        h = torch.exp(lh) * ANCHOR_H
        score = torch.sigmoid(r[:, 0])
        out = torch.stack([cx, cy, w, h, score], dim=1)  # [B, 5, 20, 20]
        return out.reshape(out.shape[0], 5, GRID * GRID)


def loss_of(raw, t):
    obj = t[:, 0]
    pos = obj > 0.5
    bce = F.binary_cross_entropy_with_logits(raw[:, 0], obj, pos_weight=torch.tensor(20.0))
    if pos.any():
        off = F.binary_cross_entropy_with_logits(raw[:, 1][pos], t[:, 1][pos]) + \
              F.binary_cross_entropy_with_logits(raw[:, 2][pos], t[:, 2][pos])
        size = F.smooth_l1_loss(raw[:, 3][pos], t[:, 3][pos]) + F.smooth_l1_loss(raw[:, 4][pos], t[:, 4][pos])
    else:
        off = size = torch.tensor(0.0)
    return bce + off + size


def evaluate(model, rng, pages, threshold=0.55):
    """Precision and recall over fresh pages: a hit is a kept box whose centre lies in a signature."""
    model.eval()
    tp = fp = fn = 0
    with torch.no_grad():
        for _ in range(pages):
            x, boxes = make_page(rng)
            out = model(torch.from_numpy(x)[None])[0].numpy()
            kept = out[:, out[4] >= threshold]
            matched = set()
            for cx, cy, _, _, _ in kept.T:
                hit = [i for i, (a, b, c, d) in enumerate(boxes) if a <= cx <= c and b <= cy <= d]
                if hit:
                    tp += hit[0] not in matched
                    matched.add(hit[0])
                else:
                    fp += 1
            fn += len(boxes) - len(matched)
    model.train()
    return tp / max(1, tp + fp), tp / max(1, tp + fn)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--steps", type=int, default=1500)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    torch.manual_seed(args.seed)
    torch.set_num_threads(2)
    model = Detector()
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=args.steps)
    started = time.time()
    for step in range(1, args.steps + 1):
        batch = [make_page(rng) for _ in range(args.batch)]
        x = torch.from_numpy(np.stack([b[0] for b in batch]))
        t = torch.from_numpy(np.stack([targets(b[1]) for b in batch]))
        loss = loss_of(model.raw(x), t)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % 100 == 0:
            print(f"step {step} loss {loss.item():.3f} ({time.time() - started:.0f} s)", flush=True)
    precision, recall = evaluate(model, random.Random(args.seed + 1000), 200)
    print(f"held-out synthetic pages: precision {precision:.3f}, recall {recall:.3f} at 0.55")
    model.eval()
    torch.onnx.export(model, torch.zeros(1, 3, SIDE, SIDE), args.output, input_names=["images"],
                      output_names=["output0"], opset_version=13)
    print(f"written {args.output}")


if __name__ == "__main__":
    sys.exit(main())

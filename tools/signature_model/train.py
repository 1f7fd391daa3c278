#!/usr/bin/env python3
"""Trains Velloran's signature detector and writes it as ONNX.

Everything it learns from is drawn by pages.py beside it: document pages at
scan resolution, letterboxed as the detector letterboxes them, with
signatures drawn as pen strokes and plenty that is not a signature (see
there). Pages are drawn once into a pool (kept in --cache for re-runs) and
trained on with mirrored copies; a held-out set drawn from seeds the
training never sees gives precision and recall, and pages without any
signature give the false alarms per page.

The model contract: input "images" [1, 3, 640, 640] RGB in 0-1; output
"output0" [1, 5, 400] (centre x, centre y, width, height in input pixels,
score), one prediction per cell of a 20 x 20 grid; one class, "signature".

Run with Debian's python3-torch, python3-onnx, python3-opencv, python3-pil,
python3-numpy, hershey-fonts-data, fonts-liberation and the handwriting fonts
fonts-dkg-handwriting, fonts-breip, fonts-femkeklaver, fonts-rufscript and
fonts-kaushanscript (none of them needed at run time):

    python3 tools/signature_model/train.py models/signature.onnx

It is deterministic for a given --seed (up to the thread schedule of the
pool); --pages and --epochs trade time for quality.
"""
import argparse
import math
import multiprocessing
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pages  # noqa: E402

SIDE = pages.SIDE
STRIDE = 32
GRID = SIDE // STRIDE
ANCHOR_W, ANCHOR_H = 80.0, 28.0
HELD_OUT_SEED = 10_000_000
CLEAN_SEED = 20_000_000
THRESHOLD = 0.55


def _draw(job):
    seed, signatures = job
    global _PAGER
    if "_PAGER" not in globals():
        _PAGER = pages.Pager()
    return pages.make(seed, signatures, _PAGER)


def pool_of(seeds, signatures, cache, workers):
    """The pages of these seeds as uint8 [N, 640, 640, 3] and their boxes, from the cache when it has them."""
    if cache and os.path.exists(cache + ".npy"):
        images = np.load(cache + ".npy", mmap_mode="r")
        boxes = np.load(cache + ".boxes.npy", allow_pickle=True).tolist()
        if len(images) == len(seeds):
            return images, boxes
    started = time.time()
    images = np.empty((len(seeds), SIDE, SIDE, 3), dtype=np.uint8)
    boxes = []
    with multiprocessing.Pool(workers) as workers_pool:
        for i, (image, b) in enumerate(workers_pool.imap(_draw, [(s, signatures) for s in seeds], chunksize=8)):
            images[i] = image
            boxes.append(b)
            if (i + 1) % 500 == 0:
                print(f"  drawn {i + 1}/{len(seeds)} pages ({time.time() - started:.0f} s)", flush=True)
    if cache:
        np.save(cache + ".npy", images)
        np.save(cache + ".boxes.npy", np.array(boxes, dtype=object), allow_pickle=True)
    return images, boxes


def targets(boxes):
    """Per grid cell: objectness, and for the cell holding a centre its offsets and log sizes."""
    t = np.zeros((5, GRID, GRID), dtype=np.float32)
    for x1, y1, x2, y2 in boxes:
        cx, cy, bw, bh = (x1 + x2) / 2, (y1 + y2) / 2, max(2.0, x2 - x1), max(2.0, y2 - y1)
        gx, gy = min(max(int(cx // STRIDE), 0), GRID - 1), min(max(int(cy // STRIDE), 0), GRID - 1)
        t[0, gy, gx] = 1
        t[1, gy, gx] = min(max(cx / STRIDE - gx, 0.0), 1.0)
        t[2, gy, gx] = min(max(cy / STRIDE - gy, 0.0), 1.0)
        t[3, gy, gx] = math.log(bw / ANCHOR_W)
        t[4, gy, gx] = math.log(bh / ANCHOR_H)
    return t


def block(cin, cout, stride, dilation=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, dilation, dilation=dilation, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class Detector(nn.Module):
    """Grid detector on a half-size view: four strided stages to a 20 x 20 grid, then context."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            block(3, 16, 2), block(16, 32, 2), block(32, 48, 2), block(48, 48, 1), block(48, 64, 2),
            block(64, 64, 1), block(64, 96, 1), block(96, 96, 1), block(96, 96, 1, dilation=2))
        self.head = nn.Conv2d(96, 5, 1)
        # How much wider and taller than it learnt a box is reported: set
        # after training so that the reported boxes cover the ink (a
        # redaction that leaves a signature's ends showing has failed).
        self.register_buffer("margin", torch.ones(2))

    def raw(self, x):
        x = F.avg_pool2d(x, 2)  # 640 -> 320: a pen stroke survives a factor of 2, and it is 4x cheaper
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
        w = torch.exp(lw) * (ANCHOR_W * self.margin[0])
        h = torch.exp(lh) * (ANCHOR_H * self.margin[1])
        score = torch.sigmoid(r[:, 0])
        out = torch.stack([cx, cy, w, h, score], dim=1)  # [B, 5, 20, 20]
        return out.reshape(out.shape[0], 5, GRID * GRID)


def loss_of(raw, t):
    obj = t[:, 0]
    pos = obj > 0.5
    bce = F.binary_cross_entropy_with_logits(raw[:, 0], obj, pos_weight=torch.tensor(10.0))
    if pos.any():
        off = F.binary_cross_entropy_with_logits(raw[:, 1][pos], t[:, 1][pos]) + \
              F.binary_cross_entropy_with_logits(raw[:, 2][pos], t[:, 2][pos])
        size = F.smooth_l1_loss(raw[:, 3][pos], t[:, 3][pos]) + F.smooth_l1_loss(raw[:, 4][pos], t[:, 4][pos])
    else:
        off = size = torch.tensor(0.0)
    return bce + off + size


def batch_of(images, boxes, index, rng):
    """A training batch: pages as 0-1 floats, half of them mirrored, and their targets."""
    xs, ts = [], []
    for i in index:
        image, b = np.asarray(images[i]), boxes[i]
        if rng.random() < 0.5:
            image = image[:, ::-1]
            b = [(SIDE - x2, y1, SIDE - x1, y2) for x1, y1, x2, y2 in b]
        xs.append(image.transpose(2, 0, 1))
        ts.append(targets(b))
    x = torch.from_numpy(np.ascontiguousarray(np.stack(xs))).float().div_(255.0)
    return x, torch.from_numpy(np.stack(ts))


def kept(out, threshold):
    """The boxes the detector would keep: score at least threshold, suppression at 0.45."""
    out = out[:, out[4] >= threshold].T
    order = np.argsort(-out[:, 4], kind="stable")
    boxes = [(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2) for cx, cy, w, h, _ in out[order]]
    result = []
    for b in boxes:
        if all(iou(b, k) <= 0.45 for k in result):
            result.append(b)
    return result


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / (union + 1e-10)


def evaluate(model, images, boxes, threshold=THRESHOLD):
    """Precision and recall: a found box is right when it overlaps a signature by IoU 0.3 or more."""
    model.eval()
    tp = fp = fn = 0
    with torch.no_grad():
        for start in range(0, len(images), 16):
            x = torch.from_numpy(np.ascontiguousarray(np.asarray(images[start:start + 16]).transpose(0, 3, 1, 2)))
            outs = model(x.float().div_(255.0)).numpy()
            for out, truth in zip(outs, boxes[start:start + 16]):
                matched = set()
                for found in kept(out, threshold):
                    best = max(range(len(truth)), key=lambda i: iou(found, truth[i]), default=None)
                    if best is not None and iou(found, truth[best]) >= 0.3 and best not in matched:
                        matched.add(best)
                        tp += 1
                    else:
                        fp += 1
                fn += len(truth) - len(matched)
    model.train()
    return tp / max(1, tp + fp), tp / max(1, tp + fn), fp


def covering_margin(model, images, boxes, share=0.97):
    """The scale, about each box's centre, that makes `share` of the found signatures' boxes cover their ink."""
    model.eval()
    need_w, need_h = [], []
    with torch.no_grad():
        for start in range(0, len(images), 16):
            x = torch.from_numpy(np.ascontiguousarray(np.asarray(images[start:start + 16]).transpose(0, 3, 1, 2)))
            for out, truth in zip(model(x.float().div_(255.0)).numpy(), boxes[start:start + 16]):
                for found in kept(out, THRESHOLD):
                    best = max(truth, key=lambda t: iou(found, t), default=None)
                    if best is None or iou(found, best) < 0.3:
                        continue
                    cx, cy = (found[0] + found[2]) / 2, (found[1] + found[3]) / 2
                    need_w.append(2 * max(cx - best[0], best[2] - cx) / (found[2] - found[0]))
                    need_h.append(2 * max(cy - best[1], best[3] - cy) / (found[3] - found[1]))
    model.train()
    if not need_w:
        return 1.0, 1.0
    return (float(np.clip(np.quantile(need_w, share), 1.0, 1.6)), float(np.clip(np.quantile(need_h, share), 1.0, 1.6)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--pages", type=int, default=4000, help="training pages drawn")
    ap.add_argument("--held-out", type=int, default=400, help="held-out pages with signatures")
    ap.add_argument("--clean", type=int, default=200, help="held-out pages without any signature")
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--cache", help="folder keeping the drawn pages between runs")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--weights", help="also keep the trained weights here (torch state dict)")
    args = ap.parse_args()
    if args.cache:
        os.makedirs(args.cache, exist_ok=True)
    cached = (lambda name: os.path.join(args.cache, name)) if args.cache else (lambda name: None)

    print("drawing pages", flush=True)
    train_images, train_boxes = pool_of(range(args.seed * 1_000_000, args.seed * 1_000_000 + args.pages), True,
                                        cached(f"train-{args.seed}-{args.pages}"), args.workers)
    held_images, held_boxes = pool_of(range(HELD_OUT_SEED, HELD_OUT_SEED + args.held_out), True,
                                      cached(f"held-out-{args.held_out}"), args.workers)
    clean_images, clean_boxes = pool_of(range(CLEAN_SEED, CLEAN_SEED + args.clean), False,
                                        cached(f"clean-{args.clean}"), args.workers)

    rng = random.Random(args.seed)
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.workers)
    model = Detector()
    steps = args.epochs * (len(train_images) // args.batch)
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps)
    started = time.time()
    step = 0
    for epoch in range(1, args.epochs + 1):
        order = list(range(len(train_images)))
        rng.shuffle(order)
        total = 0.0
        for start in range(0, len(order) - args.batch + 1, args.batch):
            x, t = batch_of(train_images, train_boxes, order[start:start + args.batch], rng)
            loss = loss_of(model.raw(x), t)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            step += 1
            total += loss.item()
        precision, recall, _ = evaluate(model, held_images[:100], held_boxes[:100])
        print(f"epoch {epoch}: loss {total / (len(order) // args.batch):.3f}, first 100 held-out pages: "
              f"precision {precision:.3f}, recall {recall:.3f} ({time.time() - started:.0f} s)", flush=True)

    # The margin is measured on the first half of the held-out pages and
    # judged, with everything else, on the second.
    half = len(held_images) // 2
    with torch.no_grad():
        model.margin.copy_(torch.tensor(covering_margin(model, held_images[:half], held_boxes[:half])))
    print(f"box margin: width x{model.margin[0].item():.3f}, height x{model.margin[1].item():.3f}")
    if args.weights:
        torch.save(model.state_dict(), args.weights)
    held_images, held_boxes = held_images[half:], held_boxes[half:]
    precision, recall, _ = evaluate(model, held_images, held_boxes)
    covered = covering_margin(model, held_images, held_boxes)
    print(f"scale still needed to cover 97% of the other half: width x{covered[0]:.3f}, height x{covered[1]:.3f}")
    _, _, false_alarms = evaluate(model, clean_images, clean_boxes)
    print(f"held-out synthetic pages ({len(held_images)}, {sum(map(len, held_boxes))} signatures) at {THRESHOLD}: "
          f"precision {precision:.3f}, recall {recall:.3f}")
    print(f"pages without a signature ({len(clean_images)}): {false_alarms} false signatures")
    model.eval()
    torch.onnx.export(model, torch.zeros(1, 3, SIDE, SIDE), args.output, input_names=["images"],
                      output_names=["output0"], opset_version=13)
    print(f"written {args.output} ({os.path.getsize(args.output)} bytes)")


if __name__ == "__main__":
    sys.exit(main())

"""Synthetic document pages for training and checking the signature model.

A page is drawn the way the program will see it: at scan resolution (150 to
300 dpi), on paper of A4 or letter size, then letterboxed into 640 x 640
with the same bilinear resize the detector uses (sampled at pixel centres,
no smoothing first), so thin type breaks up exactly as it does at run time.

What is not a signature: letterheads and logos, addresses, dates, typed
greetings and closings, paragraphs, headings, lists, tables, forms with
ruled fields and ticked boxes, stamps, bar codes, page furniture, and
handwriting that is not a signature (filled-in form fields, margin notes,
handwritten greetings, initials in boxes) in handwriting fonts.

What is: signatures drawn as pen strokes from the stroke fonts of Debian's
hershey-fonts-data (cursive names, distorted, slanted, compressed, trailing
into scribbles, with flourishes) and free wandering scribbles, with varying
pressure, in black or blue ink, over or beside signature lines, sometimes
across typed text. Scans add a small rotation, blur, noise, JPEG and grey.
"""
import math
import os
import random

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

SIDE = 640
CANVAS = 114

SERIF = ["liberation/LiberationSerif-Regular.ttf", "dejavu/DejaVuSerif.ttf"]
SANS = ["liberation/LiberationSans-Regular.ttf", "dejavu/DejaVuSans.ttf", "liberation/LiberationSansNarrow-Regular.ttf"]
BOLD = ["liberation/LiberationSans-Bold.ttf", "liberation/LiberationSerif-Bold.ttf", "dejavu/DejaVuSans-Bold.ttf"]
MONO = ["liberation/LiberationMono-Regular.ttf", "dejavu/DejaVuSansMono.ttf"]
ITALIC = ["liberation/LiberationSerif-Italic.ttf", "dejavu/DejaVuSerif-Italic.ttf"]
HANDWRITING = ["fifthhorseman/dkg.ttf", "fifthhorseman/dkgIt.ttf", "breip/Breip.ttf", "femkeklaver/femkeklaver.ttf",
               "rufscript/Rufscript010.ttf", "kaushanscript/KaushanScript-Regular.otf"]
STROKE_FONTS = ["cursive.jhf", "scripts.jhf", "scriptc.jhf"]

WORDS = ("the of and to in for on with as by at from this that we you your our please claim letter council "
         "reference date account payment request information record notice policy data housing support "
         "services meeting office agreement schedule terms party address hereby between parties shall "
         "following tenant landlord property received application decision appeal review section under "
         "act regulation personal subject access response enclosed copy documents held about regarding "
         "further details contact number email telephone minutes item agenda resolved members present "
         "report incident officer statement witness seal company director secretary signed deed").split()
FIRST = ("James Mary Robert Patricia John Jennifer Michael Linda David Elizabeth William Susan Richard Jessica "
         "Joseph Sarah Thomas Karen Charles Nancy Daniel Lisa Matthew Margaret Anthony Sandra Mark Ashley "
         "Paul Emily Steven Donna Andrew Michelle Kenneth Carol Oliver Amelia Harry Sophie Priya Ahmed "
         "Fatima Chen Olga Lukas Ines Marco Aoife Siobhan Tomasz Anna").split()
LAST = ("Smith Jones Taylor Brown Williams Wilson Johnson Davies Robinson Wright Thompson Evans Walker White "
        "Roberts Green Hall Wood Jackson Clarke Patel Khan Lewis Harris Martin Cooper King Lee Baker "
        "Harrison Morgan Allen James Scott Phillips Watson Davis Parker Price Bennett Young Griffiths "
        "Mitchell Kelly Cook Carter Richardson Bailey Collins Bell Shaw Murphy Miller Cox Richards "
        "Nowak Schmidt Rossi Garcia Murray O'Brien Okafor Nguyen Fernandes").split()
GREETINGS = ["Dear Sir", "Dear Madam", "Dear Sir or Madam", "Dear Mr {l}", "Dear Mrs {l}", "Dear Ms {l}",
             "Dear {f}", "Dear Dr {l}", "Attn: {f} {l}", "FAO {f} {l}", "Dear Colleague", "Mr {l}", "Dear All"]
CLOSINGS = ["Yours sincerely", "Yours faithfully", "Kind regards", "Best wishes", "Regards", "Signed",
            "Signed as a deed by", "Signature", "Authorised signatory", "Witnessed by", "For and on behalf of",
            "In the presence of", "Executed by", "Signed by the tenant", "Signature of applicant"]
INKS = [(15, 15, 15), (25, 25, 110), (20, 40, 140), (45, 45, 45), (10, 20, 70), (60, 30, 30)]


def _font_path(name):
    for root in ("/usr/share/fonts/truetype", "/usr/share/fonts/opentype"):
        path = os.path.join(root, name)
        if os.path.exists(path):
            return path
    return None


_FONT_CACHE = {}


def font(name, size):
    key = (name, size)
    if key not in _FONT_CACHE:
        _FONT_CACHE[key] = ImageFont.truetype(_font_path(name), size)
    return _FONT_CACHE[key]


def available(names):
    found = [n for n in names if _font_path(n)]
    if not found:
        raise SystemExit(f"none of these fonts is installed: {names}")
    return found


def load_stroke_font(name):
    """A Hershey font as {character: (left, right, [polylines])}, glyphs from ASCII 32 in file order."""
    glyphs = {}
    with open(os.path.join("/usr/share/hershey-fonts", name), encoding="latin-1") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    for code, line in enumerate(lines, start=32):
        body = line[8:]
        left, right = ord(body[0]) - 82, ord(body[1]) - 82
        strokes, current = [], []
        for i in range(2, len(body) - 1, 2):
            pair = body[i:i + 2]
            if pair == " R":
                if len(current) > 1:
                    strokes.append(current)
                current = []
            else:
                current.append((ord(pair[0]) - 82, ord(pair[1]) - 82))
        if len(current) > 1:
            strokes.append(current)
        glyphs[chr(code)] = (left, right, strokes)
    return glyphs


class Pager:
    """Draws pages. One per process: it keeps its fonts."""

    def __init__(self):
        self.serif, self.sans, self.bold = available(SERIF), available(SANS), available(BOLD)
        self.mono, self.italic, self.hand = available(MONO), available(ITALIC), available(HANDWRITING)
        self.strokes = [load_stroke_font(n) for n in STROKE_FONTS]

    # --- page geometry -------------------------------------------------
    def blank(self, rng):
        dpi = rng.choice([300, 300, 300, 200, 150])
        w_in, h_in = rng.choice([(8.27, 11.69), (8.27, 11.69), (8.5, 11.0)])
        if rng.random() < 0.1:
            w_in, h_in = h_in, w_in
        w, h = int(w_in * dpi), int(h_in * dpi)
        paper = rng.randint(232, 255)
        img = Image.new("RGB", (w, h), (paper, paper, max(0, paper - rng.randint(0, 10))))
        return img, dpi

    # --- typed content -------------------------------------------------
    def text(self, draw, x, y, s, name, pt, dpi, fill=(20, 20, 20)):
        f = font(name, max(6, int(pt * dpi / 72)))
        draw.text((x, y), s, font=f, fill=fill)
        x1, y1, x2, y2 = draw.textbbox((x, y), s, font=f)
        return x2, y2

    def sentence(self, rng, n):
        return " ".join(rng.choice(WORDS) for _ in range(n))

    def paragraph(self, draw, rng, x, y, width, dpi, lines, name, pt):
        f = font(name, max(6, int(pt * dpi / 72)))
        step = int(pt * dpi / 72 * rng.uniform(1.2, 1.6))
        for i in range(lines):
            words = []
            while True:
                candidate = words + [rng.choice(WORDS)]
                if f.getlength(" ".join(candidate)) > width:
                    break
                words = candidate
            if i == lines - 1:
                words = words[:max(1, rng.randint(len(words) // 3, len(words)))]
            draw.text((x, y), " ".join(words), font=f, fill=(rng.randint(0, 50),) * 3)
            y += step
        return y

    def letterhead(self, draw, rng, w, dpi, margin):
        y = int(0.4 * dpi)
        colour = (rng.randint(0, 180), rng.randint(0, 120), rng.randint(0, 200))
        kind = rng.random()
        x = margin if rng.random() < 0.6 else w - margin - int(2.2 * dpi)
        s = int(rng.uniform(0.35, 0.8) * dpi)
        if kind < 0.3:
            draw.ellipse([x, y, x + s, y + s], fill=colour)
        elif kind < 0.6:
            draw.rectangle([x, y, x + s, y + int(s * rng.uniform(0.5, 1))], fill=colour)
        elif kind < 0.8:
            draw.polygon([(x, y + s), (x + s // 2, y), (x + s, y + s)], fill=colour)
        name = rng.choice(["City Council", "Housing Trust", "Legal Services", "Health Board", "Consulting Ltd",
                           "District Authority", "Partners LLP", "Regional Office", "Parish Council"])
        face = rng.choice(self.bold + self.serif + (self.italic if rng.random() < 0.2 else []))
        self.text(draw, x + s + int(0.1 * dpi), y + s // 4, f"{rng.choice(LAST)} {name}", face,
                  rng.uniform(12, 22), dpi, colour)
        draw.line([(margin, y + s + int(0.15 * dpi)), (w - margin, y + s + int(0.15 * dpi))], fill=colour,
                  width=max(1, dpi // 100))
        return y + s + int(0.3 * dpi)

    def table(self, draw, rng, x, y, width, dpi, face):
        cols, rows = rng.randint(2, 5), rng.randint(3, 9)
        cw, rh = width // cols, int(rng.uniform(0.22, 0.32) * dpi)
        grid = (90, 90, 90)
        lw = max(1, dpi // 150)
        for r in range(rows + 1):
            draw.line([(x, y + r * rh), (x + cols * cw, y + r * rh)], fill=grid, width=lw)
        for c in range(cols + 1):
            draw.line([(x + c * cw, y), (x + c * cw, y + rows * rh)], fill=grid, width=lw)
        for r in range(rows):
            for c in range(cols):
                s = rng.choice([self.sentence(rng, rng.randint(1, 2)), f"{rng.randint(1, 9999)}",
                                f"{rng.randint(1, 28)}/{rng.randint(1, 12)}/20{rng.randint(10, 26)}"])
                self.text(draw, x + c * cw + lw * 4, y + r * rh + lw * 3, s, face if r else self.bold[0], 8.5, dpi)
        return y + rows * rh

    def stamp(self, draw, rng, x, y, dpi):
        colour = rng.choice([(180, 30, 30), (30, 50, 160), (120, 30, 120)])
        r = int(rng.uniform(0.35, 0.7) * dpi)
        lw = max(2, dpi // 80)
        if rng.random() < 0.5:
            draw.ellipse([x, y, x + 2 * r, y + 2 * r], outline=colour, width=lw)
            draw.ellipse([x + r // 5, y + r // 5, x + 2 * r - r // 5, y + 2 * r - r // 5], outline=colour, width=lw)
        else:
            draw.rectangle([x, y, x + 3 * r, y + r], outline=colour, width=lw)
        self.text(draw, x + r // 3, y + r // 3, rng.choice(["RECEIVED", "PAID", "COPY", "APPROVED", "FILED"]),
                  self.bold[0], rng.uniform(9, 14), dpi, colour)
        self.text(draw, x + r // 3, y + r, f"{rng.randint(1, 28)} DEC 20{rng.randint(10, 26)}", self.mono[0],
                  8, dpi, colour)

    def barcode(self, draw, rng, x, y, dpi):
        h = int(rng.uniform(0.3, 0.6) * dpi)
        unit = max(1, dpi // 100)
        for _ in range(rng.randint(30, 60)):
            bw = unit * rng.randint(1, 3)
            draw.rectangle([x, y, x + bw - 1, y + h], fill=(10, 10, 10))
            x += bw + unit * rng.randint(1, 3)

    def handwriting(self, draw, rng, x, y, dpi, s=None):
        """Handwriting that is not a signature: a field filled in, a note, a greeting."""
        if s is None:
            s = rng.choice([f"{rng.choice(FIRST)} {rng.choice(LAST)}", self.sentence(rng, rng.randint(2, 6)),
                            rng.choice(GREETINGS).format(f=rng.choice(FIRST), l=rng.choice(LAST)) + ",",
                            f"{rng.randint(1, 28)}/{rng.randint(1, 12)}/{rng.randint(10, 26)}",
                            rng.choice(LAST).upper(), "".join(rng.choice("ABCDEFGHJKLMNPRSTW") for _ in range(2))])
        self.text(draw, x, y, s, rng.choice(self.hand), rng.uniform(11, 20), dpi, rng.choice(INKS))

    # --- signatures ----------------------------------------------------
    def signature(self, canvas, rng, x, y, w, h, dpi, ink=None):
        """Draws a signature whose strokes fill about w x h at (x, y); returns its ink box.

        The ink is drawn from INKS unless given (the draw is made either way,
        so a given ink does not change the strokes of a seed)."""
        drawn_ink = rng.choice(INKS)
        ink = ink or drawn_ink
        polylines = self.name_strokes(rng) if rng.random() < 0.75 else self.scribble(rng)
        pts = np.concatenate(polylines)
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        span = np.maximum(hi - lo, 1e-3)
        scale = np.array([w / span[0], h / span[1]])
        width = max(1.0, rng.uniform(0.18, 0.55) * dpi / 25.4)  # pen width, 0.18-0.55 mm
        phase = rng.uniform(0, 2 * math.pi)
        box = [1e9, 1e9, -1e9, -1e9]
        for line in polylines:
            p = (line - lo) * scale + np.array([x, y])
            for i in range(len(p) - 1):
                t = max(1, int(round(width * (1 + 0.35 * math.sin(phase + i / 7.0)))))
                a, b = p[i], p[i + 1]
                cv2.line(canvas, (int(a[0] * 16), int(a[1] * 16)), (int(b[0] * 16), int(b[1] * 16)), ink, t,
                         cv2.LINE_AA, shift=4)
            box = [min(box[0], p[:, 0].min()), min(box[1], p[:, 1].min()),
                   max(box[2], p[:, 0].max()), max(box[3], p[:, 1].max())]
        pad = width / 2 + 1
        return (box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad)

    def name_strokes(self, rng):
        """A name in a stroke font, made personal: slant, squash, wobble, a scribbled tail, a flourish."""
        glyphs = rng.choice(self.strokes)
        first, last = rng.choice(FIRST), rng.choice(LAST)
        form = rng.random()
        if form < 0.3:
            name = f"{first[0]}. {last}"
        elif form < 0.5:
            name = f"{first[0]}{last[0]} {last}"
        elif form < 0.75:
            name = f"{first} {last}"
        else:
            name = last
        if rng.random() < 0.35:  # only the first letters legible, then a scrawl
            name = name[:rng.randint(1, 4)]
        lines, pen = [], 0.0
        squash = rng.uniform(0.55, 1.1)
        for ch in name:
            left, right, strokes = glyphs.get(ch, glyphs[" "])
            for s in strokes:
                a = np.array(s, dtype=np.float64)
                a[:, 0] = (a[:, 0] - left + pen) * squash
                lines.append(a)
            pen += (right - left) * rng.uniform(0.75, 1.05)
        if not lines:
            lines = self.scribble(rng)
        if rng.random() < 0.45:  # the rest of the name as a quick wave
            end = max(l[:, 0].max() for l in lines)
            lines.append(self.wave(rng, end, rng.uniform(20, 90), rng.uniform(4, 12)))
        slant = rng.uniform(-0.15, 0.6)
        amp, freq = rng.uniform(0, 3), rng.uniform(0.01, 0.05)
        out = []
        for a in lines:
            a = a.copy()
            a[:, 0] -= slant * a[:, 1]  # Hershey's y grows downwards: a forward slant
            a[:, 1] += amp * np.sin(freq * a[:, 0])
            a += np.random.default_rng(rng.randint(0, 2**31)).normal(0, 0.25, a.shape)
            out.append(self.smooth(a))
        if rng.random() < 0.4:  # underline or looping flourish
            lo = min(l[:, 0].min() for l in out)
            hi = max(l[:, 0].max() for l in out)
            base = max(l[:, 1].max() for l in out) + rng.uniform(0, 4)
            n = 30
            xs = np.linspace(lo + rng.uniform(-5, 10), hi + rng.uniform(-10, 15), n)
            ys = base + rng.uniform(-2, 2) * np.sin(np.linspace(0, math.pi, n))
            out.append(np.stack([xs, ys], axis=1))
        return out

    def wave(self, rng, start, length, height):
        n = max(8, int(length))
        t = np.linspace(0, 1, n)
        freq = rng.uniform(1.5, 5)
        xs = start + t * length + rng.uniform(0, 4) * np.cos(2 * math.pi * freq * 2 * t)
        ys = height * 0.4 * np.sin(2 * math.pi * freq * t) * (1 - 0.5 * t)
        return np.stack([xs, ys], axis=1)

    def scribble(self, rng):
        """An illegible signature: a capital from a stroke font, then loops that shrink and drift."""
        glyphs = rng.choice(self.strokes)
        left, _, strokes = glyphs[rng.choice("ABCDEFGHJKLMNPRSTW")]
        out = [np.array(s, dtype=np.float64) - [left, 0] for s in strokes]
        start = max(l[:, 0].max() for l in out) if out else 0.0
        n = rng.randint(80, 200)
        t = np.linspace(0, 1, n)
        turns = rng.uniform(3, 9)
        radius = rng.uniform(4, 10) * (1 - rng.uniform(0, 0.7) * t) * (1 + 0.3 * np.sin(2 * math.pi * rng.uniform(1, 3) * t))
        angle = 2 * math.pi * turns * t + rng.uniform(0, 2 * math.pi)
        squash = rng.uniform(0.3, 1.0)
        xs = start + t * rng.uniform(40, 110) + radius * np.cos(angle) * squash
        ys = rng.uniform(-2, 4) + radius * np.sin(angle) * rng.uniform(0.8, 1.6) + t * rng.uniform(-6, 6)
        out.append(np.stack([xs, ys], axis=1))
        return out

    @staticmethod
    def smooth(a):
        if len(a) < 3:
            return a
        # Catmull-Rom through the points: Hershey glyphs are coarse polygons.
        p = np.vstack([a[0], a, a[-1]])
        out = []
        for i in range(1, len(p) - 2):
            p0, p1, p2, p3 = p[i - 1], p[i], p[i + 1], p[i + 2]
            for t in (0, 0.25, 0.5, 0.75):
                t2, t3 = t * t, t * t * t
                out.append(0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 +
                                  (-p0 + 3 * p1 - 3 * p2 + p3) * t3))
        out.append(a[-1])
        return np.array(out)

    # --- a whole page --------------------------------------------------
    def page(self, rng, signatures=True):
        """A page at scan resolution and its signature boxes in its own pixels."""
        img, dpi = self.blank(rng)
        draw = ImageDraw.Draw(img)
        w, h = img.size
        margin = int(rng.uniform(0.6, 1.1) * dpi)
        body = rng.choice(self.serif + self.sans + self.mono[:1])
        pt = rng.uniform(9, 12)
        y = self.letterhead(draw, rng, w, dpi, margin) if rng.random() < 0.6 else margin
        kind = rng.choice(["letter", "letter", "form", "deed", "report", "minutes"])
        sign_spots = []  # (x, y) where a signature may go: the top-left of the space above a line

        def line_for_signature(x, yy, label):
            length = int(rng.uniform(2.0, 3.2) * dpi)
            lx = x
            if label:
                lx, _ = self.text(draw, x, yy - int(pt * dpi / 72), label + ":", body, pt, dpi)
                lx += int(0.1 * dpi)
            if rng.random() < 0.8:
                draw.line([(lx, yy + int(0.05 * dpi)), (lx + length, yy + int(0.05 * dpi))], fill=(60, 60, 60),
                          width=max(1, dpi // 150))
            else:
                self.text(draw, lx, yy - int(pt * dpi / 72), "." * 40, body, pt, dpi)
            sign_spots.append((lx, yy, length))

        if kind in ("letter", "report"):
            for _ in range(rng.randint(3, 5)):
                self.text(draw, w - margin - int(2.5 * dpi), y, self.sentence(rng, 2).title(), body, pt, dpi)
                y += int(pt * dpi / 72 * 1.4)
            y += int(0.3 * dpi)
            if rng.random() < 0.3:
                self.handwriting(draw, rng, margin, y, dpi,
                                 rng.choice(GREETINGS).format(f=rng.choice(FIRST), l=rng.choice(LAST)) + ",")
            else:
                self.text(draw, margin, y, rng.choice(GREETINGS).format(f=rng.choice(FIRST), l=rng.choice(LAST)) + ",",
                          body, pt, dpi)
            y += int(0.4 * dpi)
            if rng.random() < 0.4:
                self.text(draw, margin, y, self.sentence(rng, rng.randint(3, 7)).upper(), self.bold[0], pt * 1.2, dpi)
                y += int(0.35 * dpi)
        while y < h - margin - int(2.5 * dpi):
            r = rng.random()
            if r < 0.55:
                y = self.paragraph(draw, rng, margin, y, w - 2 * margin, dpi, rng.randint(2, 8), body, pt)
            elif r < 0.65:
                y = self.table(draw, rng, margin, y, w - 2 * margin, dpi, body)
            elif r < 0.75:
                self.text(draw, margin, y, self.sentence(rng, rng.randint(2, 5)).title(), rng.choice(self.bold),
                          rng.uniform(12, 18), dpi)
                y += int(0.3 * dpi)
            elif r < 0.85 and kind in ("form", "deed", "minutes"):
                for _ in range(rng.randint(2, 5)):
                    label = self.sentence(rng, rng.randint(1, 3)).title()
                    lx, _ = self.text(draw, margin, y, label + ":", body, pt, dpi)
                    draw.rectangle([lx + int(0.2 * dpi), y - int(0.05 * dpi), w - margin, y + int(0.25 * dpi)],
                                   outline=(90, 90, 90), width=max(1, dpi // 150))
                    if rng.random() < 0.35:
                        self.handwriting(draw, rng, lx + int(0.3 * dpi), y - int(0.05 * dpi), dpi)
                    y += int(0.4 * dpi)
                for _ in range(rng.randint(0, 3)):
                    bx = margin + rng.randint(0, 3) * int(1.5 * dpi)
                    s = int(0.15 * dpi)
                    draw.rectangle([bx, y, bx + s, y + s], outline=(40, 40, 40), width=max(1, dpi // 150))
                    if rng.random() < 0.5:
                        ink = rng.choice(INKS)
                        draw.line([(bx + 2, y + s // 2), (bx + s // 2, y + s - 2), (bx + s + s // 2, y - s // 2)],
                                  fill=ink, width=max(2, dpi // 100))
                    self.text(draw, bx + s + int(0.08 * dpi), y, self.sentence(rng, 2), body, pt * 0.9, dpi)
                y += int(0.4 * dpi)
            elif r < 0.9:
                self.stamp(draw, rng, rng.randint(margin, w - margin - int(1.5 * dpi)), y, dpi)
                y += int(0.6 * dpi)
            else:
                y += int(rng.uniform(0.1, 0.5) * dpi)
        y += int(0.2 * dpi)
        # the signing block
        if kind in ("letter", "report"):
            self.text(draw, margin, y, rng.choice(CLOSINGS) + ",", body, pt, dpi)
            y += int(rng.uniform(0.8, 1.1) * dpi)
            sign_spots.append((margin, y, int(2.5 * dpi)))
            self.text(draw, margin, y + int(0.05 * dpi), f"{rng.choice(FIRST)} {rng.choice(LAST)}", body, pt, dpi)
            self.text(draw, margin, y + int(0.25 * dpi), self.sentence(rng, 2).title(), body, pt, dpi)
        else:
            for _ in range(rng.randint(1, 3)):
                if y > h - margin - int(0.6 * dpi):
                    break
                x = margin if rng.random() < 0.7 else w // 2
                y += int(rng.uniform(0.6, 0.9) * dpi)
                line_for_signature(x, y, rng.choice(CLOSINGS) if rng.random() < 0.8 else "")
                if rng.random() < 0.6:
                    self.text(draw, x, y + int(0.12 * dpi), "Name: " + f"{rng.choice(FIRST)} {rng.choice(LAST)}",
                              body, pt * 0.9, dpi)
                y += int(0.4 * dpi)
        for _ in range(rng.randint(0, 2)):
            if rng.random() < 0.5:
                self.barcode(draw, rng, rng.randint(margin, w // 2), h - margin // 2 - int(0.4 * dpi), dpi)
            else:
                self.handwriting(draw, rng, rng.randint(margin // 3, w - margin - int(2 * dpi)),
                                 rng.randint(margin // 3, h - margin), dpi)
        self.text(draw, w // 2, h - margin // 2, f"Page {rng.randint(1, 9)} of {rng.randint(1, 9)}", body, 8, dpi)

        canvas = np.asarray(img).copy()
        boxes = []
        if signatures:
            rng.shuffle(sign_spots)
            for lx, ly, length in sign_spots:
                if rng.random() < 0.12:  # an unsigned line
                    continue
                sw = int(rng.uniform(0.9, 2.6) * dpi)
                sh = int(sw * rng.uniform(0.18, 0.45))
                sx = lx + rng.randint(0, max(1, length - sw)) if length > sw else lx
                sy = ly - sh + int(sh * rng.uniform(-0.1, 0.4))
                boxes.append(self.signature(canvas, rng, sx, sy, sw, sh, dpi))
            if rng.random() < 0.1:  # a signature in the margin or across text
                sw = int(rng.uniform(0.8, 2.0) * dpi)
                sh = int(sw * rng.uniform(0.2, 0.45))
                sx, sy = rng.randint(margin // 2, w - sw - margin // 2), rng.randint(h // 4, h - sh - margin)
                boxes.append(self.signature(canvas, rng, sx, sy, sw, sh, dpi))
        return self.scan(rng, canvas, dpi, boxes)

    @staticmethod
    def grain(rng, image):
        """Sensor noise and grey scans, applied after the letterbox: the same per pixel, far cheaper."""
        if rng.random() < 0.3:
            noise = np.random.default_rng(rng.randint(0, 2**31)).normal(0, rng.uniform(3, 12), image.shape[:2])
            image = np.clip(image.astype(np.float32) + noise[..., None], 0, 255).astype(np.uint8)
        if rng.random() < 0.25:
            image = np.repeat(cv2.cvtColor(image, cv2.COLOR_RGB2GRAY)[..., None], 3, axis=2)
        return image

    def scan(self, rng, canvas, dpi, boxes):
        """The page as a scanner returns it, and its boxes moved with it."""
        if rng.random() < 0.4:
            angle = rng.uniform(-1.2, 1.2)
            h, w = canvas.shape[:2]
            m = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
            canvas = cv2.warpAffine(canvas, m, (w, h), borderValue=(245, 245, 245))
            moved = []
            for x1, y1, x2, y2 in boxes:
                corners = np.array([[x1, y1, 1], [x2, y1, 1], [x1, y2, 1], [x2, y2, 1]]) @ m.T
                moved.append((*corners.min(axis=0), *corners.max(axis=0)))
            boxes = moved
        if rng.random() < 0.4:
            canvas = cv2.GaussianBlur(canvas, (0, 0), rng.uniform(0.4, 1.2) * dpi / 300)
        if rng.random() < 0.3:
            ok, jpeg = cv2.imencode(".jpg", canvas, [cv2.IMWRITE_JPEG_QUALITY, rng.randint(35, 90)])
            canvas = cv2.imdecode(jpeg, cv2.IMREAD_UNCHANGED)
            if canvas.ndim == 2:
                canvas = np.repeat(canvas[..., None], 3, axis=2)
        return canvas, boxes


def letterbox(page, boxes=()):
    """The detector's own letterbox: 640 x 640 uint8 RGB, and the boxes in its pixels."""
    h, w = page.shape[:2]
    scale = min(SIDE / w, SIDE / h)
    nw, nh = int(w * scale), int(h * scale)
    out = np.full((SIDE, SIDE, 3), CANVAS, dtype=np.uint8)
    left, top = (SIDE - nw) // 2, (SIDE - nh) // 2
    out[top:top + nh, left:left + nw] = cv2.resize(page, (nw, nh), interpolation=cv2.INTER_LINEAR)
    moved = [(x1 * scale + left, y1 * scale + top, x2 * scale + left, y2 * scale + top) for x1, y1, x2, y2 in boxes]
    return out, moved


def make(seed, signatures=True, pager=None):
    rng = random.Random(seed)
    pager = pager or Pager()
    page, boxes = pager.page(rng, signatures)
    image, boxes = letterbox(page, boxes)
    return pager.grain(rng, image), boxes

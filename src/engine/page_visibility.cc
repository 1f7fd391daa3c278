#include "engine/page_visibility.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "common/text.h"
#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

// Colours within this distance in every channel (0–1) read as one colour:
// "white" text at 0.98 on a white page is still unseen.
constexpr float kSameColour = 10.0f / 255.0f;
// Below this opacity a drawing shows nothing.
constexpr float kUnseenAlpha = 0.02f;
// Text whose em is smaller than this (points) cannot be read on any screen.
constexpr float kUnreadableSize = 1.0f;
// Share of a character's box an opaque paint must cover to hide it.
constexpr float kCoveredShare = 0.6f;
constexpr double kLineTolerance = 3.0;  // points, as the text layer joins lines

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return !(x1 > x0 && y1 > y0); }
  float area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
  bool contains(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

Rect from_fz(fz_rect r) { return {r.x0, r.y0, r.x1, r.y1}; }
Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Something painted on the page: an opaque paint hides what lies under it;
// one of known colour is also the background of what is drawn on it later.
struct Paint {
  Rect r;
  int order = 0;
  bool opaque = false;
  bool has_colour = false;  // false: an image, a shading, or a colour we cannot know
  bool image = false;
  float rgb[3] = {1, 1, 1};
};

struct DrawnChar {
  int c = 0;
  Rect box;
  int order = 0;
  int clip_id = -1;          // drawn as a clip: seen only if something is painted through it
  bool after_blank = false;  // the file drew a blank just before it (a word break)
  bool under_image = false;  // covered by an image drawn after it
  std::optional<HiddenReason> reason;
};

bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000 ||
         c == 0x202F || c == 0x205F;
}

enum class Layer { kClip, kMaskDefinition, kSoftMask, kGroup, kTile };

struct Level {
  Rect scissor;
  Layer kind = Layer::kClip;
  bool see_through = false;  // a group with less than full opacity or another blend mode
  int clip_id = -1;
  bool darkening = false;  // a fully opaque group whose blend is multiply or darken
};

bool near_black(const float* rgb) { return rgb && rgb[0] < 0.05f && rgb[1] < 0.05f && rgb[2] < 0.05f; }

// What the device saw, in drawing order. Plain C++; the device callbacks
// below feed it inside C++ try blocks.
class Recorder {
 public:
  // The page's bounds, before anything is drawn (never throws).
  void set_page(Rect page) noexcept { page_ = page; }

  Rect scissor() const { return stack_.empty() ? Rect{-1e9f, -1e9f, 1e9f, 1e9f} : stack_.back().scissor; }
  bool see_through() const {
    return std::any_of(stack_.begin(), stack_.end(), [](const Level& l) {
      return l.see_through || l.kind == Layer::kSoftMask || l.kind == Layer::kMaskDefinition || l.kind == Layer::kTile;
    });
  }
  // Whether a paint of colour `rgb` hides what lies under it: nothing between
  // it and the page lets that show through. A multiply or darken blend of
  // black still hides (black times anything is black): the "highlight in
  // black" of a botched redaction.
  bool hides(const float* rgb) const {
    return std::all_of(stack_.begin(), stack_.end(), [&](const Level& l) {
      if (l.kind == Layer::kSoftMask || l.kind == Layer::kMaskDefinition || l.kind == Layer::kTile) return false;
      return !l.see_through || (l.darkening && near_black(rgb));
    });
  }
  bool defining_mask() const {
    return std::any_of(stack_.begin(), stack_.end(), [](const Level& l) { return l.kind == Layer::kMaskDefinition; });
  }

  void push(Rect area, Layer kind, bool see_through = false, int clip_id = -1, bool darkening = false) {
    stack_.push_back({intersect(area, scissor()), kind, see_through, clip_id, darkening});
  }
  void pop() {
    if (!stack_.empty()) stack_.pop_back();
  }
  void end_mask() {
    if (!stack_.empty() && stack_.back().kind == Layer::kMaskDefinition) stack_.back().kind = Layer::kSoftMask;
  }
  int new_clip_id() {
    clip_painted_.push_back(false);
    return static_cast<int>(clip_painted_.size()) - 1;
  }

  // Anything painted marks every text clip in force as shown through.
  void painted() {
    for (const Level& l : stack_) {
      if (l.clip_id >= 0) clip_painted_[static_cast<size_t>(l.clip_id)] = true;
    }
  }

  void paint(Rect r, bool opaque, bool has_colour, bool image, const float* rgb) {
    painted();
    if (defining_mask()) return;
    Paint p;
    p.r = intersect(r, scissor());
    if (p.r.empty()) return;
    p.order = ++order_;
    p.opaque = opaque && hides(rgb);
    p.has_colour = has_colour && !see_through();
    p.image = image;
    if (rgb) std::copy(rgb, rgb + 3, p.rgb);
    if (p.opaque) covers_.push_back(p);
    paints_.push_back(p);
  }

  // A character as drawn: `mode` says how, `rgb` its colour when it is filled
  // or stroked, `alpha` its opacity, `size` its em in points.
  enum class Mode { kShown, kInvisible, kClip };
  void character(int c, Rect box, Mode mode, const float* rgb, float alpha, float size) {
    DrawnChar ch;
    ch.c = c;
    ch.box = box;
    ch.order = ++order_;
    ch.after_blank = last_blank_;
    last_blank_ = is_blank(c);
    const float cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
    if (mode == Mode::kInvisible || defining_mask() || alpha < kUnseenAlpha || size < kUnreadableSize) {
      ch.reason = HiddenReason::kInvisible;
    } else if (!page_.contains(cx, cy)) {
      ch.reason = HiddenReason::kOffPage;
    } else if (!scissor().contains(cx, cy)) {
      ch.reason = HiddenReason::kClipped;
    } else if (mode == Mode::kClip) {
      ch.clip_id = current_clip_id_;
    } else if (rgb && !see_through() && same_as_background(rgb, box)) {
      ch.reason = HiddenReason::kSameColour;
    }
    chars_.push_back(ch);
  }

  void set_current_clip(int id) { current_clip_id_ = id; }

  std::vector<DrawnChar> judged() {
    for (DrawnChar& ch : chars_) {
      if (ch.clip_id >= 0) {
        if (!clip_painted_[static_cast<size_t>(ch.clip_id)]) ch.reason = HiddenReason::kInvisible;
        continue;  // painted through: judged like the paint, which is seen
      }
      if (ch.reason) continue;
      const float area = ch.box.area();
      if (area <= 0) continue;
      for (const Paint& p : covers_) {
        if (p.order < ch.order) continue;
        if (intersect(p.r, ch.box).area() >= kCoveredShare * area) {
          ch.reason = HiddenReason::kCovered;
          ch.under_image = p.image;
          break;
        }
      }
    }
    return std::move(chars_);
  }

  // Whether the point lies under an opaque image (a scan) anywhere in the drawing.
  bool over_image(float x, float y) const {
    return std::any_of(covers_.begin(), covers_.end(), [&](const Paint& p) { return p.image && p.r.contains(x, y); });
  }

 private:
  // The background of a character is the last paint that covers most of
  // its box (a rule or an underline passing through it is not), else the
  // page's white.
  bool same_as_background(const float* rgb, const Rect& box) const {
    const float white[3] = {1, 1, 1};
    const float* under = white;
    const float area = box.area();
    for (auto it = paints_.rbegin(); it != paints_.rend(); ++it) {
      if (area <= 0 || intersect(it->r, box).area() < kCoveredShare * area) continue;
      if (!it->has_colour || !it->opaque) return false;  // an image, a shading or a blend: unknown
      under = it->rgb;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (std::fabs(rgb[i] - under[i]) > kSameColour) return false;
    }
    return true;
  }

  Rect page_;
  std::vector<Level> stack_;
  std::vector<Paint> paints_;  // everything painted, for the background of what is drawn later
  std::vector<Paint> covers_;  // the opaque ones, which hide what was drawn before them
  std::vector<DrawnChar> chars_;
  std::vector<bool> clip_painted_;
  int order_ = 0;
  int current_clip_id_ = -1;
  bool last_blank_ = false;
};

// --- The device. Callbacks run inside MuPDF's error frames: each does its
// C++ work inside a try block and raises MuPDF's own error after it, so no
// C++ object is alive when MuPDF unwinds. ---

struct VisibilityDevice {
  fz_device super;
  Recorder* rec;
};

Recorder& rec_of(fz_device* dev) { return *reinterpret_cast<VisibilityDevice*>(dev)->rec; }

void to_rgb(fz_context* ctx, fz_colorspace* cs, const float* color, float* rgb) {
  rgb[0] = rgb[1] = rgb[2] = 0;
  if (!cs || !color) return;
  fz_convert_color(ctx, cs, color, fz_device_rgb(ctx), rgb, nullptr, fz_default_color_params);
}

// Axis-aligned rectangles a path is made of, in device space; false when any
// part of it is not such a rectangle (a curve, a slanted edge, an open line).
struct RectWalk {
  fz_matrix ctm;
  std::vector<fz_point> points;
  std::vector<Rect>* out;
  bool ok = true;
};

bool close_subpath(RectWalk& w) {
  auto& p = w.points;
  if (p.empty()) return true;
  if (p.size() == 5 && std::fabs(p[4].x - p[0].x) < 0.01f && std::fabs(p[4].y - p[0].y) < 0.01f) p.pop_back();
  if (p.size() != 4) return false;
  // Four corners, each edge horizontal or vertical.
  for (size_t i = 0; i < 4; ++i) {
    const fz_point a = p[i], b = p[(i + 1) % 4];
    if (std::fabs(a.x - b.x) > 0.01f && std::fabs(a.y - b.y) > 0.01f) return false;
  }
  Rect r{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const fz_point& q : p) {
    r.x0 = std::min(r.x0, q.x);
    r.y0 = std::min(r.y0, q.y);
    r.x1 = std::max(r.x1, q.x);
    r.y1 = std::max(r.y1, q.y);
  }
  w.out->push_back(r);
  p.clear();
  return true;
}

void walk_moveto(fz_context*, void* arg, float x, float y) {
  auto& w = *static_cast<RectWalk*>(arg);
  if (!w.ok) return;
  if (!w.points.empty() && !close_subpath(w)) w.ok = false;
  w.points.clear();
  w.points.push_back(fz_transform_point_xy(x, y, w.ctm));
}
void walk_lineto(fz_context*, void* arg, float x, float y) {
  auto& w = *static_cast<RectWalk*>(arg);
  if (w.ok) w.points.push_back(fz_transform_point_xy(x, y, w.ctm));
}
void walk_curveto(fz_context*, void* arg, float, float, float, float, float, float) {
  static_cast<RectWalk*>(arg)->ok = false;
}
void walk_closepath(fz_context*, void* arg) {
  auto& w = *static_cast<RectWalk*>(arg);
  if (w.ok && !close_subpath(w)) w.ok = false;
}
void walk_rectto(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  auto& w = *static_cast<RectWalk*>(arg);
  if (!w.ok) return;
  w.points = {fz_transform_point_xy(x0, y0, w.ctm), fz_transform_point_xy(x1, y0, w.ctm),
              fz_transform_point_xy(x1, y1, w.ctm), fz_transform_point_xy(x0, y1, w.ctm)};
  if (!close_subpath(w)) w.ok = false;
}

const fz_path_walker kRectWalker = {walk_moveto, walk_lineto, walk_curveto, walk_closepath,
                                    nullptr,     nullptr,     nullptr,      walk_rectto};

// Rectangles of a filled path (fills close their subpaths); empty when it is
// anything else. Even-odd fills of more than one rectangle may cut holes, so
// they count only as one.
std::vector<Rect> filled_rects(fz_context* ctx, const fz_path* path, fz_matrix ctm, int even_odd) {
  std::vector<Rect> rects;
  RectWalk w{ctm, {}, &rects};
  fz_walk_path(ctx, path, &kRectWalker, &w);
  if (w.ok && !w.points.empty() && !close_subpath(w)) w.ok = false;
  if (!w.ok || (even_odd && rects.size() > 1)) rects.clear();
  return rects;
}

// A stroked straight segment, horizontal or vertical after `ctm`, as the
// rectangle it paints (butt caps): a thick "bar" drawn with one line.
struct SegmentWalk {
  fz_matrix ctm;
  std::vector<fz_point> points;
  bool ok = true;
};
void seg_moveto(fz_context*, void* arg, float x, float y) {
  auto& w = *static_cast<SegmentWalk*>(arg);
  if (!w.points.empty()) w.ok = false;
  w.points.push_back(fz_transform_point_xy(x, y, w.ctm));
}
void seg_lineto(fz_context*, void* arg, float x, float y) {
  static_cast<SegmentWalk*>(arg)->points.push_back(fz_transform_point_xy(x, y, static_cast<SegmentWalk*>(arg)->ctm));
}
void seg_curveto(fz_context*, void* arg, float, float, float, float, float, float) {
  static_cast<SegmentWalk*>(arg)->ok = false;
}
void seg_closepath(fz_context*, void* arg) { static_cast<SegmentWalk*>(arg)->ok = false; }
void seg_rectto(fz_context*, void* arg, float, float, float, float) { static_cast<SegmentWalk*>(arg)->ok = false; }
const fz_path_walker kSegmentWalker = {seg_moveto, seg_lineto, seg_curveto, seg_closepath,
                                       nullptr,    nullptr,    nullptr,     seg_rectto};

std::optional<Rect> stroked_bar(fz_context* ctx, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  SegmentWalk w{ctm, {}};
  fz_walk_path(ctx, path, &kSegmentWalker, &w);
  if (!w.ok || w.points.size() != 2 || !stroke) return std::nullopt;
  const float half = stroke->linewidth * fz_matrix_expansion(ctm) / 2;
  const fz_point a = w.points[0], b = w.points[1];
  if (std::fabs(a.y - b.y) < 0.01f) return Rect{std::min(a.x, b.x), a.y - half, std::max(a.x, b.x), a.y + half};
  if (std::fabs(a.x - b.x) < 0.01f) return Rect{a.x - half, std::min(a.y, b.y), a.x + half, std::max(a.y, b.y)};
  return std::nullopt;
}

bool axis_aligned(fz_matrix m) {
  return (std::fabs(m.b) < 1e-4f && std::fabs(m.c) < 1e-4f) || (std::fabs(m.a) < 1e-4f && std::fabs(m.d) < 1e-4f);
}

// Every glyph of `text` as a character, boxed by its advance and the font's
// ascender and descender (as the text layer boxes it).
void record_text(fz_context* ctx, Recorder& rec, const fz_text* text, fz_matrix ctm, Recorder::Mode mode,
                 const float* rgb, float alpha) {
  for (const fz_text_span* span = text->head; span; span = span->next) {
    const float asc = fz_font_ascender(ctx, span->font);
    const float desc = fz_font_descender(ctx, span->font);
    Rect last{};
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& item = span->items[i];
      if (item.ucs < 0) continue;
      fz_matrix trm = span->trm;
      trm.e = item.x;
      trm.f = item.y;
      trm = fz_concat(trm, ctm);
      Rect box = last;
      if (item.gid >= 0) {
        const float adv = fz_advance_glyph(ctx, span->font, item.gid, span->wmode);
        fz_quad q = fz_transform_quad(fz_make_quad(0, asc, adv, asc, 0, desc, adv, desc), trm);
        const fz_rect r = fz_rect_from_quad(q);
        box = from_fz(r);
        last = box;
      }
      const float size = std::sqrt(std::fabs(trm.a * trm.d - trm.b * trm.c));
      rec.character(item.ucs, box, mode, rgb, alpha, size);
    }
  }
}

// Wraps the C++ work of a callback; raises MuPDF's error after it on failure.
template <class F>
void guarded(fz_context* ctx, F&& work) {
  bool failed = false;
  try {
    work();
  } catch (...) {
    failed = true;
  }
  if (failed) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory while reading the page's visibility");
}

void dev_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm, fz_colorspace* cs,
                   const float* color, float alpha, fz_color_params) {
  float rgb[3];
  to_rgb(ctx, cs, color, rgb);
  std::vector<Rect> rects = filled_rects(ctx, path, ctm, even_odd);
  const fz_rect bounds = fz_bound_path(ctx, path, nullptr, ctm);
  guarded(ctx, [&] {
    Recorder& rec = rec_of(dev);
    const bool solid = alpha >= 1.0f - kUnseenAlpha;
    if (rects.empty()) {
      // A shape of unknown extent: the background under it is unknown, and
      // it hides nothing.
      rec.paint(from_fz(bounds), false, false, false, nullptr);
    }
    for (const Rect& r : rects) rec.paint(r, solid, solid, false, rgb);
  });
}

void dev_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                     fz_colorspace* cs, const float* color, float alpha, fz_color_params) {
  float rgb[3];
  to_rgb(ctx, cs, color, rgb);
  const std::optional<Rect> bar = stroked_bar(ctx, path, stroke, ctm);
  guarded(ctx, [&] {
    Recorder& rec = rec_of(dev);
    rec.painted();
    const bool solid = alpha >= 1.0f - kUnseenAlpha;
    if (bar) rec.paint(*bar, solid, solid, false, rgb);
  });
}

void dev_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_rect scissor) {
  const fz_rect r = fz_intersect_rect(fz_bound_path(ctx, path, nullptr, ctm), scissor);
  guarded(ctx, [&] { rec_of(dev).push(from_fz(r), Layer::kClip); });
}

void dev_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                          fz_matrix ctm, fz_rect scissor) {
  const fz_rect r = fz_intersect_rect(fz_bound_path(ctx, path, stroke, ctm), scissor);
  guarded(ctx, [&] { rec_of(dev).push(from_fz(r), Layer::kClip); });
}

void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                   const float* color, float alpha, fz_color_params) {
  float rgb[3];
  to_rgb(ctx, cs, color, rgb);
  guarded(ctx, [&] {
    rec_of(dev).painted();
    record_text(ctx, rec_of(dev), text, ctm, Recorder::Mode::kShown, rgb, alpha);
  });
}

void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                     fz_colorspace* cs, const float* color, float alpha, fz_color_params) {
  float rgb[3];
  to_rgb(ctx, cs, color, rgb);
  guarded(ctx, [&] {
    rec_of(dev).painted();
    record_text(ctx, rec_of(dev), text, ctm, Recorder::Mode::kShown, rgb, alpha);
  });
}

// Text used as a clip: the characters are seen only through what is painted
// inside the clip before it is popped.
void clip_text_common(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  const fz_rect r = fz_intersect_rect(fz_bound_text(ctx, text, nullptr, ctm), scissor);
  guarded(ctx, [&] {
    Recorder& rec = rec_of(dev);
    const int id = rec.new_clip_id();
    rec.set_current_clip(id);
    record_text(ctx, rec, text, ctm, Recorder::Mode::kClip, nullptr, 1.0f);
    rec.set_current_clip(-1);
    rec.push(from_fz(r), Layer::kClip, false, id);
  });
}
void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  clip_text_common(ctx, dev, text, ctm, scissor);
}
void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*, fz_matrix ctm,
                          fz_rect scissor) {
  clip_text_common(ctx, dev, text, ctm, scissor);
}

void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  guarded(ctx, [&] { record_text(ctx, rec_of(dev), text, ctm, Recorder::Mode::kInvisible, nullptr, 1.0f); });
}

void dev_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha, fz_color_params) {
  const fz_rect r = fz_bound_shade(ctx, shade, ctm);
  guarded(ctx, [&] { rec_of(dev).paint(from_fz(r), alpha >= 1.0f - kUnseenAlpha, false, false, nullptr); });
}

void dev_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha, fz_color_params) {
  const fz_rect r = fz_transform_rect(fz_unit_rect, ctm);
  const bool solid =
      alpha >= 1.0f - kUnseenAlpha && axis_aligned(ctm) && !image->mask && !image->use_colorkey && !image->imagemask;
  guarded(ctx, [&] { rec_of(dev).paint(from_fz(r), solid, false, true, nullptr); });
}

void dev_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*, const float*, float,
                         fz_color_params) {
  // A stencil's shape is in its pixels: it hides nothing we can measure.
  const fz_rect r = fz_transform_rect(fz_unit_rect, ctm);
  guarded(ctx, [&] { rec_of(dev).paint(from_fz(r), false, false, false, nullptr); });
}

void dev_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, fz_rect scissor) {
  const fz_rect r = fz_intersect_rect(fz_transform_rect(fz_unit_rect, ctm), scissor);
  guarded(ctx, [&] { rec_of(dev).push(from_fz(r), Layer::kClip); });
}

void dev_pop_clip(fz_context* ctx, fz_device* dev) {
  guarded(ctx, [&] { rec_of(dev).pop(); });
}

void dev_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int, fz_colorspace*, const float*, fz_color_params) {
  guarded(ctx, [&] { rec_of(dev).push(from_fz(area), Layer::kMaskDefinition); });
}

void dev_end_mask(fz_context* ctx, fz_device* dev) {
  guarded(ctx, [&] { rec_of(dev).end_mask(); });
}

void dev_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace*, int, int, int blendmode,
                     float alpha) {
  const int blend = blendmode & FZ_BLEND_MODEMASK;
  const bool opaque = alpha >= 1.0f - kUnseenAlpha;
  const bool see_through = !opaque || blend != FZ_BLEND_NORMAL;
  const bool darkening = opaque && (blend == FZ_BLEND_MULTIPLY || blend == FZ_BLEND_DARKEN);
  guarded(ctx, [&] { rec_of(dev).push(from_fz(area), Layer::kGroup, see_through, -1, darkening); });
}

void dev_end_group(fz_context* ctx, fz_device* dev) {
  guarded(ctx, [&] { rec_of(dev).pop(); });
}

int dev_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect, float, float, fz_matrix, int) {
  guarded(ctx, [&] {
    rec_of(dev).painted();
    rec_of(dev).push(from_fz(area), Layer::kTile);
  });
  return 0;
}

void dev_end_tile(fz_context* ctx, fz_device* dev) {
  guarded(ctx, [&] { rec_of(dev).pop(); });
}

fz_device* new_visibility_device(fz_context* ctx, Recorder* rec) {
  auto* dev = fz_new_derived_device(ctx, VisibilityDevice);
  dev->rec = rec;
  dev->super.fill_path = dev_fill_path;
  dev->super.stroke_path = dev_stroke_path;
  dev->super.clip_path = dev_clip_path;
  dev->super.clip_stroke_path = dev_clip_stroke_path;
  dev->super.fill_text = dev_fill_text;
  dev->super.stroke_text = dev_stroke_text;
  dev->super.clip_text = dev_clip_text;
  dev->super.clip_stroke_text = dev_clip_stroke_text;
  dev->super.ignore_text = dev_ignore_text;
  dev->super.fill_shade = dev_fill_shade;
  dev->super.fill_image = dev_fill_image;
  dev->super.fill_image_mask = dev_fill_image_mask;
  dev->super.clip_image_mask = dev_clip_image_mask;
  dev->super.pop_clip = dev_pop_clip;
  dev->super.begin_mask = dev_begin_mask;
  dev->super.end_mask = dev_end_mask;
  dev->super.begin_group = dev_begin_group;
  dev->super.end_group = dev_end_group;
  dev->super.begin_tile = dev_begin_tile;
  dev->super.end_tile = dev_end_tile;
  return &dev->super;
}

// --- Thin MuPDF steps. ---

int open_raw(fz_context* ctx, const char* path, pdf_document** doc, int* pages, char* err, size_t n) {
  int rc = 0;
  fz_try(ctx) {
    *doc = open_pdf_checked(ctx, path);
    *pages = plausible_page_count(ctx, *doc);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

// Loads the page once: its bounds into `bounds` and the recorder, then its
// drawing played into the recorder.
int run_raw(fz_context* ctx, pdf_document* doc, int index, Recorder* rec, fz_rect* bounds, char* err, size_t n) {
  fz_page* page = nullptr;
  fz_device* dev = nullptr;
  int rc = 0;
  fz_var(page);
  fz_var(dev);
  fz_try(ctx) {
    page = fz_load_page(ctx, &doc->super, index);
    *bounds = fz_bound_page(ctx, page);
    rec->set_page(Rect{bounds->x0, bounds->y0, bounds->x1, bounds->y1});
    dev = new_visibility_device(ctx, rec);
    fz_run_page(ctx, page, dev, fz_identity, nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

// The judged characters as hidden lines: a character drawn more than once
// is hidden only when every drawing of it is; lines join as the text layer
// joins them, and a line breaks where seen text or a wide gap lies between.
HiddenText summarise(const Recorder& rec, std::vector<DrawnChar> chars, fz_rect bounds, int dpi) {
  HiddenText out;
  out.dpi = dpi;
  const auto key = [](const DrawnChar& c) {
    return std::make_tuple(c.c, std::lround(c.box.x0 * 2), std::lround(c.box.y0 * 2));
  };
  std::map<std::tuple<int, long, long>, bool> seen;
  for (const DrawnChar& c : chars) {
    bool& s = seen[key(c)];
    s = s || !c.reason;
  }
  std::vector<DrawnChar> hidden;
  for (const DrawnChar& c : chars) {
    if (!c.reason || is_blank(c.c) || seen[key(c)]) continue;
    seen[key(c)] = true;  // count each drawing once
    hidden.push_back(c);
  }
  if (hidden.empty()) return out;
  // A scan's layer: every hidden character drawn invisibly over an image,
  // or drawn first and covered by the image (as some scanners lay it).
  bool scan_layer = true;
  for (const DrawnChar& c : hidden) {
    const bool invisible_over_image =
        *c.reason == HiddenReason::kInvisible && rec.over_image((c.box.x0 + c.box.x1) / 2, (c.box.y0 + c.box.y1) / 2);
    if (!invisible_over_image && !c.under_image) scan_layer = false;
  }
  std::stable_sort(hidden.begin(), hidden.end(),
                   [](const DrawnChar& a, const DrawnChar& b) { return a.box.y0 < b.box.y0; });
  std::vector<std::vector<DrawnChar>> lines;
  for (const DrawnChar& c : hidden) {
    if (lines.empty() || std::fabs(c.box.y0 - lines.back().front().box.y0) > kLineTolerance) lines.emplace_back();
    lines.back().push_back(c);
  }
  const double scale = dpi / 72.0;
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(),
                     [](const DrawnChar& a, const DrawnChar& b) { return a.box.x0 < b.box.x0; });
    size_t start = 0;
    for (size_t i = 1; i <= line.size(); ++i) {
      const float height = std::max(1.0f, line[i - 1].box.y1 - line[i - 1].box.y0);
      const bool end = i == line.size() || line[i].box.x0 - line[i - 1].box.x1 > 3 * height;
      if (!end) continue;
      Rect r = line[start].box;
      std::u32string text;
      std::map<HiddenReason, int> reasons;
      for (size_t k = start; k < i; ++k) {
        const Rect& b = line[k].box;
        if (k > start && (line[k].after_blank || b.x0 - line[k - 1].box.x1 > 0.2f * height)) text.push_back(U' ');
        text.push_back(static_cast<char32_t>(line[k].c));
        r = {std::min(r.x0, b.x0), std::min(r.y0, b.y0), std::max(r.x1, b.x1), std::max(r.y1, b.y1)};
        ++reasons[*line[k].reason];
      }
      HiddenLine l;
      const double x0 = (r.x0 - bounds.x0) * scale, y0 = (r.y0 - bounds.y0) * scale;
      l.box = {static_cast<int64_t>(std::floor(x0)), static_cast<int64_t>(std::floor(y0)),
               std::max<int64_t>(1, static_cast<int64_t>(std::ceil((r.x1 - bounds.x0) * scale)) -
                                        static_cast<int64_t>(std::floor(x0))),
               std::max<int64_t>(1, static_cast<int64_t>(std::ceil((r.y1 - bounds.y0) * scale)) -
                                        static_cast<int64_t>(std::floor(y0))),
               0};
      l.reason = std::max_element(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
                   return a.second < b.second;
                 })->first;
      l.characters = static_cast<int64_t>(i - start);
      l.text = utf8_encode(text);
      out.characters += l.characters;
      out.lines.push_back(std::move(l));
      start = i;
    }
  }
  out.scan_layer = scan_layer;
  return out;
}

HiddenText read_page(fz_context* ctx, pdf_document* doc, int index, int dpi, const fs::path& pdf) {
  char err[512] = {0};
  fz_rect bounds{};
  Recorder rec;
  if (run_raw(ctx, doc, index, &rec, &bounds, err, sizeof err) != 0)
    throw EngineError("Cannot read page " + std::to_string(index + 1) + " of " + pdf.filename().string() + ": " + err);
  return summarise(rec, rec.judged(), bounds, dpi);
}

// Opens `pdf` into `doc`; its checked page count. EngineError when it cannot be read.
int open_document(fz_context* ctx, const fs::path& pdf, PdfDocumentHandle& doc) {
  char err[512] = {0};
  int pages = 0;
  if (open_raw(ctx, pdf.c_str(), doc.out(), &pages, err, sizeof err) != 0)
    throw EngineError("Cannot read " + pdf.filename().string() + ": " + err);
  return pages;
}

}  // namespace

std::vector<HiddenText> document_hidden_text(const fs::path& pdf, int dpi) {
  fz_context* ctx = mupdf_context();
  PdfDocumentHandle doc(ctx);
  const int pages = open_document(ctx, pdf, doc);
  std::vector<HiddenText> out;
  out.reserve(static_cast<size_t>(std::max(pages, 0)));
  for (int i = 0; i < pages; ++i) out.push_back(read_page(ctx, doc.get(), i, dpi, pdf));
  return out;
}

std::optional<HiddenText> page_hidden_text(const fs::path& pdf, int page_number, int dpi) {
  fz_context* ctx = mupdf_context();
  PdfDocumentHandle doc(ctx);
  const int pages = open_document(ctx, pdf, doc);
  if (page_number < 1 || page_number > pages) return std::nullopt;
  return read_page(ctx, doc.get(), page_number - 1, dpi, pdf);
}

std::optional<HiddenReason> hidden_reason_under(const HiddenText& hidden, const BBox& box) {
  const double cx = box.x + box.width / 2.0, cy = box.y + box.height / 2.0;
  for (const HiddenLine& l : hidden.lines) {
    const BBox& h = l.box;
    const int64_t ix = std::min(box.x2(), h.x2()) - std::max(box.x, h.x);
    const int64_t iy = std::min(box.y2(), h.y2()) - std::max(box.y, h.y);
    const int64_t shared = ix > 0 && iy > 0 ? ix * iy : 0;
    const bool centre_in = cx >= h.x && cx <= h.x2() && cy >= h.y && cy <= h.y2();
    if (centre_in || (shared > 0 && (2 * shared >= box.area() || 2 * shared >= h.area()))) return l.reason;
  }
  return std::nullopt;
}

}  // namespace velloran::engine

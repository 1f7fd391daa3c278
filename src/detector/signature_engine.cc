/*
 * Turns a page image into judged signature regions: the page is rendered, scaled onto the model's
 * square input, and the model's raw numbers are decoded back into page pixels. The words of the
 * same page, read at the same dpi, then raise, veto or enlarge those regions. A last pass over the
 * whole document switches off regions that recur across pages, so it has to run after every page
 * is judged. Verdicts live in the `is_signature` flag of each region; a region judged not a
 * signature stays in the result with the flag off. The free functions keep no state between calls
 * beyond their fixed word lists, and the engine object holds only its settings, the model and the
 * word reader.
 */
#include "detector/signature_engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <set>

#include "common/log.h"
#include "common/unicode.h"

namespace velloran::detector {

namespace fs = std::filesystem;
using engine::SignaturePage;
using engine::SignatureRegion;

namespace {

constexpr uint8_t kCanvasGrey = 114;
// The reaches, caps and tolerances below are pixels of the rendered page, not lengths on paper, so
// they change meaning with the engine's dpi: 200 pixels are one inch at 200 dpi and two inches at
// 100 dpi.
constexpr int64_t kContextReach = 200;    // the signing-context band, above and below
constexpr int64_t kSalutationReach = 20;  // the salutation band, above and below
constexpr int64_t kGrowthCap = 50;        // at most this many pixels down
constexpr double kGrowthShare = 0.15;     // of the box's height
constexpr int64_t kObstacleHeight = 60;   // a word shorter than this stops the growth
constexpr int64_t kObstacleGap = 5;       // pixels left above the word that stops it
constexpr int64_t kRepeatTolerance = 50;  // pixels, in every component of a key
constexpr size_t kRepeatPages = 3;        // distinct pages that make a repeat

// Words as the lists match them: runs of letters and digits, case folded.
// Bytes of multi-byte UTF-8 characters count as letters ("témoin", "Chère").
std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  const std::string folded = casefold(text);
  std::string current;
  // The byte is taken as unsigned because `std::isalnum` is undefined for negative values, and
  // because the test against 0x80 needs the range 0 to 255.
  for (unsigned char c : folded) {
    if (std::isalnum(c) || c >= 0x80) {
      current += static_cast<char>(c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    }
  }
  // Text that ends in a letter or digit has no separator after its last word, which is therefore
  // added here.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

using Phrases = std::vector<std::vector<std::string>>;

// List entries go through the same `tokens` as page text, so case and punctuation are treated
// alike on both sides: "Sig.ra" becomes the two tokens "sig" and "ra", and matches them only side
// by side.
Phrases phrases_of(std::initializer_list<const char*> words) {
  Phrases out;
  for (const char* w : words) out.push_back(tokens(w));
  return out;
}

// Slides each phrase over the text's tokens and compares whole tokens in sequence. "presence of"
// is found in "in the presence of:", while "signed" is not found in "designed".
bool holds_any(const std::string& text, const Phrases& phrases) {
  const std::vector<std::string> t = tokens(text);
  for (const auto& phrase : phrases) {
    // A phrase without tokens would equal an empty range and so match any text, hence the skip.
    if (phrase.empty() || phrase.size() > t.size()) continue;
    for (size_t i = 0; i + phrase.size() <= t.size(); ++i) {
      if (std::equal(phrase.begin(), phrase.end(), t.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
  }
  return false;
}

// The words whose vertical midpoint lies within [from, to], joined by spaces.
std::string band_text(const std::vector<TextBlock>& words, double from, double to) {
  std::string out;
  for (const TextBlock& w : words) {
    const double mid = static_cast<double>(w.y) + static_cast<double>(w.height) / 2.0;
    if (mid < from || mid > to) continue;
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

// Intersection over union of two boxes given as left, top, right, bottom. Two 100 by 100 boxes
// shifted sideways by 30 share 7000 of 13000 pixels, about 0.54, above the overlap limit; shifted
// by 50 they share 5000 of 15000, about 0.33, below it. The tiny term keeps two boxes of no area
// from dividing zero by zero.
double iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double ix = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const double iy = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const double inter = ix * iy;
  const double area_a = (a[2] - a[0]) * (a[3] - a[1]);
  const double area_b = (b[2] - b[0]) * (b[3] - b[1]);
  return inter / (area_a + area_b - inter + 1e-10);
}

// `area` is stored, not computed on demand, so code that changes a box's width or height
// afterwards must set it again, as `judge_regions` does after growing a box.
engine::BoundingBox box_of(int64_t x, int64_t y, int64_t w, int64_t h) {
  engine::BoundingBox b;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  b.area = w * h;
  return b;
}

// Shared edges count as inside, so two identical boxes contain each other. `judge_regions` uses
// this to recognise identical boxes.
bool contains(const engine::BoundingBox& outer, const engine::BoundingBox& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x2() <= outer.x2() && inner.y2() <= outer.y2();
}

// Pixels a signature's box may grow downward (0: none).
int64_t downward_growth(const engine::BoundingBox& box, const std::vector<TextBlock>& words) {
  // The share is rounded down and then capped: a height of 210 gives 31 pixels, a height of 400
  // gives 50, and a height of 6 or less gives none.
  const int64_t proposed =
      std::min(static_cast<int64_t>(std::floor(static_cast<double>(box.height) * kGrowthShare)), kGrowthCap);
  if (proposed == 0) return 0;
  const int64_t bottom = box.y2();
  int64_t limit = bottom + proposed;
  for (const TextBlock& w : words) {
    // Tall words are passed over, and so are words that start above the box's bottom edge, start
    // at or beyond the proposed limit, or do not overlap the box sideways.
    if (w.height >= kObstacleHeight) continue;
    if (w.y < bottom || w.y >= limit) continue;
    if (!(w.x < box.x2() && w.right() > box.x)) continue;
    limit = w.y - kObstacleGap;
    break;  // the first such word in word order
  }
  // With the bottom at 500 and 31 pixels proposed, a word starting at 520 sets the limit to 515
  // and leaves 15 pixels. One starting at 503 sets it to 498, above the bottom, and the result is
  // held at 0 so that a box never shrinks.
  return std::max<int64_t>(0, limit - bottom);
}

// One clustering pass over the regions still judged signatures; members of
// a cluster on enough distinct pages are judged not signatures.
template <typename Key>
void suppress_clusters(std::vector<std::pair<int, SignatureRegion*>>& found, Key key, const char* what) {
  // `first_key` is the key of the region that opened the cluster and is not updated as others
  // join, so a cluster cannot drift. With keys 300, 340 and 360, the second joins the first, but
  // the third is 60 away from 300 and opens its own cluster although it is only 20 from 340.
  struct Cluster {
    std::vector<int64_t> first_key;
    std::vector<std::pair<int, SignatureRegion*>> members;
  };
  std::vector<Cluster> clusters;
  for (auto& [page, region] : found) {
    // Regions switched off by an earlier pass are skipped, so the order of the passes affects
    // which clusters form.
    if (!region->is_signature) continue;
    const std::vector<int64_t> k = key(region->box);
    Cluster* home = nullptr;
    // The first cluster near enough wins, not the nearest one, so the grouping depends on the
    // order of `found`.
    for (Cluster& c : clusters) {
      bool near = true;
      for (size_t i = 0; i < k.size() && near; ++i) near = std::llabs(c.first_key[i] - k[i]) <= kRepeatTolerance;
      if (near) {
        home = &c;
        break;
      }
    }
    // The pointer into `clusters` is good only until the vector next grows; it is used on the
    // following line and then looked up afresh for the next region.
    if (!home) home = &clusters.emplace_back(Cluster{k, {}});
    home->members.emplace_back(page, region);
  }
  for (Cluster& c : clusters) {
    // Counting distinct pages instead of members means that three similar signatures on a single
    // page are not taken for a repeat.
    std::set<int> pages;
    for (const auto& [page, region] : c.members) pages.insert(page);
    if (pages.size() < kRepeatPages) continue;
    for (auto& [page, region] : c.members) region->is_signature = false;
    log::info("signature.repeating_element_suppressed", {{"kind", what},
                                                         {"pages", static_cast<int64_t>(pages.size())},
                                                         {"regions", static_cast<int64_t>(c.members.size())}});
  }
}

}  // namespace

// The list is built once, on the first call, and only read afterwards; C++ makes that first
// initialisation safe between threads.
bool holds_signing_context(const std::string& text) {
  static const Phrases kSigning = phrases_of({"witness",
                                              "witnessed",
                                              "presence of",
                                              "present when",
                                              "Common Seal",
                                              "Corporate Seal",
                                              "Company Seal",
                                              "affixed",
                                              "executed",
                                              "attested",
                                              "signed",
                                              "signature",
                                              "countersign",
                                              "on behalf of",
                                              "authorised signatory",
                                              "authorized signatory",
                                              "Zeuge",
                                              "Unterschrift",
                                              "Siegel",
                                              "Stempel",
                                              "témoin",
                                              "sceau",
                                              "cachet",
                                              "testigo",
                                              "firma",
                                              "sello",
                                              "testimone",
                                              "sigillo"});
  return holds_any(text, kSigning);
}

// Matching is by whole token, so short entries are usable: "Dr" is found in "Dr. Patel" but not in
// "drive".
bool holds_salutation(const std::string& text) {
  static const Phrases kSalutations = phrases_of({"Dear",       "Attn",    "FAO",          "For the attention",
                                                  "Cher",       "Chère",   "Sehr geehrte", "Sehr geehrter",
                                                  "Liebe",      "Lieber",  "Estimado",     "Estimada",
                                                  "Querid",     "Querida", "Gentile",      "Egregio",
                                                  "Spettabile", "Prezado", "Prezada",      "Exmo",
                                                  "Exma",       "Geachte", "Beste",        "Mr",
                                                  "Mrs",        "Ms",      "Miss",         "Mx",
                                                  "Dr",         "Prof",    "Sir",          "Madam",
                                                  "Dame",       "Herr",    "Frau",         "Sr",
                                                  "Sra",        "Srta",    "Sig",          "Sig.ra",
                                                  "Mme",        "Mlle",    "Dhr",          "Mevr"});
  return holds_any(text, kSalutations);
}

// One scale serves both directions, so proportions are kept, and a page smaller than the model's
// side is enlarged. A 1280 by 2560 page gets scale 0.25, becomes 320 by 640, and sits at left 160,
// top 0. `decode_model_output` needs this same letterbox to map boxes back.
Letterbox letterbox_for(int width, int height) {
  Letterbox b;
  b.width = width;
  b.height = height;
  b.scale = std::min(static_cast<double>(kModelSide) / width, static_cast<double>(kModelSide) / height);
  b.new_width = static_cast<int>(std::floor(width * b.scale));
  b.new_height = static_cast<int>(std::floor(height * b.scale));
  b.left = (kModelSide - b.new_width) / 2;
  b.top = (kModelSide - b.new_height) / 2;
  return b;
}

std::vector<float> letterboxed_input(const engine::RgbImage& image, const Letterbox& box) {
  constexpr size_t kPlane = static_cast<size_t>(kModelSide) * kModelSide;
  // The whole input starts as canvas grey, scaled to 0–1 like the pixels, so the margins need no
  // further work.
  std::vector<float> out(3 * kPlane, kCanvasGrey / 255.0f);
  // Rounding down can leave a very thin page with no width: 1 by 1000 gives 0.64, hence 0.
  // Returning the plain canvas avoids dividing by zero below.
  if (box.new_width <= 0 || box.new_height <= 0) return out;
  // Bilinear, sampling at pixel centres (the destination pixel's centre
  // mapped back into the source, clamped at the edges).
  const double sx = static_cast<double>(image.width) / box.new_width;
  const double sy = static_cast<double>(image.height) / box.new_height;
  // The horizontal sample positions and weights are the same for every row, so they are worked out
  // once.
  std::vector<int> x0(box.new_width), x1(box.new_width);
  std::vector<float> fx(box.new_width);
  for (int x = 0; x < box.new_width; ++x) {
    // At half size `sx` is 2, so destination pixel 0 maps to 0.5, an even mix of source pixels 0
    // and 1. When enlarging, the first position can come out negative, for example -0.25 at double
    // size, and is held at 0.
    const double src = std::max(0.0, (x + 0.5) * sx - 0.5);
    x0[x] = std::min(static_cast<int>(src), image.width - 1);
    x1[x] = std::min(x0[x] + 1, image.width - 1);
    fx[x] = static_cast<float>(src - x0[x]);
  }
  for (int y = 0; y < box.new_height; ++y) {
    const double src = std::max(0.0, (y + 0.5) * sy - 0.5);
    const int y0 = std::min(static_cast<int>(src), image.height - 1);
    const int y1 = std::min(y0 + 1, image.height - 1);
    const float fy = static_cast<float>(src - y0);
    // Source rows are read as packed RGB triples with no padding between rows; the output keeps
    // each colour in a plane of its own.
    const uint8_t* row0 = image.pixels.data() + static_cast<size_t>(y0) * image.width * 3;
    const uint8_t* row1 = image.pixels.data() + static_cast<size_t>(y1) * image.width * 3;
    const size_t out_row = static_cast<size_t>(y + box.top) * kModelSide + box.left;
    for (int x = 0; x < box.new_width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float top = row0[x0[x] * 3 + c] * (1 - fx[x]) + row0[x1[x] * 3 + c] * fx[x];
        const float bottom = row1[x0[x] * 3 + c] * (1 - fx[x]) + row1[x1[x] * 3 + c] * fx[x];
        out[c * kPlane + out_row + x] = (top * (1 - fy) + bottom * fy) / 255.0f;
      }
    }
  }
  return out;
}

std::vector<SignatureRegion> decode_model_output(const ModelOutput& output, const Letterbox& box) {
  if (output.values.empty() || output.shape.size() != 3) return {};
  const int64_t d1 = output.shape[1], d2 = output.shape[2];
  // The size check keeps every index used by `at` inside `values`. An output that fails these
  // checks gives an empty list, the same result as a page on which nothing was found.
  if (d1 <= 0 || d2 <= 0 || static_cast<int64_t>(output.values.size()) < d1 * d2) return {};
  auto expected = [](int64_t d) { return d == 5 || d == 6; };
  // Rows of predictions, channels along each row.
  bool transpose;
  if (expected(d1) && !expected(d2)) {
    transpose = true;
  } else if (expected(d2) && !expected(d1)) {
    transpose = false;
  } else {
    // When both or neither of the dimensions look like a channel count, the smaller one is taken
    // for it: [1, 7, 100] is read as 100 predictions of 7 channels. A clear case such as [1, 5,
    // 8400] is settled above.
    transpose = d1 < d2;
  }
  const int64_t n = transpose ? d2 : d1, channels = transpose ? d1 : d2;
  if (channels < 5) return {};
  auto at = [&](int64_t row, int64_t channel) {
    return static_cast<double>(transpose ? output.values[channel * d2 + row] : output.values[row * d2 + channel]);
  };

  struct Candidate {
    std::array<double, 4> corners;
    double confidence;
  };
  std::vector<Candidate> kept;
  for (int64_t i = 0; i < n; ++i) {
    // In the model's own precision, as the floor is meant for its scores:
    // a score of 0.12 stored as a 32-bit float is on the floor, not under it.
    const float confidence =
        channels == 5 ? static_cast<float>(at(i, 4)) : static_cast<float>(at(i, 4)) * static_cast<float>(at(i, 5));
    // Written as a negated comparison so that a score that is not a number is rejected too.
    if (!(confidence >= static_cast<float>(kModelFloor))) continue;
    const double cx = at(i, 0), cy = at(i, 1), w = at(i, 2), h = at(i, 3);
    kept.push_back({{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}, confidence});
  }
  // The overlap step below lets earlier candidates remove later ones, so the strongest must come
  // first. The stable sort keeps equal scores in the model's order, which makes the result
  // repeatable.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });
  std::vector<Candidate> chosen;
  std::vector<bool> dropped(kept.size(), false);
  for (size_t i = 0; i < kept.size(); ++i) {
    // A candidate already dropped removes nothing itself. If A overlaps B and B overlaps C, but A
    // does not overlap C, then A drops B and C survives.
    if (dropped[i]) continue;
    chosen.push_back(kept[i]);
    for (size_t j = i + 1; j < kept.size(); ++j) {
      if (!dropped[j] && iou(kept[i].corners, kept[j].corners) > kOverlapLimit) dropped[j] = true;
    }
  }

  std::vector<SignatureRegion> regions;
  for (const Candidate& c : chosen) {
    auto unbox = [&](double v, int offset, int limit) {
      // On a page with left 160 and scale 0.25, model x 200 becomes (200 - 160) / 0.25 = 160. A
      // corner in the grey margin, such as 150, becomes -40 and is held at the page edge, 0.
      const double back = std::clamp((v - offset) / box.scale, 0.0, static_cast<double>(limit));
      return static_cast<int64_t>(std::nearbyint(back));  // the default rounding: halves to even
    };
    const int64_t x1 = unbox(c.corners[0], box.left, box.width), y1 = unbox(c.corners[1], box.top, box.height);
    const int64_t x2 = unbox(c.corners[2], box.left, box.width), y2 = unbox(c.corners[3], box.top, box.height);
    SignatureRegion r;
    // Width and height are taken from the rounded corners, so the box's far edges fall exactly on
    // them.
    r.box = box_of(x1, y1, x2 - x1, y2 - y1);
    r.score = c.confidence;
    regions.push_back(r);
  }
  return regions;
}

std::vector<SignatureRegion> judge_regions(std::vector<SignatureRegion> regions, double threshold,
                                           const std::vector<TextBlock>& words) {
  // The order matters beyond display: among identical boxes the one that comes first is kept, so
  // sorting by score keeps the strongest.
  std::stable_sort(regions.begin(), regions.end(),
                   [](const SignatureRegion& a, const SignatureRegion& b) { return a.score > b.score; });
  // Threshold 0.6 lets signing words rescue scores from 0.4, and threshold 0.5 from 0.35. With a
  // threshold of 0.35 or lower no score can qualify for the boost.
  const double boost_floor = std::max(0.35, threshold - 0.2);
  for (SignatureRegion& r : regions) {
    // Both edges are taken before any growth, so the text bands are measured from the box the
    // model reported.
    const double top = static_cast<double>(r.box.y), bottom = static_cast<double>(r.box.y2());
    r.is_signature = r.score >= threshold;
    if (!r.is_signature && r.score >= boost_floor &&
        holds_signing_context(band_text(words, top - kContextReach, bottom + kContextReach))) {
      r.is_signature = true;
      log::info("signature.boosted_by_signing_context", {{"score", r.score}});
    }
    // Tested after the boost, so a salutation close by overrules both signing words and a high
    // score.
    if (r.is_signature && holds_salutation(band_text(words, top - kSalutationReach, bottom + kSalutationReach))) {
      r.is_signature = false;
      log::info("signature.suppressed_as_salutation", {{"score", r.score}});
    }
    if (r.is_signature) {
      // Growth comes before the containment check below, so a box can come to enclose another
      // signature because it has grown.
      if (const int64_t grow = downward_growth(r.box, words); grow > 0) {
        r.box.height += grow;
        r.box.area = r.box.width * r.box.height;
      }
    }
  }
  // A signature inside another signature is the same signature; of two
  // identical boxes the later (lower-scored) one goes.
  std::vector<bool> drop(regions.size(), false);
  for (size_t i = 0; i < regions.size(); ++i) {
    if (!regions[i].is_signature) continue;
    for (size_t j = 0; j < regions.size() && !drop[i]; ++j) {
      // Only regions still judged signatures take part: the others are neither dropped nor cause a
      // drop. A container that is itself dropped does no harm, since whatever contains it also
      // contains this region.
      if (j == i || !regions[j].is_signature || !contains(regions[j].box, regions[i].box)) continue;
      const bool identical = contains(regions[i].box, regions[j].box);
      // For identical boxes at positions 2 and 5, position 2 stays because 5 is not before it, and
      // position 5 goes because 2 is.
      drop[i] = !identical || j < i;
    }
  }
  std::vector<SignatureRegion> out;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (!drop[i]) out.push_back(regions[i]);
  }
  return out;
}

void suppress_repeating_elements(std::vector<SignaturePage>& pages) {
  // These pointers reach into the `regions` vectors of `pages`, so no page or region may be added
  // or removed until both passes are done.
  std::vector<std::pair<int, SignatureRegion*>> found;
  for (SignaturePage& p : pages) {
    for (SignatureRegion& r : p.regions) {
      if (r.is_signature) found.emplace_back(p.page_number, &r);
    }
  }
  // Fewer than three signatures cannot lie on three different pages.
  if (found.size() < kRepeatPages) return;
  // The first pass compares box centres, which catches an element that returns at the same spot
  // even when its detected size varies from page to page.
  suppress_clusters(
      found,
      [](const engine::BoundingBox& b) {
        return std::vector<int64_t>{b.x + b.width / 2, b.y + b.height / 2};
      },
      "fixed position");
  // The second pass ignores height on the page. An element 200 by 80 with its centre at x 400,
  // found at y 300, 900 and 1500 on three pages, forms three clusters in the first pass but a
  // single one here, and is switched off.
  suppress_clusters(
      found,
      [](const engine::BoundingBox& b) {
        return std::vector<int64_t>{b.x + b.width / 2, b.width, b.height};
      },
      "same shape/x");
}

// `model` must not be null, since it is used without a check; `words` may be empty, and the text
// checks then run on no words.
SignatureEngine::SignatureEngine(std::shared_ptr<SignatureModel> model, int dpi, double threshold, PageWords words)
    : model_(std::move(model)), dpi_(dpi), threshold_(threshold), words_(std::move(words)) {}

// Covers one page without the cross-page pass, so a caller using it directly still gets recurring
// elements judged as signatures. A failure to render the page or run the model is thrown to the
// caller.
SignaturePage SignatureEngine::detect_in_page(const fs::path& pdf, int page_number) {
  SignaturePage page;
  page.page_number = page_number;
  const engine::RgbImage image = engine::render_pdf_page(pdf, page_number, dpi_);
  const Letterbox box = letterbox_for(image.width, image.height);
  std::vector<SignatureRegion> regions = decode_model_output(model_->run(letterboxed_input(image, box)), box);
  // `box_of` leaves the page number unset, so it is filled in here; the judging step changes boxes
  // in place or copies them whole, which keeps it.
  for (SignatureRegion& r : regions) r.box.page_number = page_number;
  if (regions.empty()) return page;
  // The words are read only where the model found something; text that
  // cannot be read leaves the checks without evidence.
  std::vector<TextBlock> words;
  try {
    // The words are asked for at the dpi of the render, because the bands and the growth compare
    // their positions with the boxes directly. If reading fails, the threshold alone decides and
    // no word limits the growth.
    if (words_) words = words_(pdf, page_number, dpi_);
  } catch (const std::exception& e) {
    log::warning("signature.page_words_unreadable", {{"page", page_number}, {"error", e.what()}});
  }
  page.regions = judge_regions(std::move(regions), threshold_, words);
  return page;
}

std::vector<SignaturePage> SignatureEngine::detect_in_document(const fs::path& pdf,
                                                               const engine::PageProgress& on_page) {
  const int pages = engine::count_pdf_pages(pdf);
  log::info("signature.detection_started",
            {{"file", pdf.filename().string()}, {"pages", pages}, {"dpi", dpi_}, {"threshold", threshold_}});
  std::vector<SignaturePage> out;
  for (int p = 1; p <= pages; ++p) {
    try {
      out.push_back(detect_in_page(pdf, p));
    } catch (const std::exception& e) {
      log::warning("signature.page_failed", {{"page", p}, {"error", e.what()}});
      // A failed page still gets an entry, without regions, so that the result holds one entry per
      // page in page order and the remaining pages are processed.
      out.push_back(SignaturePage{p, {}});
    }
    if (on_page) on_page(p, pages);
  }
  // Must precede the counting below, because it can turn signatures off and the logged totals
  // should reflect the final verdicts.
  suppress_repeating_elements(out);
  int64_t found = 0, with = 0;
  for (const SignaturePage& p : out) {
    const auto n = std::count_if(p.regions.begin(), p.regions.end(), [](const auto& r) { return r.is_signature; });
    found += n;
    with += n > 0;
  }
  log::info("signature.detection_complete", {{"file", pdf.filename().string()},
                                             {"signatures", found},
                                             {"pages_with_signatures", with},
                                             {"model", model_->name()}});
  return out;
}

}  // namespace velloran::detector

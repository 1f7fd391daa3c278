// Which of a page's text its reader can see. The page is played through a
// device of our own in drawing order (its content, annotations and form
// fields, as the screen shows them), which notes every character with the
// state it was drawn in and every shape and image painted, then judges each
// character:
//   - invisible: drawn in an invisible mode (as an OCR layer is), as a clip
//     with nothing painted through it, fully transparent, inside a soft
//     mask's definition, or too small to see (under 1 point);
//   - off_page / clipped: its centre lies outside the page or outside the
//     clip in force;
//   - same_colour: its colour matches what lies under its centre (the page's
//     white, or the last opaque rectangle painted there);
//   - covered: an opaque rectangle, a thick straight stroke, an opaque image
//     or a shading drawn after it covers most of its box (black multiplied
//     over it, a "highlight in black", counts as opaque).
// A character drawn twice (fill and stroke, fake bold) is hidden only when
// no drawing of it is seen. A page whose hidden characters all lie invisibly
// over an image, or under an image drawn after them, carries a scan's own
// searchable layer (`scan_layer`): whether it says what the image shows is
// for OCR to judge. Only what is known to hide counts: a shape the
// device cannot measure (a curve, an image with a mask) neither hides
// text nor stands as its background.
//
// Reading a page does not take the render lock: like word extraction it
// renders nothing.
#pragma once

#include <filesystem>
#include <vector>

#include "engine_types/types.h"

namespace velloran::engine {

// Each page of the document in order, boxes at `dpi`, each line's text
// filled in. Throws EngineError when the file cannot be read.
std::vector<HiddenText> document_hidden_text(const std::filesystem::path& pdf, int dpi);
// One page (from 1); nullopt when it is out of range.
std::optional<HiddenText> page_hidden_text(const std::filesystem::path& pdf, int page_number, int dpi);

// Whether `box` (render pixels at the record's dpi) lies on hidden text:
// the reason of the first hidden line under its centre or sharing half of
// either's area.
std::optional<HiddenReason> hidden_reason_under(const HiddenText& hidden, const BBox& box);

}  // namespace velloran::engine

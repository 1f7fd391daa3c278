// A page copied into a redacted output as the operator saw it, and nothing
// else of it. The operator reviews pages as rendered; whatever a page holds
// that is not drawn (a note's text, a link's target, a hidden field's value,
// a thumbnail, private application data) was never reviewed and must not
// reach the requester.
//
// A clean copy keeps the page's own content streams and resources (so its
// text layer survives), the page boxes, rotation and transparency group, and
// nothing else of the page dictionary. Annotations and form widgets are
// flattened: what the renderer draws for them is written into one form
// XObject painted over the page's content, and the interactive objects are
// dropped. A page whose content uses optional content (layers) is not copied:
// the copy would lose the layer settings and show what the operator did not
// see, so the caller rasterises it.
//
// These are thin MuPDF calls: each returns a status and fills `err`, and
// throws nothing; the redactor turns failures into its own errors.
#pragma once

#include <cstddef>

struct fz_context;
typedef struct pdf_document pdf_document;
typedef struct pdf_graft_map pdf_graft_map;

namespace velloran::engine {

enum class PageCopy {
  kCopied,           // appended to the output as a clean copy
  kOptionalContent,  // not appended: the page uses optional content
  kFailed,           // not appended: the page could not be re-serialised (see err)
};

// Appends page `index` (from 0) of `src` to the end of `out` as a clean copy.
// `map` carries objects already copied from `src`, so shared resources are
// written once.
PageCopy append_clean_page_copy(fz_context* ctx, pdf_document* src, pdf_document* out, pdf_graft_map* map, int index,
                                char* err, size_t n);

// Removes, from every object of `out`, the entries that carry data no page
// shows: XMP metadata streams, private application data, associated files
// and structure-tree back references. Run once on the finished output.
int strip_unreviewed_entries(fz_context* ctx, pdf_document* out, char* err, size_t n);

}  // namespace velloran::engine

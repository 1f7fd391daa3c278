#include "engine/page_copy.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>
#include <cstring>

namespace velloran::engine {

namespace {

void copy_message(fz_context* ctx, char* err, size_t n) { std::snprintf(err, n, "%s", fz_caught_message(ctx)); }

// Whether anything reachable from `obj` is an optional-content group or
// membership dictionary, or names one (an /OC entry). Back references
// (/Parent, /P) are not followed, so the walk stays within what the page
// draws: its resources and its annotations' appearances. `seen` marks
// indirect objects already walked (cycles, shared resources). May throw
// (fz_throw) on a damaged object; the caller's fz_try catches it.
bool reaches_optional_content(fz_context* ctx, pdf_obj* obj, unsigned char* seen, int seen_len, int depth) {
  if (!obj || depth > 64) return false;
  if (pdf_is_indirect(ctx, obj)) {
    const int num = pdf_to_num(ctx, obj);
    if (num <= 0 || num >= seen_len || seen[num]) return false;
    seen[num] = 1;
  }
  if (pdf_is_array(ctx, obj)) {
    const int len = pdf_array_len(ctx, obj);
    for (int i = 0; i < len; ++i) {
      if (reaches_optional_content(ctx, pdf_array_get(ctx, obj, i), seen, seen_len, depth + 1)) return true;
    }
    return false;
  }
  if (!pdf_is_dict(ctx, obj)) return false;
  pdf_obj* type = pdf_dict_get(ctx, obj, PDF_NAME(Type));
  if (pdf_name_eq(ctx, type, PDF_NAME(OCG)) || pdf_name_eq(ctx, type, PDF_NAME(OCMD))) return true;
  if (pdf_dict_get(ctx, obj, PDF_NAME(OC))) return true;
  const int len = pdf_dict_len(ctx, obj);
  for (int i = 0; i < len; ++i) {
    pdf_obj* key = pdf_dict_get_key(ctx, obj, i);
    if (pdf_name_eq(ctx, key, PDF_NAME(Parent)) || pdf_name_eq(ctx, key, PDF_NAME(P))) continue;
    if (reaches_optional_content(ctx, pdf_dict_get_val(ctx, obj, i), seen, seen_len, depth + 1)) return true;
  }
  return false;
}

// The page's own keys kept on the copy, beyond the inheritable ones.
pdf_obj* const* own_kept_keys() {
  static pdf_obj* const keys[] = {PDF_NAME(BleedBox), PDF_NAME(TrimBox),  PDF_NAME(ArtBox),
                                  PDF_NAME(Group),    PDF_NAME(UserUnit), nullptr};
  return keys;
}

pdf_obj* const* inherited_kept_keys() {
  static pdf_obj* const keys[] = {PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate), nullptr};
  return keys;
}

pdf_obj* add_text_stream(fz_context* ctx, pdf_document* doc, const char* text) {
  fz_buffer* buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(text), strlen(text));
  pdf_obj* ref = nullptr;
  fz_try(ctx) { ref = pdf_add_stream(ctx, doc, buf, nullptr, 0); }
  fz_always(ctx) { fz_drop_buffer(ctx, buf); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return ref;
}

// Appends the grafted content stream(s) of the source page to `contents`.
void push_contents(fz_context* ctx, pdf_graft_map* map, pdf_obj* src_contents, pdf_obj* contents) {
  if (!src_contents) return;
  if (pdf_is_array(ctx, src_contents)) {
    const int len = pdf_array_len(ctx, src_contents);
    for (int i = 0; i < len; ++i) {
      pdf_array_push_drop(ctx, contents, pdf_graft_mapped_object(ctx, map, pdf_array_get(ctx, src_contents, i)));
    }
  } else {
    pdf_array_push_drop(ctx, contents, pdf_graft_mapped_object(ctx, map, src_contents));
  }
}

// Where the renderer draws anything for `annot` (empty: nothing at all).
fz_rect drawn_area(fz_context* ctx, pdf_annot* annot) {
  fz_rect drawn = fz_empty_rect;
  fz_device* dev = fz_new_bbox_device(ctx, &drawn);
  fz_try(ctx) {
    pdf_run_annot(ctx, annot, dev, fz_identity, nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return drawn;
}

// The object number of the appearance the renderer draws for `annot`,
// which may be one it made for itself in the annotation's local objects.
int drawn_appearance_num(fz_context* ctx, pdf_annot* annot) {
  int num = 0;
  fz_var(num);
  pdf_annot_push_local_xref(ctx, annot);
  fz_try(ctx) { num = pdf_to_num(ctx, pdf_annot_ap(ctx, annot)); }
  fz_always(ctx) { pdf_annot_pop_local_xref(ctx, annot); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return num;
}

// Paints, over the copy's content, each annotation and widget the renderer
// draws anything for, as its own appearance stream where the renderer puts
// it. One that draws nothing (hidden, no appearance, a link) is left behind
// with its data. `*resources` becomes the copy's own dictionary when the
// first appearance is added. Throws (fz_throw) where the copy could not
// show what the renderer shows.
void paint_annotations(fz_context* ctx, pdf_page* page, pdf_obj* src_page, pdf_document* out, pdf_graft_map* map,
                       pdf_obj** resources, pdf_obj* contents) {
  pdf_obj* xobjects = nullptr;  // borrowed from *resources once it is the copy's own
  int next_name = 0;
  for (int widgets = 0; widgets < 2; ++widgets) {
    for (pdf_annot* annot = widgets ? pdf_first_widget(ctx, page) : pdf_first_annot(ctx, page); annot;
         annot = widgets ? pdf_next_widget(ctx, annot) : pdf_next_annot(ctx, annot)) {
      if (fz_is_empty_rect(drawn_area(ctx, annot))) continue;

      // The appearance drawn must be the annotation's own: one the renderer
      // made for itself (none stored, or one it regenerated) cannot be copied.
      pdf_obj* ap = pdf_annot_ap(ctx, annot);
      if (!pdf_is_stream(ctx, ap) || pdf_to_num(ctx, ap) != drawn_appearance_num(ctx, annot)) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "an annotation is drawn with an appearance of the renderer's making");
      }
      // A no-rotate annotation on a turned page is drawn upright by a
      // transform of the renderer's own; a copy cannot say that.
      if ((pdf_annot_flags(ctx, annot) & PDF_ANNOT_IS_NO_ROTATE) &&
          pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, src_page, PDF_NAME(Rotate))) % 360 != 0) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "a no-rotate annotation on a rotated page");
      }
      if (!xobjects) {
        // The copy's own resources: the shared ones plus the appearances.
        pdf_obj* own = pdf_copy_dict(ctx, *resources);
        pdf_drop_obj(ctx, *resources);
        *resources = own;
        pdf_obj* existing = pdf_dict_get(ctx, own, PDF_NAME(XObject));
        xobjects = existing ? pdf_copy_dict(ctx, existing) : pdf_new_dict(ctx, out, 4);
        pdf_dict_put_drop(ctx, own, PDF_NAME(XObject), xobjects);
      }
      char name[32];
      do {
        std::snprintf(name, sizeof name, "VlnAnnot%d", next_name++);
      } while (pdf_dict_gets(ctx, xobjects, name));
      pdf_dict_puts_drop(ctx, xobjects, name, pdf_graft_mapped_object(ctx, map, ap));
      const fz_matrix m = pdf_annot_transform(ctx, annot);
      char paint[160];
      // MuPDF's own formatting: numbers never take the locale's decimal comma.
      fz_snprintf(paint, sizeof paint, "q %g %g %g %g %g %g cm /%s Do Q\n", m.a, m.b, m.c, m.d, m.e, m.f, name);
      pdf_array_push_drop(ctx, contents, add_text_stream(ctx, out, paint));
    }
  }
}

}  // namespace

PageCopy append_clean_page_copy(fz_context* ctx, pdf_document* src, pdf_document* out, pdf_graft_map* map, int index,
                                char* err, size_t n) {
  pdf_page* page = nullptr;
  unsigned char* seen = nullptr;
  pdf_obj* dict = nullptr;
  pdf_obj* contents = nullptr;
  pdf_obj* resources = nullptr;
  pdf_obj* page_ref = nullptr;
  PageCopy outcome = PageCopy::kCopied;
  fz_var(page);
  fz_var(seen);
  fz_var(dict);
  fz_var(contents);
  fz_var(resources);
  fz_var(page_ref);
  fz_var(outcome);
  fz_try(ctx) {
    pdf_obj* src_page = pdf_lookup_page_obj(ctx, src, index);
    const int seen_len = pdf_xref_len(ctx, src);
    seen = static_cast<unsigned char*>(fz_calloc(ctx, static_cast<size_t>(seen_len) + 1, 1));
    if (reaches_optional_content(ctx, pdf_dict_get_inheritable(ctx, src_page, PDF_NAME(Resources)), seen, seen_len,
                                 0) ||
        reaches_optional_content(ctx, pdf_dict_get(ctx, src_page, PDF_NAME(Annots)), seen, seen_len, 0)) {
      outcome = PageCopy::kOptionalContent;
    } else {
      dict = pdf_new_dict(ctx, out, 12);
      pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(Page));
      for (pdf_obj* const* key = inherited_kept_keys(); *key; ++key) {
        pdf_obj* v = pdf_dict_get_inheritable(ctx, src_page, *key);
        if (v) pdf_dict_put_drop(ctx, dict, *key, pdf_graft_mapped_object(ctx, map, v));
      }
      for (pdf_obj* const* key = own_kept_keys(); *key; ++key) {
        pdf_obj* v = pdf_dict_get(ctx, src_page, *key);
        if (v) pdf_dict_put_drop(ctx, dict, *key, pdf_graft_mapped_object(ctx, map, v));
      }
      pdf_obj* src_res = pdf_dict_get_inheritable(ctx, src_page, PDF_NAME(Resources));
      resources = src_res ? pdf_graft_mapped_object(ctx, map, src_res) : pdf_new_dict(ctx, out, 1);

      // The page's own drawing, kept balanced so what follows starts from
      // the page's initial graphics state.
      contents = pdf_new_array(ctx, out, 4);
      pdf_array_push_drop(ctx, contents, add_text_stream(ctx, out, "q\n"));
      push_contents(ctx, map, pdf_dict_get(ctx, src_page, PDF_NAME(Contents)), contents);
      pdf_array_push_drop(ctx, contents, add_text_stream(ctx, out, "\nQ\n"));

      page = pdf_load_page(ctx, src, index);
      paint_annotations(ctx, page, src_page, out, map, &resources, contents);
      pdf_dict_put(ctx, dict, PDF_NAME(Resources), resources);
      pdf_dict_put(ctx, dict, PDF_NAME(Contents), contents);
      page_ref = pdf_add_object(ctx, out, dict);
      pdf_insert_page(ctx, out, -1, page_ref);
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, page_ref);
    pdf_drop_obj(ctx, resources);
    pdf_drop_obj(ctx, contents);
    pdf_drop_obj(ctx, dict);
    fz_drop_page(ctx, page ? &page->super : nullptr);
    fz_free(ctx, seen);
  }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    outcome = PageCopy::kFailed;
  }
  return outcome;
}

int strip_unreviewed_entries(fz_context* ctx, pdf_document* out, char* err, size_t n) {
  int rc = 0;
  fz_var(rc);
  fz_try(ctx) {
    const char* const keys[] = {"Metadata", "PieceInfo", "AF", "StructParent", "StructParents"};
    const int len = pdf_xref_len(ctx, out);
    for (int num = 1; num < len; ++num) {
      pdf_obj* ref = pdf_new_indirect(ctx, out, num, 0);
      pdf_obj* obj = pdf_resolve_indirect(ctx, ref);  // null for a free entry
      if (pdf_is_dict(ctx, obj)) {
        for (const char* key : keys) pdf_dict_dels(ctx, obj, key);
      }
      pdf_drop_obj(ctx, ref);
    }
  }
  fz_catch(ctx) {
    copy_message(ctx, err, n);
    rc = -1;
  }
  return rc;
}

}  // namespace velloran::engine

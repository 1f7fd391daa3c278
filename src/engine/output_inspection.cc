/*
 * Opens a PDF once, gathers signs of anything beyond page drawing as a bit mask, and on request
 * counts the text characters of each page. The mask is the union of what the catalog's keys and a
 * walk over every numbered object reveal, while unexpected document-information keys travel beside
 * it as text. All of this runs inside fz_try on plain C data, because a longjmp would skip C++
 * destructors. The public functions then throw the error message or turn mask and keys into
 * phrases.
 */
#include "engine/output_inspection.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

// One bit per kind, so findings combine with | and a kind met in many objects is reported once. A
// new bit also needs a row in kPhrases, or finding_phrases will leave it out.
enum Finding : unsigned {
  kEmbeddedFiles = 1u << 0,
  kJavaScript = 1u << 1,
  kActions = 1u << 2,
  kXmp = 1u << 3,
  kOutlines = 1u << 4,
  kAnnotations = 1u << 5,
  kForms = 1u << 6,
  kStructure = 1u << 7,
  kPageLabels = 1u << 8,
  kOptionalContent = 1u << 9,
  kNamesTree = 1u << 10,
  kOtherCatalog = 1u << 11,
};

// In the order findings are reported.
constexpr struct {
  Finding bit;
  const char* phrase;
} kPhrases[] = {
    {kEmbeddedFiles, "embedded files"},
    {kJavaScript, "JavaScript"},
    {kActions, "actions"},
    {kXmp, "XMP metadata"},
    {kOutlines, "outlines"},
    {kAnnotations, "annotations"},
    {kForms, "form fields"},
    {kStructure, "structure tree"},
    {kPageLabels, "page labels"},
    {kOptionalContent, "optional content"},
    {kNamesTree, "names tree"},
    {kOtherCatalog, "other document-level entries"},
};

// The whole name must match, case included: a transparency group's /S /Transparency is not taken
// for the action Trans.
bool is_action_type(const char* s) {
  static const char* const kActionTypes[] = {
      "GoTo",        "GoToR",     "GoToE", "Launch",     "Thread",          "URI",        "Sound",
      "Movie",       "Hide",      "Named", "SubmitForm", "ResetForm",       "ImportData", "JavaScript",
      "SetOCGState", "Rendition", "Trans", "GoTo3DView", "RichMediaExecute"};
  for (const char* t : kActionTypes) {
    if (std::strcmp(s, t) == 0) return true;
  }
  return false;
}

// Presence alone counts; the value is not examined.
bool has(fz_context* ctx, pdf_obj* dict, const char* key) { return pdf_dict_gets(ctx, dict, key) != nullptr; }

// The name test comes first because the object may be missing or of another type, and then the
// answer is false.
bool name_is(fz_context* ctx, pdf_obj* name, const char* text) {
  return pdf_is_name(ctx, name) && std::strcmp(pdf_to_name(ctx, name), text) == 0;
}

// The findings of one object and of the direct objects inside it (indirect
// ones are inspected on their own by the caller's walk over every object).
unsigned object_findings(fz_context* ctx, pdf_obj* obj, int depth = 0) {
  unsigned f = 0;
  // Bounds the recursion so that nested direct objects cannot exhaust the stack. The object handed
  // in by the walk is depth 0, and anything below depth 32 adds nothing.
  if (depth > 32) return f;
  if (pdf_is_array(ctx, obj)) {
    const int len = pdf_array_len(ctx, obj);
    for (int i = 0; i < len; ++i) {
      pdf_obj* item = pdf_array_get(ctx, obj, i);
      // Following references here would repeat work and could loop for ever, as a page's /Parent
      // leads back to a node whose /Kids lists that page.
      if (!pdf_is_indirect(ctx, item)) f |= object_findings(ctx, item, depth + 1);
    }
    return f;
  }
  if (!pdf_is_dict(ctx, obj)) return f;
  const int len = pdf_dict_len(ctx, obj);
  for (int i = 0; i < len; ++i) {
    pdf_obj* value = pdf_dict_get_val(ctx, obj, i);
    if (!pdf_is_indirect(ctx, value)) f |= object_findings(ctx, value, depth + 1);
  }
  pdf_obj* type = pdf_dict_gets(ctx, obj, "Type");
  pdf_obj* s = pdf_dict_gets(ctx, obj, "S");
  // The /EF key catches a file specification even when its /Type is absent.
  if (name_is(ctx, type, "EmbeddedFile") || name_is(ctx, type, "Filespec") || has(ctx, obj, "EF")) {
    f |= kEmbeddedFiles;
  }
  if (has(ctx, obj, "JS") || name_is(ctx, s, "JavaScript")) f |= kJavaScript;
  // Kinds may overlap: a dictionary with /S /JavaScript sets both kJavaScript (2) and kActions
  // (4), giving 6.
  if (has(ctx, obj, "AA") || has(ctx, obj, "OpenAction") || has(ctx, obj, "A") || name_is(ctx, type, "Action") ||
      (pdf_is_name(ctx, s) && is_action_type(pdf_to_name(ctx, s)))) {
    f |= kActions;
  }
  if (has(ctx, obj, "Metadata") || name_is(ctx, type, "Metadata")) f |= kXmp;
  if (name_is(ctx, type, "Outlines")) f |= kOutlines;
  // A missing or empty /Annots has length 0 and is no finding.
  if (pdf_array_len(ctx, pdf_dict_gets(ctx, obj, "Annots")) > 0 || name_is(ctx, type, "Annot")) f |= kAnnotations;
  if (has(ctx, obj, "FT")) f |= kForms;
  if (name_is(ctx, type, "StructTreeRoot") || name_is(ctx, type, "StructElem")) f |= kStructure;
  if (has(ctx, obj, "OC") || name_is(ctx, type, "OCG") || name_is(ctx, type, "OCMD")) f |= kOptionalContent;
  return f;
}

unsigned catalog_findings(fz_context* ctx, pdf_obj* root) {
  // An allow list: a key absent from this table, such as /Lang, keeps the default kOtherCatalog.
  // Supporting a new harmless key means adding it here with 0.
  static const struct {
    const char* key;
    unsigned finding;  // 0: allowed
  } kCatalog[] = {{"Type", 0},
                  {"Pages", 0},
                  {"Version", 0},
                  {"Outlines", kOutlines},
                  {"Names", kNamesTree},
                  {"Dests", kNamesTree},
                  {"OpenAction", kActions},
                  {"AA", kActions},
                  {"Metadata", kXmp},
                  {"AcroForm", kForms},
                  {"StructTreeRoot", kStructure},
                  {"MarkInfo", kStructure},
                  {"PageLabels", kPageLabels},
                  {"OCProperties", kOptionalContent}};
  unsigned f = 0;
  const int len = pdf_dict_len(ctx, root);
  for (int i = 0; i < len; ++i) {
    const char* key = pdf_to_name(ctx, pdf_dict_get_key(ctx, root, i));
    unsigned finding = kOtherCatalog;
    for (const auto& entry : kCatalog) {
      if (std::strcmp(key, entry.key) == 0) finding = entry.finding;
    }
    f |= finding;
  }
  return f;
}

// Where the PDF comes from: a file, or bytes held in memory.
struct PdfSource {
  // A non-null path selects the file; otherwise the bytes are used, and they must stay valid until
  // the document is dropped.
  const char* path;
  const unsigned char* data;
  size_t len;
};

// The document-information keys beyond Producer and CreationDate, space-
// separated in `info_keys` (cut at the buffer's end), and the findings of the
// catalog and of every object. Called only inside fz_try.
unsigned structure_findings(fz_context* ctx, pdf_document* doc, char* info_keys, size_t info_len) {
  pdf_obj* trailer = pdf_trailer(ctx, doc);
  unsigned f = catalog_findings(ctx, pdf_dict_get(ctx, trailer, PDF_NAME(Root)));
  pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
  const int info_count = pdf_dict_len(ctx, info);
  for (int i = 0; i < info_count; ++i) {
    pdf_obj* key = pdf_dict_get_key(ctx, info, i);
    // MuPDF represents its predefined names as constants, so comparing pointers is enough.
    if (key == PDF_NAME(Producer) || key == PDF_NAME(CreationDate)) continue;
    // The buffer must arrive holding an empty string, since its current length is where the next
    // key goes. "Title" then "Author" gives "Title Author"; once the buffer is full, just the
    // terminator is rewritten.
    const size_t used = std::strlen(info_keys);
    std::snprintf(info_keys + used, info_len - used, "%s%s", used ? " " : "", pdf_to_name(ctx, key));
  }
  // Object 0 heads the free list, so the walk starts at 1.
  const int len = pdf_xref_len(ctx, doc);
  for (int num = 1; num < len; ++num) {
    pdf_obj* ref = pdf_new_indirect(ctx, doc, num, 0);
    pdf_obj* obj = pdf_resolve_indirect(ctx, ref);  // null for a free entry
    f |= object_findings(ctx, obj);                 // nothing for a free entry
    pdf_drop_obj(ctx, ref);
  }
  return f;
}

// The characters of each page's text layer, into `counts` (allocated here
// with MuPDF's allocator, one a page; the caller frees it). Returns the page
// count. Called only inside fz_try.
int count_characters(fz_context* ctx, pdf_document* doc, int64_t** counts) {
  // The array is published through `counts` before any page is read, so the caller can free it if
  // a page raises. At least one slot is requested, even for zero pages.
  const int pages = plausible_page_count(ctx, doc);
  *counts = static_cast<int64_t*>(fz_calloc(ctx, static_cast<size_t>(std::max(pages, 1)), sizeof(int64_t)));
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  fz_var(page);
  fz_var(text);
  fz_try(ctx) {
    for (int i = 0; i < pages; ++i) {
      page = fz_load_page(ctx, &doc->super, i);
      // Whitespace in the text layer is counted as stored, and no space is made up for a gap: "A"
      // and "B" drawn apart count as 2, not 3.
      fz_stext_options opts = {FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_INHIBIT_SPACES, 0};
      text = fz_new_stext_page_from_page(ctx, page, &opts);
      int64_t chars = 0;
      for (fz_stext_block* block = text->first_block; block; block = block->next) {
        // Only a text block may be read through u.t, which shares a union with the other block
        // kinds.
        if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
          for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) ++chars;
        }
      }
      (*counts)[i] = chars;
      fz_drop_stext_page(ctx, text);
      // Cleared after each drop, so an error on the next page does not make fz_always drop the
      // same object twice.
      text = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return pages;
}

// Opens `source` once and fills *findings and `info_keys` (see
// structure_findings) and, when `counts` is given, each page's characters
// (see count_characters; *pages receives the count). Returns 0, or -1 with
// the message in `err`; nothing is left allocated on failure.
int inspect_raw(fz_context* ctx, PdfSource source, unsigned* findings, char* info_keys, size_t info_len,
                int64_t** counts, int* pages, char* err, size_t n) {
  pdf_document* doc = nullptr;
  int rc = 0;
  fz_var(doc);
  fz_var(rc);
  fz_try(ctx) {
    doc = source.path ? open_pdf_checked(ctx, source.path) : open_pdf_memory_checked(ctx, source.data, source.len);
    *findings = structure_findings(ctx, doc, info_keys, info_len);
    // Without `counts` the pages are never laid out, which spares unreviewed_structure that work.
    if (counts) *pages = count_characters(ctx, doc, counts);
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    if (counts) {
      // `*counts` must be null on entry, because a failure before the allocation also reaches this
      // free.
      fz_free(ctx, *counts);
      *counts = nullptr;
    }
    rc = -1;
  }
  return rc;
}

// The phrases of `findings` and of the information keys, in report order.
std::vector<std::string> finding_phrases(unsigned findings, const std::string& keys) {
  std::vector<std::string> out;
  for (const auto& p : kPhrases) {
    if (findings & p.bit) out.emplace_back(p.phrase);
  }
  // For "Title Author" the first pass takes 0 to 5 and restarts at 6, the second takes 6 to 12 and
  // ends the loop at 13. An empty string adds nothing.
  for (size_t start = 0; start < keys.size();) {
    size_t end = keys.find(' ', start);
    if (end == std::string::npos) end = keys.size();
    out.push_back("document information: " + keys.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> unreviewed_structure(const fs::path& pdf) {
  unsigned findings = 0;
  char info_keys[512] = {0};
  char err[512] = {0};
  if (inspect_raw(mupdf_context(), {pdf.c_str(), nullptr, 0}, &findings, info_keys, sizeof info_keys, nullptr, nullptr,
                  err, sizeof err) != 0) {
    throw EngineError(err);
  }
  return finding_phrases(findings, info_keys);
}

namespace {

OutputContents inspect_contents(PdfSource source) {
  fz_context* ctx = mupdf_context();
  unsigned findings = 0;
  char info_keys[512] = {0};
  char err[512] = {0};
  int64_t* counts = nullptr;
  int pages = 0;
  if (inspect_raw(ctx, source, &findings, info_keys, sizeof info_keys, &counts, &pages, err, sizeof err) != 0) {
    throw EngineError(err);
  }
  OutputContents contents;
  contents.characters_per_page.assign(counts, counts + pages);
  // The array came from MuPDF's allocator, so it goes back through fz_free once the vector has its
  // own copy.
  fz_free(ctx, counts);
  contents.findings = finding_phrases(findings, info_keys);
  return contents;
}

}  // namespace

OutputContents inspect_output(const fs::path& pdf) { return inspect_contents({pdf.c_str(), nullptr, 0}); }

// The view needs no terminator, as its length is passed along. Its bytes are read in place, but
// the document is dropped before this returns.
OutputContents inspect_output_bytes(std::string_view pdf) {
  return inspect_contents({nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()});
}

std::string describe_findings(const std::vector<std::string>& findings) {
  std::string joined;
  // The separator goes in only once something has been written, so an empty list gives "".
  for (const std::string& f : findings) joined += (joined.empty() ? "" : ", ") + f;
  return joined;
}

}  // namespace velloran::engine

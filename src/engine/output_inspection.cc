#include "engine/output_inspection.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>
#include <cstring>

#include "engine/fz_handle.h"
#include "engine/mupdf_context.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace fs = std::filesystem;

namespace {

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

bool has(fz_context* ctx, pdf_obj* dict, const char* key) { return pdf_dict_gets(ctx, dict, key) != nullptr; }

bool name_is(fz_context* ctx, pdf_obj* name, const char* text) {
  return pdf_is_name(ctx, name) && std::strcmp(pdf_to_name(ctx, name), text) == 0;
}

// The findings of one object and of the direct objects inside it (indirect
// ones are inspected on their own by the caller's walk over every object).
unsigned object_findings(fz_context* ctx, pdf_obj* obj, int depth = 0) {
  unsigned f = 0;
  if (depth > 32) return f;
  if (pdf_is_array(ctx, obj)) {
    const int len = pdf_array_len(ctx, obj);
    for (int i = 0; i < len; ++i) {
      pdf_obj* item = pdf_array_get(ctx, obj, i);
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
  if (name_is(ctx, type, "EmbeddedFile") || name_is(ctx, type, "Filespec") || has(ctx, obj, "EF")) {
    f |= kEmbeddedFiles;
  }
  if (has(ctx, obj, "JS") || name_is(ctx, s, "JavaScript")) f |= kJavaScript;
  if (has(ctx, obj, "AA") || has(ctx, obj, "OpenAction") || has(ctx, obj, "A") || name_is(ctx, type, "Action") ||
      (pdf_is_name(ctx, s) && is_action_type(pdf_to_name(ctx, s)))) {
    f |= kActions;
  }
  if (has(ctx, obj, "Metadata") || name_is(ctx, type, "Metadata")) f |= kXmp;
  if (name_is(ctx, type, "Outlines")) f |= kOutlines;
  if (pdf_array_len(ctx, pdf_dict_gets(ctx, obj, "Annots")) > 0 || name_is(ctx, type, "Annot")) f |= kAnnotations;
  if (has(ctx, obj, "FT")) f |= kForms;
  if (name_is(ctx, type, "StructTreeRoot") || name_is(ctx, type, "StructElem")) f |= kStructure;
  if (has(ctx, obj, "OC") || name_is(ctx, type, "OCG") || name_is(ctx, type, "OCMD")) f |= kOptionalContent;
  return f;
}

unsigned catalog_findings(fz_context* ctx, pdf_obj* root) {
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

// Fills *findings and, in `info_keys`, the document-information keys beyond
// Producer and CreationDate (space-separated, cut at the buffer's end).
int inspect_raw(fz_context* ctx, const char* path, unsigned* findings, char* info_keys, size_t info_len, char* err,
                size_t n) {
  pdf_document* doc = nullptr;
  int rc = 0;
  fz_var(doc);
  fz_var(rc);
  fz_try(ctx) {
    doc = open_pdf_checked(ctx, path);
    pdf_obj* trailer = pdf_trailer(ctx, doc);
    unsigned f = catalog_findings(ctx, pdf_dict_get(ctx, trailer, PDF_NAME(Root)));
    pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
    const int info_count = pdf_dict_len(ctx, info);
    for (int i = 0; i < info_count; ++i) {
      pdf_obj* key = pdf_dict_get_key(ctx, info, i);
      if (key == PDF_NAME(Producer) || key == PDF_NAME(CreationDate)) continue;
      const size_t used = std::strlen(info_keys);
      std::snprintf(info_keys + used, info_len - used, "%s%s", used ? " " : "", pdf_to_name(ctx, key));
    }
    const int len = pdf_xref_len(ctx, doc);
    for (int num = 1; num < len; ++num) {
      pdf_obj* ref = pdf_new_indirect(ctx, doc, num, 0);
      pdf_obj* obj = pdf_resolve_indirect(ctx, ref);  // null for a free entry
      f |= object_findings(ctx, obj);                 // nothing for a free entry
      pdf_drop_obj(ctx, ref);
    }
    *findings = f;
  }
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) {
    std::snprintf(err, n, "%s", fz_caught_message(ctx));
    rc = -1;
  }
  return rc;
}

}  // namespace

std::vector<std::string> unreviewed_structure(const fs::path& pdf) {
  unsigned findings = 0;
  char info_keys[512] = {0};
  char err[512] = {0};
  if (inspect_raw(mupdf_context(), pdf.c_str(), &findings, info_keys, sizeof info_keys, err, sizeof err) != 0) {
    throw EngineError(err);
  }
  std::vector<std::string> out;
  for (const auto& p : kPhrases) {
    if (findings & p.bit) out.emplace_back(p.phrase);
  }
  std::string keys(info_keys);
  for (size_t start = 0; start < keys.size();) {
    size_t end = keys.find(' ', start);
    if (end == std::string::npos) end = keys.size();
    out.push_back("document information: " + keys.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string describe_findings(const std::vector<std::string>& findings) {
  std::string joined;
  for (const std::string& f : findings) joined += (joined.empty() ? "" : ", ") + f;
  return joined;
}

}  // namespace velloran::engine

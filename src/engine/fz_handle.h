// Ownership of MuPDF objects held by C++ code, and the one way a PDF is
// opened. Private to the engine: nothing outside src/engine sees MuPDF.
//
// An FzHandle lives in a C++ caller, never inside a function that runs
// fz_try (MuPDF's longjmp would skip its destructor); the thin fz_try
// function fills it through out(), and the handle drops the object on every
// exit of the caller, exceptions included.
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace velloran::engine {

template <class T, void (*Drop)(fz_context*, T*)>
class FzHandle {
 public:
  explicit FzHandle(fz_context* ctx, T* object = nullptr) : ctx_(ctx), object_(object) {}
  ~FzHandle() { reset(); }
  FzHandle(const FzHandle&) = delete;
  FzHandle& operator=(const FzHandle&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For a thin function's out-parameter: whatever was held is dropped first.
  T** out() {
    reset();
    return &object_;
  }
  void reset(T* object = nullptr) {
    if (object_) Drop(ctx_, object_);
    object_ = object;
  }

 private:
  fz_context* ctx_;
  T* object_;
};

using PdfDocumentHandle = FzHandle<pdf_document, pdf_drop_document>;
using PageHandle = FzHandle<fz_page, fz_drop_page>;
using StextPageHandle = FzHandle<fz_stext_page, fz_drop_stext_page>;
using PixmapHandle = FzHandle<fz_pixmap, fz_drop_pixmap>;
using GraftMapHandle = FzHandle<pdf_graft_map, pdf_drop_graft_map>;

// Opens the PDF at `path`, refusing one that needs a password (we never
// hold one). Called only inside fz_try: failures are raised with fz_throw.
pdf_document* open_pdf_checked(fz_context* ctx, const char* path);

// The same for a PDF held in memory: `data` must outlive the document,
// which reads it in place rather than copying it.
pdf_document* open_pdf_memory_checked(fz_context* ctx, const unsigned char* data, size_t len);

// The same for reading only, through the calling thread's open document:
// the thread keeps the last file it read open, and a read of the same file,
// unchanged on disk (device, inode, size and modification time alike),
// takes a new reference to it instead of parsing the file again — what
// made every page of a long document cost a whole open per detector. The
// caller drops its reference as usual and never changes the document (a
// writer opens its own). Called only inside fz_try, with `ctx` the calling
// thread's context.
pdf_document* open_pdf_shared(fz_context* ctx, const char* path);

// The document's page count, used by every loop over its pages in place of
// the count the file claims: a count beyond the file's objects cannot be
// true, and the page tree's reachable pages are counted instead (a tree that
// loops raises). Called only inside fz_try.
int plausible_page_count(fz_context* ctx, pdf_document* doc);

}  // namespace velloran::engine

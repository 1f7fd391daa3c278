#include "engine/mupdf_context.h"

#include <malloc.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstring>
#include <mutex>

#include "common/file_stamp.h"
#include "engine/fz_handle.h"
#include "engine_types/errors.h"

namespace velloran::engine {

namespace {

std::mutex g_mupdf_locks[FZ_LOCK_MAX];

void lock_cb(void*, int lock) { g_mupdf_locks[lock].lock(); }
void unlock_cb(void*, int lock) { g_mupdf_locks[lock].unlock(); }

}  // namespace

// A page render allocates and frees buffers of tens of megabytes. Left to
// the defaults, each becomes a fresh mapping whose every page faults in
// again on the next render (over 100 ms for an A4 page at 300 dpi); kept on
// the heap and reused, the same render takes about a tenth of that. The heap
// keeps up to 256 MiB of freed memory for it.
//
// Renders run on worker threads, and a thread's own allocator arena gives
// such buffers back to the system on every free whatever the thresholds say
// (a burn of a ten-page document took three times as long on a worker as on
// the main thread), so every thread shares the one main heap.
void tune_heap_for_renders() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

namespace {

fz_context* base_context() {
  static fz_context* base = [] {
    static fz_locks_context locks{nullptr, lock_cb, unlock_cb};
    // The store caches decoded fonts and images across documents: 256 MiB.
    fz_context* ctx = fz_new_context(nullptr, &locks, 256u << 20);
    if (ctx) {
      fz_register_document_handlers(ctx);
      // MuPDF writes its warnings to standard error by default; ours are logged by callers.
      fz_set_warning_callback(
          ctx, [](void*, const char*) {}, nullptr);
      fz_set_error_callback(
          ctx, [](void*, const char*) {}, nullptr);
    }
    return ctx;
  }();
  return base;
}

// The thread's last document read, and what the file was when it was
// opened. Plain C data: it is read and set inside MuPDF's error frames.
struct SharedDocument {
  char path[4096] = {0};
  FileStamp stamp;
  pdf_document* doc = nullptr;
};

// The clone lives as long as its thread; its open document goes first.
struct ThreadContext {
  fz_context* ctx = nullptr;
  SharedDocument shared;
  ~ThreadContext() {
    if (ctx && shared.doc) pdf_drop_document(ctx, shared.doc);
    if (ctx) fz_drop_context(ctx);
  }
};

thread_local ThreadContext t_context;

}  // namespace

fz_context* mupdf_context() {
  if (!t_context.ctx) {
    fz_context* base = base_context();
    if (!base) throw EngineError("the PDF engine could not be started");
    t_context.ctx = fz_clone_context(base);
    if (!t_context.ctx) throw EngineError("the PDF engine could not be started for this thread");
  }
  return t_context.ctx;
}

namespace {

// `doc`, refused (dropped, and raised) when it needs a password: we never hold one.
pdf_document* refuse_protected(fz_context* ctx, pdf_document* doc) {
  if (pdf_needs_password(ctx, doc)) {
    pdf_drop_document(ctx, doc);
    fz_throw(ctx, FZ_ERROR_GENERIC, "the document is protected with a password");
  }
  return doc;
}

}  // namespace

pdf_document* open_pdf_checked(fz_context* ctx, const char* path) {
  return refuse_protected(ctx, pdf_open_document(ctx, path));
}

pdf_document* open_pdf_memory_checked(fz_context* ctx, const unsigned char* data, size_t len) {
  fz_stream* stream = fz_open_memory(ctx, data, len);
  pdf_document* doc = nullptr;
  fz_try(ctx) { doc = pdf_open_document_with_stream(ctx, stream); }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }  // the document keeps its own reference
  fz_catch(ctx) { fz_rethrow(ctx); }
  return refuse_protected(ctx, doc);
}

pdf_document* open_pdf_shared(fz_context* ctx, const char* path) {
  SharedDocument& s = t_context.shared;
  const std::optional<FileStamp> stamp = file_stamp(path);
  const bool known = ctx == t_context.ctx && stamp && std::strlen(path) < sizeof s.path;
  if (known && s.doc && std::strcmp(s.path, path) == 0 && s.stamp == *stamp) return pdf_keep_document(ctx, s.doc);
  pdf_document* doc = open_pdf_checked(ctx, path);
  if (known) {
    if (s.doc) pdf_drop_document(ctx, s.doc);
    s.doc = pdf_keep_document(ctx, doc);
    std::strcpy(s.path, path);
    s.stamp = *stamp;
  }
  return doc;
}

}  // namespace velloran::engine

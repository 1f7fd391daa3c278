// The MuPDF contexts of the process: one base context whose store is shared
// under MuPDF's own lock callbacks, and one clone of it per thread, made on
// first use and dropped when the thread ends. Every MuPDF call runs on the
// calling thread's clone.
//
// MuPDF reports errors with setjmp/longjmp: each fz_try block lives in a
// thin function that holds no C++ object with a destructor, and turns the
// error into a message that its C++ caller throws.
#pragma once

struct fz_context;

namespace velloran::engine {

// Tunes the process heap for page renders (large buffers reused, one heap
// for every thread). REQUIRES: called first thing in main, before any other
// thread starts or allocates; programs that render call it once.
void tune_heap_for_renders();

// The calling thread's MuPDF context. Throws EngineError if MuPDF cannot
// make one (out of memory).
fz_context* mupdf_context();

}  // namespace velloran::engine

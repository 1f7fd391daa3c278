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

// The calling thread's MuPDF context. Throws EngineError if MuPDF cannot
// make one (out of memory).
fz_context* mupdf_context();

}  // namespace velloran::engine

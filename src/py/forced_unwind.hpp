// The forced unwind by which glibc ends a thread (pthread_exit): the
// interpreter ends a thread that wants the lock during finalization that way.
// It may be caught only to be rethrown.
#pragma once

#if defined(__GLIBC__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KELTRA_HAS_FORCED_UNWIND 1
#endif

namespace keltra::py {

#ifdef KELTRA_HAS_FORCED_UNWIND
using ForcedUnwind = abi::__forced_unwind;
#else
// Elsewhere a thread ends without unwinding: this is never thrown.
struct ForcedUnwind {};
#endif

}  // namespace keltra::py

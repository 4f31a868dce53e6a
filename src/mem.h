// Allocation helpers. A failed allocation is reported and turned into a
// failed internal check by the caller (see log.h).
#pragma once

#include <cstddef>

void* xmalloc(size_t size);
void* xrealloc(void* p, size_t size);
// realloc without zeroing the added room, for byte buffers whose room is
// always written before it is read (clearing a 64 KB step for every
// request's first read was a tenth of the proxy's time). Null on failure,
// which is logged with `where`; `p` stays valid then.
void* grow_unzeroed(void* p, size_t size, const char* where);
char* xstrdup(const char* s);
char* xstrndup(const char* s, size_t n);
// A terminated heap copy of exactly `n` bytes (which may hold zero bytes); a
// failed allocation is a failed internal check.
char* xmemdup(const char* s, size_t n);

// Installed as the handler for failed operator new; logs and aborts.
[[noreturn]] void out_of_memory();

// Allocation helpers. A failed allocation is reported and turned into a
// failed internal check by the caller (see log.h).
#pragma once

#include <cstddef>

void* xmalloc(size_t size);
void* xrealloc(void* p, size_t size);
char* xstrdup(const char* s);
char* xstrndup(const char* s, size_t n);
// A terminated heap copy of exactly `n` bytes (which may hold zero bytes); a
// failed allocation is a failed internal check.
char* xmemdup(const char* s, size_t n);

// Installed as the handler for failed operator new; logs and aborts.
[[noreturn]] void out_of_memory();

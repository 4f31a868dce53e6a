// Uncompress on hostile gzip and deflate bodies, with a small output bound.
// The first byte chooses the coding (bit 0) and the bound; the rest is the
// body. A failure must leave the body untouched, a success must respect the
// bound and survive a round trip through Compress.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int gzip = data[0] & 1;
    // Bounds from 0 to 1 MiB, so that bombs reach them quickly.
    const uint64_t limit = static_cast<uint64_t>(data[0] >> 1) * 8257;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    Filebuf b;
    if (!b.Add(body, n)) abort();
    if (!b.Uncompress(gzip, limit)) {
        if (b.length != n || (n > 0 && memcmp(b.data, body, n) != 0)) abort();
        return 0;
    }
    if (b.length > limit) abort();
    Filebuf* plain = b.Dup();
    if (!b.Compress(gzip) || !b.Uncompress(gzip, limit)) abort();
    if (b.length != plain->length || (b.length > 0 && memcmp(b.data, plain->data, b.length) != 0))
        abort();
    delete plain;
    return 0;
}

// Cache journal lines and stored objects as they come back from disk: a
// journal line is accepted only with its key and numbers intact and formats
// back to the same record; the header block at the start of a stored object
// parses, its freshness is evaluated, and the block as stored and as
// updated by a 304 stays one header block, without reading past the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache.h"
#include "header.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    JOURNAL_RECORD r;
    if (journal_parse_line(text, r)) {
        check(r.fields >= 5 && !r.key.empty());
        check(r.key.find('\t') == std::string::npos);
        check(r.checksum == "0" || r.checksum.size() == 32);
        if (r.fields >= 10) {
            // A complete record formats back to a record with the same values.
            CACHEMAP o;
            o.flags = r.flags;
            o.key = r.key;
            o.size = r.size;
            o.store_time = r.store_time;
            o.access_time = r.access_time;
            o.min_age = r.min_age;
            o.max_age = r.max_age;
            o.validate_age = r.validate_age;
            o.lm_factor = r.lm_factor;
            o.checksum = r.checksum;
            JOURNAL_RECORD again;
            check(journal_parse_line(journal_format(&o), again));
            check(again.key == r.key && again.size == r.size && again.flags == r.flags &&
                  again.store_time == r.store_time && again.checksum == r.checksum);
        }
    }

    // The stored object: a header block, then the body.
    const size_t n = header_length(text.data(), text.size());
    if (n > 0 && n <= text.size()) {
        std::string block(text.substr(0, n));
        HEADER* h = http_header_parse_response(block.c_str());
        if (h != nullptr) {
            CACHEMAP o;
            o.header = h;
            o.store_time = 1700000000;
            o.max_age = 604800;
            o.validate_age = 3600;
            o.lm_factor = 10;
            cache_check_header(&o, 1700000100);
            (void)CacheSection::cacheable(h);
            (void)http_date_parse(h->expires);
            (void)cache_current_age(&o, 1700000100);
            // What is stored, and a 304 merged into it, stay one header
            // block that ends where it says.
            const std::string stored = cache_stored_header(block);
            check(stored.size() >= 4 && stored.compare(stored.size() - 4, 4, "\r\n\r\n") == 0);
            const std::string merged = cache_header_merge(stored, h);
            check(header_length(merged.data(), merged.size()) == merged.size());
            o.header = nullptr;
            http_header_free(h);
        }
    }
    return 0;
}

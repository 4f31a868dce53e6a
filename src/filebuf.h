// Filebuf: the growable byte buffer that carries every body, page, template
// and serialised header. It holds any bytes (its length, not a terminator,
// delimits the data), formats text into itself, reads and writes files, and
// codes its whole content with gzip or deflate.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct STACK_T;

// Lengths are handled as 32-bit signed sizes, so one buffer holds at most
// this many bytes; anything that would grow it further is refused.
inline constexpr uint64_t FILEBUF_MAX_LENGTH = 2147483647;
// Allocation granule: capacities are multiples of it (except after Shorten).
inline constexpr uint64_t FILEBUF_STEP = 65536;
// Default bound on the output of Uncompress, so that a small hostile body
// (a "zip bomb") cannot make a connection thread allocate without limit.
// Bodies are decoded in memory for filtering; 64 MiB is far above any page
// worth filtering.
inline constexpr uint64_t FILEBUF_INFLATE_LIMIT = 64 * 1024 * 1024;

class Filebuf {
  public:
    uint64_t length = 0;    // bytes in use
    uint64_t capacity = 0;  // bytes allocated
    char* data = nullptr;   // null while nothing is allocated
    // MIME type of a page or template held in the buffer; empty when unknown.
    std::string type;

    Filebuf();
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    // Appends n bytes (which may lie inside this buffer). Returns 1, or 0
    // when the result would exceed FILEBUF_MAX_LENGTH (nothing is added).
    int Add(const char* bytes, size_t n);
    // Formats into a 16384-byte work area and appends the text: a text
    // longer than 16383 characters is cut there. Returns as Add.
    int Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Replaces the bytes [from, to) with the characters of `text` (without
    // its terminator), moving the tail. A range outside the data is a failed
    // internal check. Returns 1, or 0 when the result would be too long.
    int Replace(int from, int to, const char* text);
    // Removes the first n bytes; n outside 0..length is a failed internal
    // check.
    void Trim(int n);
    // Reduces the capacity to exactly the length (nothing for an empty
    // buffer).
    void Shorten();
    // Sets the length to n. The data is reallocated when there is none, or
    // the capacity is below n, or above n + 65536; the new capacity is n
    // rounded up to a multiple of 65536. Returns 1, or 0 for a negative n.
    int Resize(int n);
    // A new buffer (the caller deletes it) with a copy of the data.
    Filebuf* Dup();
    // Frees this buffer's data and takes over other's data, length and
    // capacity, leaving other empty; a null other just empties this one.
    void Swap(Filebuf* other);
    // Writes the whole data to the descriptor, resuming after partial writes
    // and interruptions. Returns the bytes written (the length), or -1.
    ssize_t Save(int descriptor);
    // Appends the whole content of a file. Returns the bytes read, or -1
    // when the file cannot be opened or read or is too large; on failure the
    // buffer keeps its former content.
    int64_t Read(const char* path);
    // The data split at newlines into a list of lines without the newline,
    // first line first (the returned node is the head; free it with
    // stack_free). A final newline adds no empty line; an empty buffer gives
    // null.
    STACK_T* to_stack();
    // Replaces the data with its gzip (gzip 1, RFC 1952) or raw deflate
    // (gzip 0, RFC 1951) coding. Returns 1, or 0 on failure with the data
    // unchanged.
    int Compress(int gzip);
    // Replaces gzip data (gzip 1: one or more members) or deflate data
    // (gzip 0: zlib-wrapped or raw) with its decoding. Fails, with the data
    // unchanged, on corrupt or truncated input and when the result would
    // exceed `limit` bytes. Returns 1 or 0.
    int Uncompress(int gzip, uint64_t limit = FILEBUF_INFLATE_LIMIT);

  private:
    // Makes room for `needed` bytes, growing geometrically so that appending
    // a large body costs a logarithmic number of reallocations. False when
    // `needed` exceeds FILEBUF_MAX_LENGTH.
    bool reserve(uint64_t needed);
    // Inflates n bytes of input into `out` (appending), producing at most
    // `limit` bytes; with `members`, gzip members that follow the first are
    // decoded too (RFC 1952 section 2.2). Returns 0 when the stream ended, a
    // zlib error code, or 1000 when the output would pass the bound.
    static int inflate_into(const unsigned char* in, uint64_t n, int window_bits, bool members,
                            uint64_t limit, Filebuf& out);
};

// Logs a compression library error code.
void zlib_error(int code);

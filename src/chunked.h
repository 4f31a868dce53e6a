// The chunked transfer coding (RFC 9112 section 7.1), decoded incrementally
// from a buffer. The decoder never reads a socket: the caller feeds it what
// arrived and asks what it needs next, so the same code checks request
// bodies from clients and response bodies from servers.
//
// The grammar is taken strictly: a chunk-size is 1*HEXDIG and nothing else
// (no sign, "0x" or white space) and must fit 63 bits; the size line with
// its extensions is bounded, and so is the trailer section; the CRLF after
// each chunk's data is required. Any violation puts the decoder in its error
// state at the first byte that shows it, so a broken chunk never waits for
// more bytes to "complete" it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The longest chunk-size line, extensions and CRLF included.
inline constexpr size_t CHUNK_LINE_MAX = 1024;
// The longest trailer section, its field lines and their line ends together.
inline constexpr size_t CHUNK_TRAILER_MAX = 16384;

class ChunkDecoder {
  public:
    enum class State {
        Size,       // reading the hexadecimal chunk-size
        Extension,  // after the size: extensions up to the line's CR
        SizeLf,     // the LF of the size line
        Data,       // chunk data; data_left() bytes remain
        DataCr,     // the CR after a chunk's data
        DataLf,     // its LF
        Trailer,    // inside a trailer field line, or at the start of one
        TrailerLf,  // the LF that ends a trailer line
        Done,       // the last chunk and its trailer section are complete
        Error,
    };

    // Consumes framing bytes from `data` and stops where a chunk's data
    // begins (state Data), at the end of the body (Done), at an error, or
    // when `n` bytes are used. Returns the number of bytes consumed; in
    // state Data it consumes nothing.
    size_t framing(const char* data, size_t n);
    // Takes `n` bytes of the current chunk's data (at most data_left()).
    void data_taken(uint64_t n);
    // Decodes as much of `data` as it can, appending chunk data to `out`.
    // Returns the number of bytes consumed; bytes after the end of the body
    // are left unconsumed.
    size_t decode(const char* data, size_t n, std::string& out);

    State state() const { return state_; }
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Error; }
    // The chunk whose data comes next, while in state Data.
    uint64_t data_left() const { return left_; }
    // The size of the chunk being read or last read.
    uint64_t chunk_size() const { return size_; }
    // Why the decoder failed; empty otherwise.
    const char* error() const { return error_; }

  private:
    bool fail(const char* why);
    bool step(char c);

    State state_ = State::Size;
    uint64_t size_ = 0;
    uint64_t left_ = 0;
    size_t line_ = 0;     // bytes of the current size or trailer line
    size_t trailer_ = 0;  // bytes of the trailer section so far
    bool digits_ = false;
    const char* error_ = "";
};

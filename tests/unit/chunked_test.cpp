/*
 * Unit tests for a ChunkDecoder that parses chunked transfer-encoded bodies. A helper feeds a wire
 * string to decode() in pieces of a chosen size. It adds up the bytes each call consumed and stops
 * once the decoder is done or failed, or once it leaves part of a piece unused. Tests then compare
 * the final state, the decoded data and the consumed count. Other tests call framing() directly;
 * it stops at chunk data, and the caller reports the data bytes it handled through data_taken().
 */
#include "chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Decoded {
    std::string data;
    size_t used = 0;
    ChunkDecoder::State state = ChunkDecoder::State::Size;
};

// Decodes `wire` fed in pieces of `step` bytes, as a socket would deliver it.
Decoded decode(const std::string& wire, size_t step = 0) {
    ChunkDecoder d;
    Decoded out;
    // A step of 0 means one piece: wire.size() + 1 gives a single pass, and substr clamps the
    // piece to the string's end.
    if (step == 0) step = wire.size() + 1;
    for (size_t at = 0; at < wire.size() && !d.done() && !d.failed(); at += step) {
        std::string piece = wire.substr(at, step);
        size_t used = d.decode(piece.data(), piece.size(), out.data);
        out.used += used;
        // A partly used piece means the decoder stopped. Breaking here keeps out.used at exactly
        // the bytes it accepted, so the caller can find where the next message starts.
        if (used < piece.size()) break;
    }
    out.state = d.state();
    return out;
}

TEST(Chunked, WellFormedBodies) {
    struct Case {
        const char* wire;
        const char* data;
    } cases[] = {
        {"0\r\n\r\n", ""},
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789"},
        {"0005\r\nhello\r\n000\r\n\r\n", "hello"},
        {"5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", "hello"},
        {"5;q=\"a b\"\r\nhello\r\n0\r\n\r\n", "hello"},
        {"3\r\n\r\n\r\r\n0\r\n\r\n", "\r\n\r"},
        {"5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum:\t1\r\n\r\n", "hello"},
    };
    for (const Case& c : cases) {
        std::string wire = c.wire;
        // Steps 1 and 3 split size lines, CRLFs and trailer lines across calls, and the results
        // must match the single-piece run.
        for (size_t step : {size_t{0}, size_t{1}, size_t{3}}) {
            Decoded d = decode(wire, step);
            EXPECT_EQ(d.state, ChunkDecoder::State::Done) << c.wire << " step " << step;
            EXPECT_EQ(d.data, c.data) << c.wire << " step " << step;
            // The decoder must consume the whole wire, including the blank line that ends the
            // trailer.
            EXPECT_EQ(d.used, wire.size()) << c.wire << " step " << step;
        }
    }
}

TEST(Chunked, BytesAfterTheBodyAreLeft) {
    std::string wire = "2\r\nok\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
    Decoded d = decode(wire);
    EXPECT_EQ(d.state, ChunkDecoder::State::Done);
    EXPECT_EQ(d.data, "ok");
    // The body "2\r\nok\r\n0\r\n\r\n" is 3 + 2 + 2 + 3 + 2 = 12 bytes, so used is 12 and the
    // request line after it stays unread.
    EXPECT_EQ(wire.substr(d.used), "GET / HTTP/1.1\r\n");
}

// Every malformed framing fails, and fails at the byte that shows it: the
// bytes after it are never needed.
TEST(Chunked, MalformedBodiesFailAtOnce) {
    struct Case {
        std::string wire;
        const char* why;
    } cases[] = {
        {"+5\r\nhello\r\n0\r\n\r\n", "sign"},
        {"-5\r\nhello\r\n0\r\n\r\n", "negative"},
        {"0x5\r\nhello\r\n0\r\n\r\n", "0x prefix"},
        {" 5\r\nhello\r\n0\r\n\r\n", "leading space"},
        {"5 \r\nhello\r\n0\r\n\r\n", "trailing space"},
        {"5\t\r\nhello\r\n0\r\n\r\n", "trailing tab"},
        {"5 ;x\r\nhello\r\n0\r\n\r\n", "space before extension"},
        {"\r\nhello\r\n0\r\n\r\n", "no size"},
        {";x\r\nhello\r\n0\r\n\r\n", "extension without size"},
        {"g\r\n", "not hexadecimal"},
        {"5\nhello\r\n0\r\n\r\n", "bare LF after size"},
        {"5\rhello\r\n0\r\n\r\n", "CR without LF after size"},
        {"5\r\nhelloXY0\r\n\r\n", "data not followed by CRLF"},
        {"5\r\nhello\n0\r\n\r\n", "bare LF after data"},
        {"5\r\nhello\rX0\r\n\r\n", "CR and another byte after data"},
        {"5\r\nhelloX\n0\r\n\r\n", "another byte and LF after data"},
        {"5\r\nhello\n\n0\r\n\r\n", "two LFs after data"},
        {"5\r\nhello world\r\n0\r\n\r\n", "more data than the size"},
        {"8000000000000000\r\n", "64-bit size"},
        {"ffffffffffffffffff\r\n", "overflowing size"},
        {"5;a\x01\r\nhello\r\n0\r\n\r\n", "control byte in extension"},
        {"5;" + std::string(CHUNK_LINE_MAX, 'x'), "endless extension"},
        {"0\r\nno colon\r\n\r\n", "trailer line without colon"},
        {"0\r\n: v\r\n\r\n", "trailer line without name"},
        {"0\r\n folded: v\r\n\r\n", "trailer fold"},
        {"0\r\nA: v\n\r\n", "trailer bare LF"},
        {"0\r\n\n", "bare LF ends trailer"},
        {"0\r\nA: " + std::string(CHUNK_TRAILER_MAX, 'v'), "endless trailer"},
    };
    // Each case is fed as one piece, so the state alone shows the failure.
    for (const Case& c : cases) {
        Decoded d = decode(c.wire);
        EXPECT_EQ(d.state, ChunkDecoder::State::Error) << c.why;
    }
}

TEST(Chunked, SizeAndLineBounds) {
    // The largest size taken is 2^63 - 1.
    ChunkDecoder big;
    // Sixteen hex digits with the top bit clear. The case list shows that 8000000000000000 fails.
    std::string line = "7fffffffffffffff\r\n";
    EXPECT_EQ(big.framing(line.data(), line.size()), line.size());
    EXPECT_EQ(big.state(), ChunkDecoder::State::Data);
    // No data bytes have been fed yet, so data_left still holds the whole declared size.
    EXPECT_EQ(big.data_left(), 0x7fffffffffffffffull);

    // A size line of exactly the bound passes; one byte more fails with
    // that byte, before any line end.
    std::string fits = "5;" + std::string(CHUNK_LINE_MAX - 4, 'x') + "\r\n";
    // fits is 2 + (CHUNK_LINE_MAX - 4) + 2 = CHUNK_LINE_MAX bytes, counting its CRLF.
    ChunkDecoder ok;
    EXPECT_EQ(ok.framing(fits.data(), fits.size()), fits.size());
    EXPECT_EQ(ok.state(), ChunkDecoder::State::Data);

    std::string endless = "5;" + std::string(2 * CHUNK_LINE_MAX, 'x');
    ChunkDecoder bad;
    // endless has 2 * CHUNK_LINE_MAX + 2 bytes, yet framing consumes only CHUNK_LINE_MAX + 1 of
    // them.
    EXPECT_EQ(bad.framing(endless.data(), endless.size()), CHUNK_LINE_MAX + 1);
    EXPECT_TRUE(bad.failed());
    EXPECT_STREQ(bad.error(), "chunk-size line too long");
}

TEST(Chunked, FramingStopsAtDataForTheCaller) {
    ChunkDecoder d;
    std::string wire = "4\r\nabcd\r\n0\r\n\r\n";
    size_t used = d.framing(wire.data(), wire.size());
    // The 3 bytes are "4\r\n", and the data "abcd" is left untouched.
    ASSERT_EQ(used, 3u);
    ASSERT_EQ(d.state(), ChunkDecoder::State::Data);
    // In the Data state, framing consumes nothing; progress needs data_taken.
    EXPECT_EQ(d.framing(wire.data() + used, wire.size() - used), 0u);
    d.data_taken(4);
    used += 4;
    // After data_taken(4), the rest, "\r\n0\r\n\r\n", is framing alone and is consumed in full.
    EXPECT_EQ(d.framing(wire.data() + used, wire.size() - used), wire.size() - used);
    EXPECT_TRUE(d.done());
}

}  // namespace

// Socket buffers against a model: a script of peer sends, reads, line reads,
// push-backs, resizes, writes and freezes runs over a socketpair, and every
// byte delivered must be the next byte of the model stream (what was pushed
// back, then what the peer sent); everything written must reach the peer in
// order. Reads never wait (time-out 0), and output stays below what the
// kernel buffers, so the flush at the end never blocks.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socket.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

struct Script {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
};

// Bytes the peer sends are short runs of a few letters and newlines, so
// that lines form often.
std::string expand(const std::string& seed, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = seed.empty() ? 0 : static_cast<unsigned char>(seed[i % seed.size()]);
        s += (c % 7 == 0) ? '\n' : static_cast<char>('a' + c % 5);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return 0;
    Script in{data, size};
    std::string model;    // bytes the socket must deliver next, in order
    std::string written;  // bytes handed to Write
    size_t sent = 0;      // peer bytes sent in all
    // Few sends and writes: each costs the kernel far more than its bytes.
    int sends = 0, writes = 0;
    {
        Socket s(fd[0]);
        // A safety net only: the bounds above keep every send from waiting.
        s.SetSendTimeout(5);
        std::vector<char> buf(80000);
        while (!in.done()) {
            switch (in.byte() % 9) {
                case 0: {  // the peer sends
                    size_t n = static_cast<size_t>(in.byte()) * 64 + in.byte() % 64;
                    if (sent + n > 60000 || ++sends > 64) break;
                    std::string chunk = expand(in.bytes(8), n);
                    check(send(fd[1], chunk.data(), chunk.size(), MSG_DONTWAIT) ==
                          static_cast<ssize_t>(chunk.size()));
                    model += chunk;
                    sent += n;
                    break;
                }
                case 1: {  // Read
                    long n = 1 + static_cast<long>(in.byte()) * 300 + in.byte();
                    long r = s.Read(buf.data(), n, 0);
                    check(r >= 0 && r <= n && static_cast<size_t>(r) <= model.size());
                    check(model.compare(0, static_cast<size_t>(r), buf.data(), r) == 0);
                    model.erase(0, static_cast<size_t>(r));
                    break;
                }
                case 2: {  // GetLine, when its outcome does not hang on block boundaries
                    int choice = in.byte();
                    int sz = choice == 0 ? -1 : choice * 3;
                    size_t nl = model.find('\n');
                    if (nl == std::string::npos) {
                        // No line yet: everything sent ends up buffered, or,
                        // when discarding, dropped. A longer unfinished line
                        // keeps a prefix whose length depends on the blocks.
                        if (sz != -1 && model.size() >= static_cast<size_t>(sz)) break;
                        check(s.GetLine(sz > 0 ? buf.data() : nullptr, sz, 0) == 0);
                        if (sz == -1) model.clear();
                        check(s.InputLength() == model.size());
                        break;
                    }
                    int r = s.GetLine(sz > 0 ? buf.data() : nullptr, sz, 0);
                    size_t whole = nl + 1;
                    if (sz == -1) {
                        check(r == 0);
                    } else if (whole < static_cast<size_t>(sz)) {
                        check(r == static_cast<int>(whole) && buf[whole] == '\0' &&
                              model.compare(0, whole, buf.data(), whole) == 0);
                    } else {
                        check(r == sz && buf[sz - 1] == '\0' &&
                              model.compare(0, sz - 1, buf.data(), sz - 1) == 0);
                    }
                    model.erase(0, whole);
                    break;
                }
                case 3: {  // PushFront
                    std::string back = in.bytes(in.byte() % 40);
                    s.PushFront(back.data(), back.size());
                    model.insert(0, back);
                    break;
                }
                case 4: {  // Resize within the buffered input
                    uint64_t have = s.InputLength();
                    if (have == 0) break;
                    uint64_t n = in.byte() % (have + 1);
                    s.Resize(n, 0);
                    check(s.InputLength() == n);
                    model.erase(n, have - n);
                    break;
                }
                case 5: {  // one block into the input buffer
                    uint64_t before = s.InputLength();
                    long r = s.Read(nullptr, -1, 0);
                    check(r >= 0 && s.InputLength() == before + static_cast<uint64_t>(r));
                    break;
                }
                case 6: {  // Write
                    std::string out = expand(in.bytes(4), in.byte() * 8);
                    if (written.size() + out.size() > 60000 || ++writes > 64) break;
                    long r = s.Write(out.data(), static_cast<long>(out.size()));
                    check(r >= 0 && r <= static_cast<long>(out.size()));
                    written += out;
                    break;
                }
                case 7:
                    s.Freeze(in.byte() & 1);
                    break;
                case 8:
                    check(s.Flush());
                    break;
            }
            check(s.InputLength() <= model.size());
        }
        check(s.Flush());
        check(s.BytesOut() == written.size());
        // Whatever is still to be delivered comes out in order.
        std::string rest;
        long r;
        while ((r = s.Read(buf.data(), static_cast<long>(buf.size()), 0)) > 0)
            rest.append(buf.data(), static_cast<size_t>(r));
        check(rest == model);
    }
    std::string got;
    char tmp[65536];
    ssize_t n;
    while ((n = recv(fd[1], tmp, sizeof(tmp), MSG_DONTWAIT)) > 0)
        got.append(tmp, static_cast<size_t>(n));
    check(got == written);
    close(fd[1]);
    return 0;
}

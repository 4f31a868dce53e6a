#include "protocol.h"

#include <cstring>
#include <string>

#include "connection.h"
#include "log.h"
#include "network.h"
#include "socket.h"

namespace {
// Largest request header read before the fixed answer; the request path
// proper enforces its own limit.
constexpr size_t kHeaderMax = 65536;
}  // namespace

void handle_connection(CONNECTION_T* conn) {
    // Until the request path exists every request gets a fixed answer: the
    // header is read (within the time-out), then the connection is closed.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos &&
           head.find("\n\n") == std::string::npos && head.size() < kHeaderMax) {
        long n = conn->client->Read(buf, sizeof(buf), conn->timeout);
        if (n <= 0) {
            net_close(conn);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    static const char kBody[] = "quillvane: request handling is not available yet\n";
    std::string reply = "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain\r\n";
    reply += "Content-Length: " + std::to_string(sizeof(kBody) - 1) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += kBody;
    conn->client->Write(reply.data(), static_cast<long>(reply.size()));
    conn->requests++;
    net_close(conn);
}

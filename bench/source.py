#!/usr/bin/python3
"""TCP source for the tunnel benchmark: every connection is sent SIZE bytes
as fast as the reader takes them, then closed.

Usage: python3 source.py PORT SIZE
"""

import socket
import sys
import threading

BLOCK = memoryview(bytes(range(256)) * 4096)  # 1 MB


def feed(conn, size):
    with conn:
        try:
            while size > 0:
                n = min(size, len(BLOCK))
                conn.sendall(BLOCK[:n])
                size -= n
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the reader left (the start-up probe does at once)


def main():
    port, size = int(sys.argv[1]), int(sys.argv[2])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=feed, args=(conn, size), daemon=True).start()


if __name__ == "__main__":
    main()

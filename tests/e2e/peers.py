"""Scripted peers for the end-to-end tests: a loopback TCP server that
hands every accepted connection to `handle(conn)` on a thread of its own.
A test's peer subclasses it and says only how a connection is answered."""

import socket
import threading


class ThreadedServer:
    def __init__(self, backlog=64):
        self.lock = threading.Lock()
        self.connections = 0  # accepted so far
        self.stopping = False
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        raise NotImplementedError

    def close(self):
        self.stopping = True
        self.sock.close()

    stop = close

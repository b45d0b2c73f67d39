"""A loopback HTTP(S) peer for the client tests.

Usage: http_peer.py [CERT KEY]   (prints its port, then serves until killed)
  /echo   answers JSON with the method, path, headers and body it received
  /slow   sends nothing for 60 seconds
  /big    answers 1 MiB of "x"
  /gzip   answers a gzip-encoded "hello gzip" with Content-Encoding: gzip
"""
import gzip
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/slow"):
            time.sleep(60)
            return
        if self.path.startswith("/big"):
            self.answer(200, b"x" * (1 << 20))
            return
        if self.path.startswith("/gzip"):
            self.answer(200, gzip.compress(b"hello gzip"), [("Content-Encoding", "gzip")])
            return
        if self.path.startswith("/status/"):
            self.answer(int(self.path[len("/status/"):]), b"status body")
            return
        info = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        self.answer(200, json.dumps(info).encode(), [("Content-Type", "application/json"), ("X-Peer", "yes")])

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

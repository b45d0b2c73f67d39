"""A small OAuth2 authorization server for tests, on an ephemeral loopback port.

Usage: fake_provider.py LOG_FILE. Prints its port, then serves:
  GET  /authorize        200 (the test reads the query from the sign-in redirect)
  POST /token/<mode>     the token endpoint; each request is appended to LOG_FILE as one
                         JSON line {"path", "headers", "body"}. Modes:
    json       JSON tokens; a refresh also returns a new refresh token
    form       form-encoded tokens with a charset parameter
    bare       JSON tokens without a Content-Type; "expires_in" is a string
    norotate   like json, but a refresh returns neither refresh token nor scope
    status400  answers 400
    slow       waits 30 s before answering
    huge       JSON tokens padded to 2 MiB
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()
COUNT = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type):
        data = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(200, "authorize here\n", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
            with open(LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()), "body": body}) + "\n")
        mode = self.path.rsplit("/", 1)[-1]
        form = urllib.parse.parse_qs(body)
        refresh = form.get("grant_type") == ["refresh_token"]
        if mode == "status400":
            return self.reply(400, '{"error":"invalid_grant"}', "application/json")
        if mode == "slow":
            time.sleep(30)
        tokens = {"access_token": "at-%d" % n, "token_type": "bearer", "expires_in": 3600}
        if not refresh:
            tokens.update({"id_token": "id-%d" % n, "refresh_token": "rt-%d" % n, "scope": "read write"})
        elif mode != "norotate":
            tokens.update({"refresh_token": "rt-%d" % n, "scope": "read"})
        if mode == "form":
            return self.reply(200, urllib.parse.urlencode(tokens), "application/x-www-form-urlencoded; charset=utf-8")
        if mode == "huge":
            tokens["padding"] = "x" * (2 << 20)
        if mode == "bare":
            tokens["expires_in"] = "3600"
            return self.reply(200, json.dumps(tokens), None)
        self.reply(200, json.dumps(tokens), "application/json")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()

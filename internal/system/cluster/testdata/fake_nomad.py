"""A small stand-in for Nomad's event stream on loopback.

usage: fake_nomad.py MODE DIR
Writes the port to DIR/port and, for every stream request, one line to DIR/requests.
MODE: burst  heartbeat, five allocation events, then the stream stays open
      close  one heartbeat, then the stream ends
      bad    one line that is not JSON, then the stream stays open
"""
import http.server
import os
import sys
import time

MODE, DIR = sys.argv[1], sys.argv[2]
EVENT = b'{"Index":7,"Events":[{"Topic":"Allocation","Type":"AllocationUpdated"}]}\n'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the body ends when the connection closes

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(DIR, "requests"), "a") as f:
            f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        out = self.wfile
        try:
            if MODE == "close":
                out.write(b"{}\n")
                return
            if MODE == "bad":
                out.write(b"not json\n")
            else:
                out.write(b"{}\n")
                for _ in range(5):
                    out.flush()
                    time.sleep(0.05)
                    out.write(EVENT)
            out.flush()
            while True:  # keep the stream open; heartbeats now and then
                time.sleep(0.5)
                out.write(b"{}\n")
                out.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tmp = os.path.join(DIR, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, os.path.join(DIR, "port"))
server.serve_forever()

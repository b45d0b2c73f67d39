"""Loopback stand-ins for the ATProto network: DNS (UDP) and HTTPS web servers.

Usage: atproto_peer.py CERT KEY   (prints "HTTPS_PORT DNS_PORT", then serves until killed)

Every HTTPS host name maps to this one server; requests are routed by "host path" (the
path without its query). Host "control.test" configures it:
  POST /_config  {"routes": {"host /path": ROUTE}, "dns": {"name": [txt, ...]},
                  "client_jwk": public JWK that client assertions must verify against}
  GET  /_log     the requests received since the last /_config, as a JSON list
A ROUTE is {"responses": [{"status": n, "body": text or JSON, "headers": {..}}, ...]}:
the responses are served in turn and the last one repeats.
Each logged request carries, when present, "dpop", "client_assertion" and "assertion": the verified
JOSE header and claims (checked with jwcrypto), or {"error": text}.
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from jwcrypto import jwk, jwt

lock = threading.Lock()
state = {"routes": {}, "dns": {}, "log": [], "served": {}, "client_jwk": None}


def verify(token, key=None):
    """The header and claims of a compact JWS signed (ES256 or RS256) by `key` or its own "jwk"."""
    try:
        t = jwt.JWT()
        t.deserialize(token)
        header = json.loads(t.token.objects["protected"])
        if key is None:
            key = jwk.JWK(**header["jwk"])
        if header.get("alg") not in ("ES256", "RS256"):
            raise ValueError("alg is neither ES256 nor RS256")
        t = jwt.JWT(jwt=token, key=key, algs=[header["alg"]], check_claims=False)
        return {"header": header, "claims": json.loads(t.claims)}
    except Exception as e:  # noqa: BLE001 - the test reads the text
        return {"error": "%s: %s" % (type(e).__name__, e)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        if not isinstance(body, str):
            body = json.dumps(body)
        data = body.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def control(self, path, body):
        if path == "/_config":
            cfg = json.loads(body or "{}")
            with lock:
                state["routes"] = cfg.get("routes", {})
                state["dns"] = cfg.get("dns", {})
                state["client_jwk"] = cfg.get("client_jwk")
                state["log"] = []
                state["served"] = {}
            self.answer(200, "ok")
        elif path == "/_log":
            with lock:
                self.answer(200, list(state["log"]))
        else:
            self.answer(404, "no such control path")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        path = self.path.split("?")[0]
        if host == "control.test":
            self.control(path, body)
            return
        entry = {
            "host": host,
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        if "DPoP" in self.headers:
            entry["dpop"] = verify(self.headers["DPoP"])
        form = urllib.parse.parse_qs(body) if "form-urlencoded" in (self.headers.get("Content-Type") or "") else {}
        for name in ("client_assertion", "assertion"):
            if name in form:
                key = state["client_jwk"]
                entry[name] = verify(form[name][0], jwk.JWK(**key) if key else None)
        key = host + " " + path
        with lock:
            state["log"].append(entry)
            route = state["routes"].get(key)
            n = state["served"].get(key, 0)
            state["served"][key] = n + 1
        if route is None:
            self.answer(404, "not found: " + key)
            return
        responses = route["responses"]
        r = responses[min(n, len(responses) - 1)]
        self.answer(r.get("status", 200), r.get("body", ""), r.get("headers"))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def dns_answer(query):
    ident, flags, qd = struct.unpack(">HHH", query[:6])
    labels, i = [], 12
    while query[i] != 0:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode("latin-1"))
        i += 1 + n
    qtype, _ = struct.unpack(">HH", query[i + 1:i + 5])
    question = query[12:i + 5]
    name = ".".join(labels).lower()
    with lock:
        records = state["dns"].get(name)
    answers = b""
    count = 0
    if records is not None and qtype == 16:
        for text in records:
            data = text.encode("latin-1")
            chunks = [data[j:j + 255] for j in range(0, len(data), 255)] or [b""]
            rdata = b"".join(bytes([len(c)]) + c for c in chunks)
            answers += struct.pack(">HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata
            count += 1
    rcode = 3 if records is None else 0
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, count, 0, 0)
    return header + question + answers


def serve_dns(sock):
    while True:
        data, addr = sock.recvfrom(4096)
        try:
            sock.sendto(dns_answer(data), addr)
        except Exception:  # noqa: BLE001 - a malformed query gets no answer
            pass


def exit_with_parent(parent):
    """Ends the peer when the test that started it is gone (a crashed test never stops it)."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 0))
    threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
    print(server.server_address[1], dns.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

"""Loopback stand-in for the Nomad and Vault HTTP APIs used by name resolution.

Usage: hashicorp_fake.py FIXTURE.json REQUEST_LOG   (prints its port, serves until killed)

Nomad:
  GET /v1/allocations?filter=TaskGroup matches "J" and ClientStatus matches "S"
      the allocation stubs whose TaskGroup and ClientStatus match (regular expressions)
  GET /v1/allocation/<id>/services
      the service registrations of that allocation; 404 "alloc not found" otherwise
Vault (KV version 2):
  GET /v1/<engine>/data/<name> with "X-Vault-Token: T" or "Authorization: Bearer T"
      the secret with metadata; 403 {"errors":["permission denied"]} for a wrong token,
      404 {"errors":[]} for a missing secret
Fixture members: "allocations" (list of {ID, TaskGroup, ClientStatus, Services | ServicesRaw}),
"allocations_raw" (TaskGroup -> raw body), "vault_token", "secrets" ("engine/name" -> {k: v}),
"secrets_raw" ("engine/name" -> raw body). Each request is appended to REQUEST_LOG as one
JSON line {"method", "path", "headers"}.
"""
import json
import re
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIXTURE = {}
LOG = None
FILTER = re.compile(r'^TaskGroup matches "(.*)" and ClientStatus matches "(.*)"$')


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        if not isinstance(body, bytes):
            body = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/v1/allocations":
            return self.allocations(urllib.parse.parse_qs(url.query))
        m = re.fullmatch(r"/v1/allocation/([^/]+)/services", url.path)
        if m:
            return self.services(urllib.parse.unquote(m.group(1)))
        m = re.fullmatch(r"/v1/(.+)/data/([^/]+)", url.path)
        if m:
            return self.secret(urllib.parse.unquote(m.group(1)) + "/" + urllib.parse.unquote(m.group(2)))
        self.answer(404, "404 page not found\n", "text/plain")

    def allocations(self, query):
        m = FILTER.match(query.get("filter", [""])[0])
        if not m:
            return self.answer(400, "failed to read filter expression", "text/plain")
        job, status = m.groups()
        raw = FIXTURE.get("allocations_raw", {}).get(job)
        if raw is not None:
            return self.answer(200, raw)
        stubs = []
        for a in FIXTURE.get("allocations", []):
            if re.search(job, a["TaskGroup"]) and re.search(status, a["ClientStatus"]):
                stubs.append({"ID": a["ID"], "EvalID": "e-" + a["ID"], "Name": a["TaskGroup"] + "[0]",
                              "Namespace": "default", "NodeID": "n1", "JobID": a["TaskGroup"],
                              "TaskGroup": a["TaskGroup"], "DesiredStatus": "run",
                              "ClientStatus": a["ClientStatus"], "CreateIndex": 10, "ModifyIndex": 12})
        self.answer(200, stubs)

    def services(self, alloc_id):
        for a in FIXTURE.get("allocations", []):
            if a["ID"] != alloc_id:
                continue
            if "ServicesRaw" in a:
                return self.answer(200, a["ServicesRaw"])
            regs = []
            for s in a.get("Services", []):
                reg = {"ID": "_nomad-task-" + alloc_id + "-" + s["ServiceName"], "Namespace": "default",
                       "NodeID": "n1", "Datacenter": "dc1", "JobID": a["TaskGroup"], "AllocID": alloc_id,
                       "Tags": [], "CreateIndex": 11, "ModifyIndex": 11}
                reg.update(s)
                regs.append(reg)
            return self.answer(200, regs)
        self.answer(404, "alloc not found", "text/plain")

    def secret(self, key):
        token = self.headers.get("X-Vault-Token")
        auth = self.headers.get("Authorization", "")
        if token is None and auth.startswith("Bearer "):
            token = auth[len("Bearer "):]
        if token != FIXTURE.get("vault_token"):
            return self.answer(403, {"errors": ["permission denied"]})
        raw = FIXTURE.get("secrets_raw", {}).get(key)
        if raw is not None:
            return self.answer(200, raw)
        data = FIXTURE.get("secrets", {}).get(key)
        if data is None:
            return self.answer(404, {"errors": []})
        self.answer(200, {"request_id": "r1", "lease_id": "", "renewable": False, "lease_duration": 0,
                          "data": {"data": data, "metadata": {"created_time": "2024-01-01T00:00:00Z",
                                                               "custom_metadata": None, "deletion_time": "",
                                                               "destroyed": False, "version": 1}},
                          "wrap_info": None, "warnings": None, "auth": None})


def main():
    global FIXTURE, LOG
    with open(sys.argv[1]) as f:
        FIXTURE = json.load(f)
    LOG = sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

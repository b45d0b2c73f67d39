"""grpcio client for ext_proc_test, acting as Envoy: opens one Process stream per scenario
on the controller socket and prints one JSON line per scenario with the answers (bytes
fields decoded as text) and the status code name.
Arguments: the socket path, the directory holding the generated *_pb2 modules and,
optionally, the scenario set ("basic" when absent, or "atproto")."""
import base64
import json
import sys

sys.path.insert(0, sys.argv[2])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

from envoy.service.ext_proc.v3 import external_processor_pb2 as ep  # noqa: E402
from envoy.config.core.v3 import base_pb2  # noqa: E402

ch = grpc.insecure_channel("unix:" + sys.argv[1])
process = ch.stream_stream("/envoy.service.ext_proc.v3.ExternalProcessor/Process",
                           request_serializer=ep.ProcessingRequest.SerializeToString,
                           response_deserializer=ep.ProcessingResponse.FromString)


def hmap(pairs):
    return base_pb2.HeaderMap(headers=[base_pb2.HeaderValue(key=k, raw_value=v.encode()) for k, v in pairs])


def req_headers(pairs, source=None):
    m = ep.ProcessingRequest(request_headers=ep.HttpHeaders(headers=hmap(pairs)))
    if source is not None:
        m.attributes["envoy.filters.http.ext_proc"].fields["source.address"].string_value = source
    return m


def resp_headers(pairs):
    return ep.ProcessingRequest(response_headers=ep.HttpHeaders(headers=hmap(pairs)))


def req_body(data):
    return ep.ProcessingRequest(request_body=ep.HttpBody(body=data))


def resp_body(data):
    return ep.ProcessingRequest(response_body=ep.HttpBody(body=data))


def decode(v):
    if isinstance(v, dict):
        return {k: (base64.b64decode(x).decode() if k in ("raw_value", "body") and isinstance(x, str)
                    else decode(x)) for k, x in v.items()}
    if isinstance(v, list):
        return [decode(x) for x in v]
    return v


def run(name, msgs):
    out = []
    try:
        for r in process(iter(msgs), timeout=20):
            d = decode(json_format.MessageToDict(r, preserving_proto_field_name=True))
            # Large bodies are reported by size only.
            out.append(d)
        code = "OK"
    except grpc.RpcError as e:
        code = e.code().name
    print(json.dumps({"name": name, "answers": out, "code": code}, sort_keys=True))


def calling(api, path, *extra):
    return [("proxy-mode", "calling"), ("proxy-api", api), (":method", "GET"), (":path", path)] + list(extra)


def basic():
    run("unknown", [req_headers([("proxy-mode", "Calling"), (":method", "GET"), (":path", "/")]),
                    resp_headers([(":status", "200")])])
    run("missing", [req_headers(calling("nope", "/x")), resp_headers([(":status", "200")])])
    run("calling", [
        req_headers(calling("a", "/v1/items/42?x=1", ("proxy-session", "s1"), ("x-api-key", "app-value"),
                            ("authorization", "Basic app"), ("cookie", "c=1"), ("accept", "*/*")),
                    source="127.0.0.1:5555"),
        req_body(b"hel"), req_body(b"lo"),
        resp_headers([(":status", "201"), ("content-type", "text/plain"), ("x-envoy-upstream-service-time", "7"),
                      ("set-cookie", "k=v")]),
        resp_body(b"world"),
        ep.ProcessingRequest(response_trailers=ep.HttpTrailers()),
    ])
    run("unresolved", [req_headers(calling("b", "/y"))])
    run("whole", [req_headers(calling("c", "/whole")), req_body(b"q" * 65535), req_body(b"q" * 65536),
                  resp_headers([(":status", "200")]), resp_body(b"r" * 65535), resp_body(b"r" * 65536)])
    run("over", [req_headers(calling("c", "/over")), req_body(b"q" * 131072),
                 resp_headers([(":status", "200")]), resp_body(b"r" * 65535), resp_body(b"r" * 65536),
                 resp_body(b"r")])
    run("direct", [req_headers([("proxy-mode", "direct"), (":method", "GET"), (":path", "/")]),
                   resp_headers([(":status", "200")]), resp_body(b"one"), resp_body(b"two")])
    run("denied", [resp_headers([(":status", "403")])])
    run("nonce", [req_headers(calling("c", "/nonce", ("proxy-session", "s1"))),
                  resp_headers([(":status", "401"), ("www-authenticate", "DPoP"), ("dpop-nonce", "N1")])])
    run("query", [req_headers(calling("a", "/v1/x"))])


def atproto():
    # A signed PDS request, then an answer asking for a new nonce (the session has expired).
    run("signed", [req_headers(calling("at", "/xrpc/app.bsky.actor.getProfile?actor=alice", ("proxy-session", "s2"))),
                   resp_headers([(":status", "401"), ("www-authenticate", 'DPoP error="use_dpop_nonce"'),
                                 ("dpop-nonce", "N6")])])
    # The retrier's next attempt signs with the stored nonce and the renewed token.
    run("resent", [req_headers(calling("at", "/xrpc/app.bsky.actor.getProfile?actor=alice", ("proxy-session", "s2")))])
    run("nosession", [req_headers(calling("at", "/xrpc/x"))])
    run("badkey", [req_headers(calling("at", "/xrpc/x", ("proxy-session", "s3")))])
    run("fresh", [req_headers(calling("c", "/fresh", ("proxy-session", "s4"))),
                  resp_headers([(":status", "401"), ("www-authenticate", "DPoP"), ("dpop-nonce", "N9")])])
    run("account", [req_headers(calling("g", "/v1/projects"))])
    run("refused", [req_headers(calling("g2", "/v1/projects"))])


{"basic": basic, "atproto": atproto}[sys.argv[3] if len(sys.argv) > 3 else "basic"]()

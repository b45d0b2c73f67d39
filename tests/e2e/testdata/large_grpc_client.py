"""Calls the echo server's Get and Collect with messages larger than one piece of a
streamed body, through a serving API.

usage: large_grpc_client.py HOST:PORT OUT_DIR

Prints one line per call ("get ok" or what went wrong) and writes, for each call, the
request and response bodies as they travel (gRPC length-prefixed frames) to
OUT_DIR/NAME.req and OUT_DIR/NAME.resp.
"""
import struct
import sys

import grpc

from echo.v1 import echo_pb2


def frames(messages):
    out = b""
    for m in messages:
        data = m.SerializeToString()
        out += b"\x00" + struct.pack(">I", len(data)) + data
    return out


def text(n, seed):
    return "".join(chr(ord("a") + (i * seed + i // 26) % 26) for i in range(n))


def save(out_dir, name, requests, response):
    with open("%s/%s.req" % (out_dir, name), "wb") as f:
        f.write(frames(requests))
    with open("%s/%s.resp" % (out_dir, name), "wb") as f:
        f.write(frames([response]))


target, out_dir = sys.argv[1], sys.argv[2]
channel = grpc.insecure_channel(target)
ser, de = echo_pb2.EchoRequest.SerializeToString, echo_pb2.EchoResponse.FromString

# One message of 100000 characters each way.
get = channel.unary_unary("/echo.v1.Echo/Get", request_serializer=ser, response_deserializer=de)
req = echo_pb2.EchoRequest(text=text(100000, 7))
try:
    resp = get(req, timeout=20)
    print("get ok" if resp.text == "echo get: " + req.text else "get changed %d" % len(resp.text))
    save(out_dir, "get", [req], resp)
except grpc.RpcError as e:
    print("get %s %s" % (e.code().name, e.details()))

# Four messages of 30000 characters: frames straddle the pieces.
collect = channel.stream_unary("/echo.v1.Echo/Collect", request_serializer=ser, response_deserializer=de)
reqs = [echo_pb2.EchoRequest(text=text(30000, 3 + i)) for i in range(4)]
try:
    resp = collect(iter(reqs), timeout=20)
    want = "echo collect: " + " ".join(r.text for r in reqs)
    print("collect ok" if resp.text == want else "collect changed %d" % len(resp.text))
    save(out_dir, "collect", reqs, resp)
except grpc.RpcError as e:
    print("collect %s %s" % (e.code().name, e.details()))
channel.close()

"""Calls a gRPC server past its idle time-out and races a stream with its GOAWAY.

usage: spaced_client.py CONTROL_SOCKET ECHO_SOCKET; prints one line per check.

1. 20 unary calls spaced 250 ms apart on one grpcio channel, on each socket (the servers
   close a connection after 200 ms without a stream).
2. On a raw HTTP/2 connection to the control socket: wait for the idle GOAWAY, then open
   a stream as a peer that has not read it yet would; the server must refuse it with
   RST_STREAM REFUSED_STREAM rather than drop the connection.
"""
import socket
import struct
import sys
import time

import grpc

from echo.v1 import echo_pb2
from envoy.service.auth.v3 import external_auth_pb2


def spaced(target, path, req, resp_type):
    channel = grpc.insecure_channel("unix:" + target)
    call = channel.unary_unary(path, request_serializer=type(req).SerializeToString,
                               response_deserializer=resp_type.FromString)
    ok, failures = 0, []
    for _ in range(20):
        try:
            call(req, timeout=10)
            ok += 1
        except grpc.RpcError as e:
            failures.append("%s %s" % (e.code().name, e.details()))
        time.sleep(0.25)
    channel.close()
    return ok, failures


ok, failures = spaced(sys.argv[1], "/envoy.service.auth.v3.Authorization/Check",
                      external_auth_pb2.CheckRequest(), external_auth_pb2.CheckResponse)
print("control", ok, failures)
ok, failures = spaced(sys.argv[2], "/echo.v1.Echo/Get", echo_pb2.EchoRequest(), echo_pb2.EchoResponse)
print("echo", ok, failures)

# ---- the GOAWAY race, frame by frame ----
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0, 1, 3, 4, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    # Literal header field without indexing, indexed name, plain (no Huffman) value.
    value = value.encode()
    assert index < 15 and len(value) < 127
    return bytes([index]) + bytes([len(value)]) + value


def read_frame(sock, deadline):
    buf = b""
    while len(buf) < 9:
        sock.settimeout(max(0.01, deadline - time.time()))
        chunk = sock.recv(9 - len(buf))
        if not chunk:
            return None
        buf += chunk
    length = struct.unpack(">I", b"\0" + buf[:3])[0]
    payload = b""
    while len(payload) < length:
        chunk = sock.recv(length - len(payload))
        if not chunk:
            return None
        payload += chunk
    return buf[3], buf[4], struct.unpack(">I", buf[5:9])[0] & 0x7fffffff, payload


sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))
deadline = time.time() + 5
goaway = None
while goaway is None and time.time() < deadline:
    f = read_frame(sock, deadline)
    if f is None:
        break
    kind, flags, stream, payload = f
    if kind == SETTINGS and not flags & ACK:
        sock.sendall(frame(SETTINGS, ACK, 0))
    elif kind == GOAWAY:
        goaway = struct.unpack(">II", payload[:8])
print("goaway", goaway)

# :method POST (static 3), :scheme http (static 6), :path (name 4), :authority (name 1),
# content-type (name 31, outside the 4-bit prefix: sent with a new name instead).
block = (bytes([0x83, 0x86]) + literal(4, "/envoy.service.auth.v3.Authorization/Check") +
         literal(1, "socket") + b"\x00" + bytes([12]) + b"content-type" + bytes([16]) + b"application/grpc" +
         b"\x00" + bytes([2]) + b"te" + bytes([8]) + b"trailers")
sock.sendall(frame(HEADERS, END_HEADERS, 1, block) + frame(DATA, END_STREAM, 1, b"\0\0\0\0\0"))
answer = "socket closed without an answer"
deadline = time.time() + 5
while time.time() < deadline:
    try:
        f = read_frame(sock, deadline)
    except (ConnectionResetError, BrokenPipeError):
        answer = "connection reset"
        break
    except socket.timeout:
        answer = "no answer"
        break
    if f is None:
        break
    kind, flags, stream, payload = f
    if kind == RST_STREAM and stream == 1:
        answer = "rst_stream %d" % struct.unpack(">I", payload)[0]
        break
    if kind == HEADERS and stream == 1:
        answer = "answered"
        break
print("race", answer)

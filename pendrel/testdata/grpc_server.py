"""grpcio server for pendrel_test. Usage: grpc_server.py unix:PATH | tcp | tls CERT KEY.
Prints "ready <port>" once serving; runs until killed."""
import sys
import time
from concurrent import futures

import grpc

import test_pb2


def unary(req, ctx):
    return test_pb2.Pong(text="pong " + req.text, n=req.n + 1)


def fail(req, ctx):
    ctx.abort(grpc.StatusCode.NOT_FOUND, "no such thing")


handler = grpc.method_handlers_generic_handler("pendrel.test.Test", {
    "Unary": grpc.unary_unary_rpc_method_handler(
        unary, request_deserializer=test_pb2.Ping.FromString,
        response_serializer=test_pb2.Pong.SerializeToString),
    "Fail": grpc.unary_unary_rpc_method_handler(
        fail, request_deserializer=test_pb2.Ping.FromString,
        response_serializer=test_pb2.Pong.SerializeToString),
})

server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handler,))
mode = sys.argv[1]
if mode.startswith("unix:"):
    server.add_insecure_port(mode)
    port = 0
elif mode == "tcp":
    port = server.add_insecure_port("127.0.0.1:0")
else:
    cert = open(sys.argv[2], "rb").read()
    key = open(sys.argv[3], "rb").read()
    creds = grpc.ssl_server_credentials([(key, cert)])
    port = server.add_secure_port("127.0.0.1:0", creds)
server.start()
print("ready", port, flush=True)
while True:
    time.sleep(3600)

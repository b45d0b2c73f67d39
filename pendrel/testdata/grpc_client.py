"""grpcio client for pendrel_test: calls the test service on a unix socket and prints
one JSON line per call with the replies, the status code name and the details."""
import json
import sys

import grpc

import test_pb2

sock = sys.argv[1]
ch = grpc.insecure_channel("unix:" + sock)
ser = test_pb2.Ping.SerializeToString
de = test_pb2.Pong.FromString


def report(name, fn):
    try:
        replies = fn()
        print(json.dumps({"call": name, "replies": replies, "code": "OK", "details": ""}))
    except grpc.RpcError as e:
        print(json.dumps({"call": name, "replies": [], "code": e.code().name, "details": e.details()}))


unary = ch.unary_unary("/pendrel.test.Test/Unary", request_serializer=ser, response_deserializer=de)
report("unary", lambda: [unary(test_pb2.Ping(text="a", n=1), timeout=10).text])
collect = ch.stream_unary("/pendrel.test.Test/Collect", request_serializer=ser, response_deserializer=de)
report("collect", lambda: [collect(iter([test_pb2.Ping(text="x"), test_pb2.Ping(text="y")]), timeout=10).text])
report("collect-empty", lambda: [collect(iter([]), timeout=10).text])
expand = ch.unary_stream("/pendrel.test.Test/Expand", request_serializer=ser, response_deserializer=de)
report("expand", lambda: [r.text for r in expand(test_pb2.Ping(text="e", n=3), timeout=10)])
update = ch.stream_stream("/pendrel.test.Test/Update", request_serializer=ser, response_deserializer=de)
report("update", lambda: [r.text for r in update(iter([test_pb2.Ping(text="p"), test_pb2.Ping(text="q")]), timeout=10)])
fail = ch.unary_unary("/pendrel.test.Test/Fail", request_serializer=ser, response_deserializer=de)
report("fail", lambda: [fail(test_pb2.Ping(text="f"), timeout=10).text])
wrapped = ch.unary_unary("/pendrel.test.Test/Wrapped", request_serializer=ser, response_deserializer=de)
report("wrapped", lambda: [wrapped(test_pb2.Ping(text="w"), timeout=10).text])

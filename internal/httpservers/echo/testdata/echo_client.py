"""grpcio client for echo_test: calls echo.v1.Echo on a unix socket and prints one JSON
line per call with the reply texts and the status code name.
Arguments: the socket path, the directory holding echo/v1/echo_pb2.py."""
import json
import sys

sys.path.insert(0, sys.argv[2])

import grpc  # noqa: E402

from echo.v1 import echo_pb2  # noqa: E402

ch = grpc.insecure_channel("unix:" + sys.argv[1])
ser = echo_pb2.EchoRequest.SerializeToString
de = echo_pb2.EchoResponse.FromString
Req = echo_pb2.EchoRequest


def report(name, fn):
    try:
        print(json.dumps({"call": name, "replies": fn(), "code": "OK"}))
    except grpc.RpcError as e:
        print(json.dumps({"call": name, "replies": [], "code": e.code().name}))


get = ch.unary_unary("/echo.v1.Echo/Get", request_serializer=ser, response_deserializer=de)
expand = ch.unary_stream("/echo.v1.Echo/Expand", request_serializer=ser, response_deserializer=de)
collect = ch.stream_unary("/echo.v1.Echo/Collect", request_serializer=ser, response_deserializer=de)
update = ch.stream_stream("/echo.v1.Echo/Update", request_serializer=ser, response_deserializer=de)

report("get", lambda: [get(Req(text="hello <world>"), timeout=10).text])
report("get-empty", lambda: [get(Req(), timeout=10).text])
report("expand", lambda: [r.text for r in expand(Req(text="a b c"), timeout=10)])
report("expand-double-blank", lambda: [r.text for r in expand(Req(text="a  b"), timeout=10)])
report("expand-empty", lambda: [r.text for r in expand(Req(), timeout=10)])
report("collect", lambda: [collect(iter([Req(text="x"), Req(text="y z")]), timeout=10).text])
report("collect-empty", lambda: [collect(iter([]), timeout=10).text])
report("update", lambda: [r.text for r in update(iter([Req(text="1"), Req(text="2"), Req(text="3")]), timeout=10)])

# Texts past what one reply may carry are refused; the reply's size is shown, not its text.
big = grpc.insecure_channel("unix:" + sys.argv[1], options=[("grpc.max_receive_message_length", -1)])
collect_big = big.stream_unary("/echo.v1.Echo/Collect", request_serializer=ser, response_deserializer=de)
mib = "x" * (1 << 20)
report("collect-too-much", lambda: [str(len(collect_big(iter([Req(text=mib)] * 65), timeout=60).text))])

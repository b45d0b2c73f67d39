"""Calls the authorization, rate-limit and access-log services on a controller socket.

usage: services_client.py SOCKET_PATH; prints one line per call.
"""
import sys

import grpc

from envoy.service.accesslog.v3 import als_pb2
from envoy.service.auth.v3 import external_auth_pb2
from envoy.service.ratelimit.v3 import rls_pb2

channel = grpc.insecure_channel("unix:" + sys.argv[1])


def call(kind, path, req_type, resp_type):
    make = getattr(channel, kind)
    return make(path, request_serializer=req_type.SerializeToString,
                response_deserializer=resp_type.FromString)


check = call("unary_unary", "/envoy.service.auth.v3.Authorization/Check",
             external_auth_pb2.CheckRequest, external_auth_pb2.CheckResponse)
resp = check(external_auth_pb2.CheckRequest())
print("check", resp.status.code, resp.status.message, resp.HasField("ok_response"),
      len(resp.ok_response.headers))

req = external_auth_pb2.CheckRequest()
req.attributes.request.http.headers["Authorization"] = "Bearer secret-token"
req.attributes.request.http.headers["x-plain"] = "plain-value"
h = req.attributes.request.http.header_map.headers.add(key="cookie", value="session=secret-cookie")
resp = check(req)
print("check", resp.status.code, resp.status.message, resp.HasField("ok_response"),
      len(resp.ok_response.headers))

limit = call("unary_unary", "/envoy.service.ratelimit.v3.RateLimitService/ShouldRateLimit",
             rls_pb2.RateLimitRequest, rls_pb2.RateLimitResponse)
for entries in ([("username", "alice"), ("username", "banned")], [("user", "banned")],
                [("username", "Banned")], []):
    req = rls_pb2.RateLimitRequest(domain="qx")
    d = req.descriptors.add()
    for k, v in entries:
        d.entries.add(key=k, value=v)
    resp = limit(req)
    print("ratelimit", rls_pb2.RateLimitResponse.Code.Name(resp.overall_code), repr(resp.raw_body))

logs = call("stream_unary", "/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs",
            als_pb2.StreamAccessLogsMessage, als_pb2.StreamAccessLogsResponse)


def entries(msg, *requests):
    for method, path in requests:
        e = msg.http_logs.log_entry.add()
        e.request.request_method = method
        e.request.path = path
    return msg


first = entries(als_pb2.StreamAccessLogsMessage(), (1, "/first"), (3, "/second"))
first.identifier.log_name = "ingress-log"
second = entries(als_pb2.StreamAccessLogsMessage(), (4, "/third"))
third = als_pb2.StreamAccessLogsMessage()
third.tcp_logs.log_entry.add()
resp, c = logs.with_call(iter([first, second, third]))
print("accesslog", c.code().name, resp.ByteSize())
resp, c = logs.with_call(iter([]))
print("accesslog-empty", c.code().name, resp.ByteSize())

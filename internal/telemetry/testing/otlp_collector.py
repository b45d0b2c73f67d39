# Test only: an OTLP collector over gRPC with TLS on loopback. Prints its port, then one
# line per export request received: "logs " or "metrics " and the request in base64.
# Metrics exports are refused (UNAVAILABLE) while the file <dir>/fail-metrics exists.
#   otlp_collector.py CERT KEY DIR
import base64
import os
import sys
import threading
from concurrent import futures

import grpc

cert, key, control = sys.argv[1], sys.argv[2], sys.argv[3]
out_lock = threading.Lock()


def handler(kind):
    def export(request, context):
        if kind == "metrics" and os.path.exists(os.path.join(control, "fail-metrics")):
            context.abort(grpc.StatusCode.UNAVAILABLE, "collector unavailable")
        with out_lock:
            print(kind, base64.b64encode(request).decode(), flush=True)
        return b""  # an empty Export*ServiceResponse

    return grpc.unary_unary_rpc_method_handler(export)


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((
    grpc.method_handlers_generic_handler("opentelemetry.proto.collector.logs.v1.LogsService",
                                         {"Export": handler("logs")}),
    grpc.method_handlers_generic_handler("opentelemetry.proto.collector.metrics.v1.MetricsService",
                                         {"Export": handler("metrics")}),
))
with open(key, "rb") as k, open(cert, "rb") as c:
    credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
port = server.add_secure_port("127.0.0.1:0", credentials)
server.start()
print(port, flush=True)
server.wait_for_termination()

"""Plays Envoy's side of the discovery streams for xds_test, driven line by line on stdin.

Usage: envoy_peer.py SOCKET_PATH. Commands (one answer line each):
  open K                       open stream K (cds or lds)          -> "ok"
  send K VERSION [nack] [type=URL]  send a DiscoveryRequest        -> "ok"
  recv K [SECONDS]             next response, or the stream's end  -> "resp K VERSION TYPE CP NAMES"
                                                                      | "end K CODE DETAILS" | "timeout K"
  close K                      cancel stream K                     -> "ok"
  reconnect                    drop the channel, make a new one    -> "ok"
"""
import queue
import sys
import threading

import grpc

from envoy.config.cluster.v3 import cluster_pb2
from envoy.config.listener.v3 import listener_pb2
from envoy.service.discovery.v3 import discovery_pb2

PATHS = {
    "cds": "/envoy.service.cluster.v3.ClusterDiscoveryService/StreamClusters",
    "lds": "/envoy.service.listener.v3.ListenerDiscoveryService/StreamListeners",
}
TYPES = {
    "cds": "type.googleapis.com/envoy.config.cluster.v3.Cluster",
    "lds": "type.googleapis.com/envoy.config.listener.v3.Listener",
}

RESOURCE = {
    TYPES["cds"]: cluster_pb2.Cluster,
    TYPES["lds"]: listener_pb2.Listener,
}


class Stream:
    def __init__(self, channel, kind):
        self.kind = kind
        self.requests = queue.Queue()
        self.responses = queue.Queue()
        self.first = True
        method = channel.stream_stream(
            PATHS[kind],
            request_serializer=discovery_pb2.DiscoveryRequest.SerializeToString,
            response_deserializer=discovery_pb2.DiscoveryResponse.FromString)
        self.call = method(iter(self.requests.get, None))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for resp in self.call:
                self.responses.put(("resp", resp))
        except grpc.RpcError as e:
            self.responses.put(("end", e))
            return
        self.responses.put(("end", None))

    def send(self, version, nack, type_url):
        req = discovery_pb2.DiscoveryRequest(version_info=version, type_url=type_url or TYPES[self.kind])
        if self.first:  # node on the first message only
            req.node.id = "qx"
            req.node.cluster = ".builtin:controller"
            self.first = False
        if nack:
            req.error_detail.code = 3
            req.error_detail.message = "rejected by the test"
        self.requests.put(req)


def names(resp):
    out = []
    for any_ in resp.resources:
        msg = RESOURCE[any_.type_url]()
        any_.Unpack(msg)
        out.append(msg.name)
    return ",".join(out) if out else "-"


def main():
    target = "unix:" + sys.argv[1]
    channel = grpc.insecure_channel(target)
    streams = {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "open":
            streams[words[1]] = Stream(channel, words[1])
            print("ok", flush=True)
        elif cmd == "send":
            kind, version = words[1], words[2]
            if version == '""':
                version = ""
            nack = "nack" in words[3:]
            type_url = next((w[5:] for w in words[3:] if w.startswith("type=")), None)
            streams[kind].send(version, nack, type_url)
            print("ok", flush=True)
        elif cmd == "recv":
            kind = words[1]
            wait = float(words[2]) if len(words) > 2 else 20.0
            try:
                what, value = streams[kind].responses.get(timeout=wait)
            except queue.Empty:
                print("timeout", kind, flush=True)
                continue
            if what == "resp":
                print("resp", kind, value.version_info, value.type_url, value.control_plane.identifier,
                      names(value), flush=True)
            elif value is None:
                print("end", kind, 0, "-", flush=True)
            else:
                print("end", kind, value.code().value[0], value.details(), flush=True)
        elif cmd == "close":
            streams.pop(words[1]).call.cancel()
            print("ok", flush=True)
        elif cmd == "reconnect":
            for s in streams.values():
                s.call.cancel()
            streams.clear()
            channel.close()
            channel = grpc.insecure_channel(target)
            print("ok", flush=True)
        else:
            print("unknown command", cmd, flush=True)


if __name__ == "__main__":
    main()

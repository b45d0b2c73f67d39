/*
 * Frames gRPC messages over HTTP streams and routes requests by path to the control plane. Cluster
 * and listener discovery share Stream, told apart by a flag. Stream and Process use ReadMsg and
 * WriteMsg for each message, and a false return from either ends the exchange.
 */
#include "tools/standin/testing/control_plane.h"

#include "internal/encoders/any/any.h"

namespace tools::standin::testing {

bool ReadMsg(platform::http::Request& r, google::protobuf::MessageLite* m) {
  // A read may deliver fewer bytes than asked, so loop until n have arrived.
  auto full = [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto k = r.Read(std::span<char>(p + got, n - got));
      if (!k) return false;
      got += *k;
    }
    return true;
  };
  char head[5];
  if (!full(head, 5)) return false;
  // The length is big-endian: bytes 0, 0, 1, 2 give 258. The compression flag in head[0] is not
  // examined.
  uint32_t n = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
               (uint32_t(uint8_t(head[3])) << 8) | uint32_t(uint8_t(head[4]));
  std::string body(n, '\0');
  return full(body.data(), n) && m->ParseFromString(body);
}

bool WriteMsg(platform::http::ResponseWriter& w, const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  // Byte 0 stays zero, marking the body uncompressed.
  std::string frame(5, '\0');
  frame[1] = char(body.size() >> 24);
  frame[2] = char(body.size() >> 16);
  frame[3] = char(body.size() >> 8);
  frame[4] = char(body.size());
  frame += body;
  return w.Write(frame).has_value() && w.Flush().has_value();
}

platform::http::Handler ControllerHandler(ControlPlane& cp) {
  // The handler holds cp by reference, so cp must outlive it.
  return [&cp](platform::http::Request& r, platform::http::ResponseWriter& w) {
    if (r.path == "/envoy.service.cluster.v3.ClusterDiscoveryService/StreamClusters")
      cp.Stream(r, w, true);
    else if (r.path == "/envoy.service.listener.v3.ListenerDiscoveryService/StreamListeners")
      cp.Stream(r, w, false);
    else if (r.path == "/envoy.service.ext_proc.v3.ExternalProcessor/Process")
      cp.Process(r, w);
    else
      platform::http::WriteError(w, "not found", 404);
  };
}

}  // namespace tools::standin::testing

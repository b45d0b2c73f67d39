#pragma once
// Test peers for the Envoy stand-in: a control plane serving fixed cluster and listener
// sets (a new version on each Set) and an external processor, both on one HTTP/2 server
// handler, plus server-side gRPC framing. Used by the stand-in's tests and benchmark.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "internal/encoders/any/any.h"
#include "platform/http/server.h"

namespace tools::standin::testing {

namespace disc = envoy::service::discovery::v3;
namespace ep = envoy::service::ext_proc::v3;
using envoy::config::cluster::v3::Cluster;
using envoy::config::listener::v3::Listener;

bool ReadMsg(platform::http::Request& r, google::protobuf::MessageLite* m);
bool WriteMsg(platform::http::ResponseWriter& w, const google::protobuf::MessageLite& m);

// ---- the test control plane: fixed resources, a new version on each Set ----

struct ControlPlane {
  std::mutex mu;
  std::condition_variable cv;
  int version = 0;
  std::vector<Cluster> clusters;
  std::vector<Listener> listeners;
  std::vector<disc::DiscoveryRequest> cds, lds;
  std::function<ep::ProcessingResponse(const ep::ProcessingRequest&)> processor;

  void Set(std::vector<Cluster> c, std::vector<Listener> l) {
    std::lock_guard lock(mu);
    clusters = std::move(c);
    listeners = std::move(l);
    ++version;
    cv.notify_all();
  }

  void Stream(platform::http::Request& req, platform::http::ResponseWriter& w, bool is_cds) {
    w.Header().Set("content-type", "application/grpc");
    w.WriteHeader(200);
    (void)w.Flush();
    disc::DiscoveryRequest first;
    if (!ReadMsg(req, &first)) return;
    Record(is_cds, first);
    int sent = 0;
    for (;;) {
      disc::DiscoveryResponse resp;
      {
        std::unique_lock lock(mu);
        while (version == sent && !req.context().Done()) cv.wait_for(lock, std::chrono::milliseconds(50));
        if (req.context().Done()) return;
        sent = version;
        resp.set_version_info(std::to_string(sent));
        resp.set_nonce("n" + std::to_string(sent));
        resp.set_type_url(is_cds ? "type.googleapis.com/envoy.config.cluster.v3.Cluster"
                                 : "type.googleapis.com/envoy.config.listener.v3.Listener");
        if (is_cds) {
          for (const auto& c : clusters) *resp.add_resources() = qx::encoders::any::MustWrap(c);
        } else {
          for (const auto& l : listeners) *resp.add_resources() = qx::encoders::any::MustWrap(l);
        }
      }
      if (!WriteMsg(w, resp)) return;
      disc::DiscoveryRequest ack;
      if (!ReadMsg(req, &ack)) return;
      Record(is_cds, ack);
    }
  }

  void Record(bool is_cds, const disc::DiscoveryRequest& r) {
    std::lock_guard lock(mu);
    (is_cds ? cds : lds).push_back(r);
    cv.notify_all();
  }

  // Waits until the listener stream has answered `n` responses.
  std::vector<disc::DiscoveryRequest> WaitLds(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return lds.size() >= n + 1; });
    return lds;
  }

  void Process(platform::http::Request& req, platform::http::ResponseWriter& w) {
    w.Header().Set("content-type", "application/grpc");
    w.WriteHeader(200);
    (void)w.Flush();
    ep::ProcessingRequest in;
    while (ReadMsg(req, &in)) {
      ep::ProcessingResponse out = processor(in);
      if (!WriteMsg(w, out)) return;
      if (out.has_immediate_response()) break;
    }
    w.Trailer().Set("grpc-status", "0");
  }
};

// The controller socket's handler: discovery streams and the processor.
platform::http::Handler ControllerHandler(ControlPlane& cp);

}  // namespace tools::standin::testing

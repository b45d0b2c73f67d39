#pragma once
// Cluster and listener discovery: one state-of-the-world gRPC stream each to the
// controller cluster. The node goes on the first request of a stream only (when the
// bootstrap asks for that), the first request of the first stream has an empty
// version_info, every response is answered with an ACK (the applied version) or a NACK
// (the previous version and error_detail). The listener stream opens once the first
// cluster set is applied or the initial fetch time-out has passed. A broken stream is
// opened again after a back-off (0.5 s doubling to 8 s). Each stream runs on its own
// thread; Stop ends both.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace google::protobuf {
class Any;
}

namespace tools::standin {

class Upstream;

struct XdsOptions {
  std::string node_json;    // the bootstrap's node (protobuf binary form below)
  std::string node_binary;  // serialized envoy.config.core.v3.Node
  bool node_first_only = true;
  std::chrono::milliseconds initial_fetch_timeout{15000};
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_max{8000};
};

// Applies the resources of one response; returns the error text for a NACK or "".
using ApplyFn = std::function<std::string(const std::vector<const google::protobuf::Any*>&)>;

class Xds {
 public:
  Xds(std::shared_ptr<Upstream> controller, XdsOptions options, ApplyFn clusters, ApplyFn listeners);
  ~Xds();  // stops
  void Start();
  void Stop();
  std::string ClusterVersion() const;
  std::string ListenerVersion() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tools::standin

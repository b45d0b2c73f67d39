/*
 * Runs two discovery streams through the same code, each described by a StreamDef that carries its
 * path, expected type, apply callback and version slot. Start launches one thread per stream; each
 * sits in Loop, which calls RunStream again whenever a stream ends, until Stop cancels the shared
 * context. RunStream sends a request, then hands each response to the callback and answers with
 * the outcome. The threads share the versions and the clusters_applied flag under mu, and the
 * listener thread waits on that flag before opening its stream.
 */
#include "tools/standin/xds.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <google/protobuf/any.pb.h>

#include "envoy/service/discovery/v3/discovery.pb.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/client.h"
#include "tools/standin/grpc_frame.h"
#include "tools/standin/upstream.h"

namespace tools::standin {

namespace log = platform::log;
namespace disc = envoy::service::discovery::v3;

struct Xds::Impl {
  std::shared_ptr<Upstream> controller;
  XdsOptions options;
  ApplyFn apply_clusters, apply_listeners;
  platform::Context::WithCancelResult stop = platform::Context::WithCancel(platform::Context::Background());
  std::thread cds, lds;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool clusters_applied = false;         // guarded by mu
  std::string cds_version, lds_version;  // guarded by mu

  // The pointers refer to members of the owning Impl, so a StreamDef must not outlive it. The
  // thread lambdas hold a shared_ptr to the Impl for this reason.
  struct StreamDef {
    const char* what;
    const char* path;
    const char* type_url;
    ApplyFn* apply;
    std::string* version;
  };

  // One stream until it breaks; returns the error that ended it.
  platform::Error RunStream(const StreamDef& d) {
    auto ctx = platform::Context::WithCancel(stop.ctx);
    auto opened = controller->OpenGrpc(ctx.ctx, d.path);
    if (!opened) return opened.error();
    auto& s = **opened;
    disc::DiscoveryRequest req;
    {
      std::lock_guard lock(mu);
      // The version outlives the stream: after a reconnect the controller is told the last version
      // accepted, not an empty one.
      req.set_version_info(*d.version);
    }
    req.set_type_url(d.type_url);
    req.mutable_node()->ParseFromString(options.node_binary);
    if (auto w = WriteFrame(s, req); !w) return w.error();
    if (auto h = s.WaitHead(); !h) return h.error();
    if (s.status() != 200) return platform::Error(platform::Sprintf("%s stream: HTTP status %d", d.what, s.status()));
    for (;;) {
      disc::DiscoveryResponse resp;
      if (auto r = ReadFrame(s, &resp); !r) return r.error();
      // These pointers borrow from resp, which is destroyed at the end of this iteration, so an
      // apply callback must not keep them.
      std::vector<const google::protobuf::Any*> resources;
      for (const auto& a : resp.resources()) resources.push_back(&a);
      std::string err;
      // An empty type_url is let through; a different one is rejected without calling the
      // callback.
      if (!resp.type_url().empty() && resp.type_url() != d.type_url) {
        err = platform::Sprintf("unexpected type_url %s", resp.type_url());
      } else {
        // Called without mu held, so a callback may read ClusterVersion or ListenerVersion. The
        // two callbacks can run at the same time on different threads.
        err = (*d.apply)(resources);
      }
      disc::DiscoveryRequest ack;
      {
        std::lock_guard lock(mu);
        // On a rejection the stored version stays put, so the answer carries the previous one.
        if (err.empty()) *d.version = resp.version_info();
        ack.set_version_info(*d.version);
        if (d.version == &cds_version) clusters_applied = true;
      }
      cv.notify_all();
      ack.set_type_url(d.type_url);
      // The nonce ties this answer to the response it is for, in both the accepted and the
      // rejected case.
      ack.set_response_nonce(resp.nonce());
      if (!options.node_first_only) ack.mutable_node()->ParseFromString(options.node_binary);
      if (!err.empty()) {
        log::Warnf("standin: %s update %s rejected: %s", d.what, resp.version_info(), err);
        ack.mutable_error_detail()->set_code(13);
        ack.mutable_error_detail()->set_message(err);
      } else {
        log::Debugf("standin: %s update %s applied", d.what, resp.version_info());
      }
      if (auto w = WriteFrame(s, ack); !w) return w.error();
    }
  }

  void Loop(const StreamDef& d) {
    std::mt19937 rng(std::random_device{}());
    auto backoff = options.backoff_base;
    std::string last_error;
    while (!stop.ctx.Done()) {
      auto started = std::chrono::steady_clock::now();
      platform::Error err = RunStream(d);
      if (stop.ctx.Done()) break;
      // A retry loop logs its first failure and each change.
      if (err.message() != last_error) log::Warnf("standin: %s stream closed: %s", d.what, err.message());
      last_error = err.message();
      // A stream that lasted over 30 seconds counts as healthy, so its failure starts the back-off
      // from the base again.
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) backoff = options.backoff_base;
      // Waits a random time between half and all of the back-off, so that clients do not reconnect
      // in step. With the defaults the first wait is 250 to 500 ms, the second 500 to 1000 ms, and
      // later ones level out at 4000 to 8000 ms.
      auto wait =
          std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(backoff.count() / 2, backoff.count())(rng));
      if (stop.ctx.WaitFor(wait)) break;
      backoff = std::min(backoff * 2, options.backoff_max);
    }
  }
};

Xds::Xds(std::shared_ptr<Upstream> controller, XdsOptions options, ApplyFn clusters, ApplyFn listeners)
    : impl_(std::make_shared<Impl>()) {
  impl_->controller = std::move(controller);
  impl_->options = std::move(options);
  impl_->apply_clusters = std::move(clusters);
  impl_->apply_listeners = std::move(listeners);
}

Xds::~Xds() { Stop(); }

// Call at most once before Stop: assigning to a std::thread that is still joinable terminates the
// process.
void Xds::Start() {
  auto impl = impl_;
  impl->cds = std::thread([impl] {
    Impl::StreamDef d{"cds", "/envoy.service.cluster.v3.ClusterDiscoveryService/StreamClusters",
                      "type.googleapis.com/envoy.config.cluster.v3.Cluster", &impl->apply_clusters, &impl->cds_version};
    impl->Loop(d);
  });
  impl->lds = std::thread([impl] {
    // Clusters first: listeners route to them.
    {
      std::unique_lock lock(impl->mu);
      // A time-out is not an error: the listener stream then opens without clusters. If Stop ended
      // the wait, Loop returns at once.
      impl->cv.wait_for(lock, impl->options.initial_fetch_timeout,
                        [&] { return impl->clusters_applied || impl->stop.ctx.Done(); });
    }
    Impl::StreamDef d{"lds", "/envoy.service.listener.v3.ListenerDiscoveryService/StreamListeners",
                      "type.googleapis.com/envoy.config.listener.v3.Listener", &impl->apply_listeners,
                      &impl->lds_version};
    impl->Loop(d);
  });
}

// Blocks until both threads finish, so it must not be called from an apply callback, which runs on
// one of them. The joinable checks cover a Stop without Start and the destructor's call after an
// explicit Stop.
void Xds::Stop() {
  impl_->stop.cancel();
  impl_->cv.notify_all();
  if (impl_->cds.joinable()) impl_->cds.join();
  if (impl_->lds.joinable()) impl_->lds.join();
}

std::string Xds::ClusterVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cds_version;
}

std::string Xds::ListenerVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lds_version;
}

}  // namespace tools::standin

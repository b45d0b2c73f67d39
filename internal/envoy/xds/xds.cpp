#include "internal/envoy/xds/xds.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/modes/calling/calling.h"
#include "internal/envoy/xds/modes/serving/serving.h"
#include "internal/envoy/xds/modes/ingress/ingress.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/response.h"
#include "internal/envoy/xds/stream_policy.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "pendrel/pendrel.h"
#include "internal/ui/program/program.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/router.h"

namespace qx::envoy::xds {
namespace {

using ::envoy::config::cluster::v3::Cluster;
using ::envoy::config::listener::v3::Listener;
using ::envoy::service::discovery::v3::DiscoveryRequest;
using platform::Context;
using platform::Result;
using platform::Status;

constexpr std::string_view kClusterType = "type.googleapis.com/envoy.config.cluster.v3.Cluster";
constexpr std::string_view kListenerType = "type.googleapis.com/envoy.config.listener.v3.Listener";

template <class T>
using Set = std::shared_ptr<const std::vector<T>>;

// One resource type's state. Guarded by Handler::mu.
template <class T>
struct Slot {
  Set<T> current;
  uint64_t version = 0;
  Set<T> pending;                   // published by Update, not yet sent; null: nothing newer
  uint64_t pending_generation = 0;  // the Update that published `pending`
  uint64_t sent_generation = 0;     // the Update whose set `current` is
  int open_streams = 0;
};

struct Handler {
  std::mutex mu;
  std::condition_variable cv;  // any change of a slot, and streams whose peer went away
  Slot<Cluster> clusters;
  Slot<Listener> listeners;
  uint64_t generation = 0;  // Updates published so far
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<Handler> handler;
  ReaderFactory factory;
  std::function<void()> hook;
};
Globals& G() {
  static Globals g;
  return g;
}

std::shared_ptr<Handler> CurrentHandler() {
  std::lock_guard lock(G().mu);
  return G().handler;
}

// The configuration database through one labelled read-only transaction, closed when the
// reader goes.
class DatabaseReader : public modes::Reader {
 public:
  explicit DatabaseReader(storage::core::Rx rx) : rx_(std::move(rx)) {}
  ~DatabaseReader() override { storage::core::CloseReadOnly(rx_); }
  Result<std::vector<config::CallingApi>> ListCallingApis() override { return storage::core::ListCallingApis(rx_); }
  Result<std::vector<config::OAuthSession>> ListOAuthSessions() override {
    return storage::core::ListOAuthSessions(rx_);
  }
  Result<std::vector<config::ServingApi>> ListServingApis() override { return storage::core::ListServingApis(rx_); }
  Result<std::vector<encoders::protodescriptor::DescriptorRow>> ListDescriptors() override {
    auto stored = storage::core::ListDescriptors(rx_);
    if (!stored) return std::unexpected(stored.error());
    std::vector<encoders::protodescriptor::DescriptorRow> rows;
    for (auto& d : *stored) rows.push_back({std::move(d.Name), std::move(d.Value)});
    return rows;
  }
  Result<std::vector<config::IngressHost>> ListIngressHosts() override { return storage::core::ListIngressHosts(rx_); }
  Result<std::vector<config::Block>> ListBlocks() override { return storage::core::ListBlocks(rx_); }
  Result<config::Certificate> GetCertificate(std::string_view id) override {
    return storage::core::GetCertificate(rx_, id);
  }
  uint32_t PortValue(std::string_view key) override { return storage::core::PortValue(rx_, key); }
  Result<config::names::Backend> ResolveBackend(const Context& ctx, std::string_view reference) override {
    return config::names::ResolveBackend(ctx, reference);
  }
  void SendToProgram(const platform::Error& e) override { ui::program::SendToProgram(e); }

 private:
  storage::core::Rx rx_;
};

Result<std::unique_ptr<modes::Reader>> OpenReader(const Context& ctx, std::string_view label) {
  ReaderFactory factory;
  {
    std::lock_guard lock(G().mu);
    factory = G().factory;
  }
  if (factory) return factory(ctx, label);
  auto rx = storage::core::ReadOnlyConnection(ctx, label);
  if (!rx) return std::unexpected(rx.error());
  return std::unique_ptr<modes::Reader>(std::make_unique<DatabaseReader>(std::move(*rx)));
}

Result<std::vector<Cluster>> makeClusters(const Context& ctx) {
  std::vector<Cluster> out;
  out.push_back(constructors::cluster::WithHTTP2Socket(std::string(constructors::kControllerCluster),
                                                       base::ControllerSocketName()));
  auto rx = OpenReader(ctx, "xds make clusters");
  if (!rx) return std::unexpected(rx.error());
  auto calling = modes::calling::Clusters(ctx, **rx);
  std::move(calling.begin(), calling.end(), std::back_inserter(out));
  auto serving = modes::serving::Clusters(ctx, **rx);
  std::move(serving.begin(), serving.end(), std::back_inserter(out));
  auto ingress = modes::ingress::Clusters(ctx, **rx);
  std::move(ingress.begin(), ingress.end(), std::back_inserter(out));
  return out;
}

Result<std::vector<Listener>> makeListeners(const Context& ctx) {
  auto rx = OpenReader(ctx, "xds make listeners");
  if (!rx) return std::unexpected(rx.error());
  auto out = modes::calling::Listeners(**rx);
  auto serving = modes::serving::Listeners(**rx);
  std::move(serving.begin(), serving.end(), std::back_inserter(out));
  auto ingress = modes::ingress::Listeners(**rx);
  std::move(ingress.begin(), ingress.end(), std::back_inserter(out));
  return out;
}

// Cluster sets go out as soon as a stream can take them. A listener set waits until the
// cluster set of the same Update has gone out, unless no cluster stream is open.
bool MayTake(const Handler&, const Slot<Cluster>& slot) { return slot.pending != nullptr; }
bool MayTake(const Handler& h, const Slot<Listener>& slot) {
  return slot.pending != nullptr &&
         (h.clusters.sent_generation >= slot.pending_generation || h.clusters.open_streams == 0);
}

template <class T>
Slot<T>& SlotOf(Handler& h);
template <>
Slot<Cluster>& SlotOf<Cluster>(Handler& h) {
  return h.clusters;
}
template <>
Slot<Listener>& SlotOf<Listener>(Handler& h) {
  return h.listeners;
}

// Makes the pending set current when it may go out now. Called with mu held.
template <class T>
void TakePending(Handler& h) {
  auto& slot = SlotOf<T>(h);
  if (!MayTake(h, slot)) return;
  slot.current = std::move(slot.pending);
  slot.pending = nullptr;
  slot.version++;
  slot.sent_generation = slot.pending_generation;
  h.cv.notify_all();  // a listener stream may be waiting for this cluster set
}

// The type word of the log line: "cluster" for ".../envoy.config.cluster.v3.Cluster".
std::string TypeWord(std::string_view type_url) {
  auto dot = type_url.rfind('.');
  std::string word(dot == std::string_view::npos ? type_url : type_url.substr(dot + 1));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

void RunHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(G().mu);
    hook = G().hook;
  }
  if (hook) hook();
}

template <class T>
Status Stream(const Context& ctx, pendrel::BidiStream<DiscoveryRequest, std::string>& stream,
              std::string_view type_url) {
  const int64_t gid = process::GetGID();
  auto h = CurrentHandler();
  if (!h) return platform::Fail("xds is not initialized", platform::ErrorKind::kNotFound);
  auto& slot = SlotOf<T>(*h);
  {
    std::lock_guard lock(h->mu);
    slot.open_streams++;
    h->cv.notify_all();
  }
  // Registered before the lock is taken: OnDone runs at once when ctx has already ended.
  auto wake = ctx.OnDone([h] {
    std::lock_guard lock(h->mu);
    h->cv.notify_all();
  });
  struct Close {
    Handler& h;
    Slot<T>& slot;
    ~Close() {
      std::lock_guard lock(h.mu);
      slot.open_streams--;
      h.cv.notify_all();  // listener streams no longer wait for this cluster stream
    }
  } close{*h, slot};

  for (;;) {
    // 1. Envoy's next request.
    auto req = stream.Receive();
    if (!req) {
      if (pendrel::IsEOF(req.error())) return {};
      return std::unexpected(req.error());
    }
    platform::log::Debugf("Handler id=%05d xds discover %ss (v=%s)", gid, TypeWord(req->type_url()),
                          req->version_info());
    if (req->type_url() != type_url) {
      return platform::Fail(platform::Sprintf("invalid callback type %s", req->type_url()));
    }
    if (req->has_error_detail()) {
      platform::log::Warnf("envoy: %s set rejected (v=%s): %s", TypeWord(type_url), req->version_info(),
                           req->error_detail().message());
    }

    // 2. The set to answer with: the current one at once, or, after an acknowledgement or
    // a rejection, the next newer one.
    Set<T> set;
    uint64_t version = 0;
    {
      std::unique_lock lock(h->mu);
      const Answer answer = Decide(req->version_info(), req->has_error_detail(), slot.version);
      if (answer == Answer::kWaitForNewer) {
        const uint64_t held = slot.version;
        h->cv.wait(lock, [&] {
          TakePending<T>(*h);
          return slot.version > held || ctx.Done();
        });
        if (slot.version <= held) return {};  // the peer went away while waiting
      } else {
        TakePending<T>(*h);
      }
      set = slot.current;
      version = slot.version;
    }

    // 3. Send the whole set (a DiscoveryResponse, encoded in one pass). Sets are shared
    // and read-only; encoding only refreshes protobuf's atomic size caches, so several
    // streams may encode one set at once.
    std::vector<const google::protobuf::MessageLite*> resources;
    resources.reserve(set->size());
    for (const auto& r : *set) resources.push_back(&r);
    auto resp = EncodeResponse(std::to_string(version), req->type_url(), resources);
    if (!resp) return std::unexpected(resp.error());
    if (auto sent = stream.Send(*resp); !sent) return sent;

    // 4. The terminal UI shows the new revision.
    RunHook();
  }
}

}  // namespace

void SetReaderFactory(ReaderFactory factory) {
  std::lock_guard lock(G().mu);
  G().factory = std::move(factory);
}

void SetResponseHook(std::function<void()> hook) {
  std::lock_guard lock(G().mu);
  G().hook = std::move(hook);
}

Status Init() {
  const Context ctx = Context::Background();
  auto clusters = makeClusters(ctx);
  if (!clusters) return std::unexpected(clusters.error());
  auto listeners = makeListeners(ctx);
  if (!listeners) return std::unexpected(listeners.error());
  auto h = std::make_shared<Handler>();
  h->clusters.current = std::make_shared<const std::vector<Cluster>>(std::move(*clusters));
  h->clusters.version = 1;
  h->listeners.current = std::make_shared<const std::vector<Listener>>(std::move(*listeners));
  h->listeners.version = 1;
  std::lock_guard lock(G().mu);
  G().handler = std::move(h);
  return {};
}

void Install(platform::http::Router& router) {
  using Bidi = pendrel::BidiStream<DiscoveryRequest, std::string>;
  router.Handle(std::string(kStreamClustersPath),
                pendrel::HandleBidiStreaming<DiscoveryRequest, std::string>(
                    [](const Context& ctx, Bidi& s) { return Stream<Cluster>(ctx, s, kClusterType); }));
  router.Handle(std::string(kStreamListenersPath),
                pendrel::HandleBidiStreaming<DiscoveryRequest, std::string>(
                    [](const Context& ctx, Bidi& s) { return Stream<Listener>(ctx, s, kListenerType); }));
}

void Update(const Context& ctx) {
  if (ctx.Done()) return;
  auto clusters = makeClusters(ctx);
  if (!clusters) {
    platform::log::Errorf("Error making clusters %s", clusters.error());
    return;
  }
  auto listeners = makeListeners(ctx);
  if (!listeners) {
    platform::log::Errorf("Error making listeners %s", listeners.error());
    return;
  }
  auto h = CurrentHandler();
  if (ctx.Done() || !h) return;
  std::lock_guard lock(h->mu);
  const uint64_t generation = ++h->generation;
  h->clusters.pending = std::make_shared<const std::vector<Cluster>>(std::move(*clusters));
  h->clusters.pending_generation = generation;
  h->listeners.pending = std::make_shared<const std::vector<Listener>>(std::move(*listeners));
  h->listeners.pending_generation = generation;
  h->cv.notify_all();
}

uint64_t ClustersVersion() {
  auto h = CurrentHandler();
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  return h->clusters.version;
}

uint64_t ListenersVersion() {
  auto h = CurrentHandler();
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  return h->listeners.version;
}

void ResetForTest() {
  std::lock_guard lock(G().mu);
  G().handler.reset();
  G().factory = nullptr;
  G().hook = nullptr;
}

}  // namespace qx::envoy::xds

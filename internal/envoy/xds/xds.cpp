#include "internal/envoy/xds/xds.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/modes/calling/calling.h"
#include "internal/envoy/xds/modes/ingress/ingress.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/modes/serving/serving.h"
#include "internal/envoy/xds/response.h"
#include "internal/envoy/xds/stream_policy.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "pendrel/pendrel.h"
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

using Clock = std::chrono::steady_clock;

// A set as the streams send it: its resources encoded once by the rebuild that made it.
using Set = std::shared_ptr<const EncodedResources>;

// One resource type's state. Guarded by Handler::mu.
struct Slot {
  Set current;
  uint64_t version = 0;
  Set pending;                      // published by Update, not yet sent; null: nothing newer
  uint64_t pending_generation = 0;  // the Update that published `pending`
  uint64_t sent_generation = 0;     // the Update whose set `current` is
  int open_streams = 0;
};

struct Handler {
  std::mutex mu;
  std::condition_variable cv;  // any change of a slot, and streams whose peer went away
  Slot clusters;
  Slot listeners;
  uint64_t generation = 0;  // Updates published so far
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<Handler> handler;
  ReaderFactory factory;
  RebuildTimes times;
};
Globals& G() {
  static Globals g;
  return g;
}

std::shared_ptr<Handler> CurrentHandler() {
  std::lock_guard lock(G().mu);
  return G().handler;
}

// Everything one rebuild reads, loaded in one labelled read-only transaction that is
// closed before the sets are built. Each table is read and decoded once; backend
// references to calling and serving APIs resolve against the same listing.
class StoredConfiguration : public xds::modes::Reader {
 public:
  static Result<std::unique_ptr<xds::modes::Reader>> Load(const Context& ctx, std::string_view label) {
    auto rx = storage::core::ReadOnlyConnection(ctx, label);
    if (!rx) return std::unexpected(rx.error());
    storage::core::ReadOnlyScope scope(*rx);
    auto c = std::make_unique<StoredConfiguration>();
    c->calling_ = storage::core::ListCallingApis(*rx);
    c->sessions_ = storage::core::ListReadableOAuthSessions(*rx);
    c->serving_ = storage::core::ListServingApis(*rx);
    if (c->serving_ &&
        std::ranges::any_of(*c->serving_, [](const auto& a) { return a.GrpcJsonTranscoder.has_value(); })) {
      auto stored = storage::core::ListDescriptors(*rx);
      if (stored) {
        std::vector<encoders::protodescriptor::DescriptorRow> rows;
        rows.reserve(stored->size());
        for (auto& d : *stored) rows.push_back({std::move(d.Name), std::move(d.Value)});
        c->descriptors_ = std::move(rows);
      } else {
        c->descriptors_ = std::unexpected(stored.error());
      }
    }
    c->hosts_ = storage::core::ListIngressHosts(*rx);
    if (c->hosts_ && !c->hosts_->empty()) {
      c->blocks_ = storage::core::ListBlocks(*rx);
      c->https_port_ = storage::core::PortValue(*rx, "https-port");
      c->http_port_ = storage::core::PortValue(*rx, "http-port");
      for (const auto& host : *c->hosts_) {
        auto cert = storage::core::FindCertificate(*rx, host.Id);
        if (!cert) {
          c->certificates_.emplace(host.Id, std::unexpected(cert.error()));
        } else if (!*cert) {
          c->certificates_.emplace(host.Id, platform::Fail("no certificate", platform::ErrorKind::kNotFound));
        } else {
          c->certificates_.emplace(host.Id, std::move(**cert));
        }
      }
    }
    return std::unique_ptr<xds::modes::Reader>(std::move(c));
  }

  const Result<std::vector<config::CallingApi>>& ListCallingApis() override { return calling_; }
  const Result<std::vector<config::OAuthSession>>& ListOAuthSessions() override { return sessions_; }
  const Result<std::vector<config::ServingApi>>& ListServingApis() override { return serving_; }
  const Result<std::vector<encoders::protodescriptor::DescriptorRow>>& ListDescriptors() override {
    return descriptors_;
  }
  const Result<std::vector<config::IngressHost>>& ListIngressHosts() override { return hosts_; }
  const Result<std::vector<config::Block>>& ListBlocks() override { return blocks_; }
  Result<config::Certificate> GetCertificate(std::string_view id) override {
    auto it = certificates_.find(id);
    if (it == certificates_.end()) return platform::Fail("no certificate", platform::ErrorKind::kNotFound);
    return it->second;
  }
  uint32_t PortValue(std::string_view key) override {
    if (key == "https-port") return https_port_;
    if (key == "http-port") return http_port_;
    return 0;
  }
  // "calling:<id>", "retrier:<id>" and "serving:<id>" from the loaded APIs (as name
  // resolution would read them); everything else by name resolution.
  Result<config::names::Backend> ResolveBackend(const Context& ctx, std::string_view reference) override {
    const auto colon = reference.find(':');
    if (colon == std::string_view::npos || reference.find(':', colon + 1) != std::string_view::npos) {
      return config::names::ResolveBackend(ctx, reference);
    }
    const std::string_view kind = reference.substr(0, colon), id = reference.substr(colon + 1);
    if (kind == "serving") return ResolveApi(serving_, serving_by_id_, kind, id, reference);
    if (kind == "calling" || kind == "retrier") return ResolveApi(calling_, calling_by_id_, kind, id, reference);
    return config::names::ResolveBackend(ctx, reference);
  }
  void SendToProgram(const platform::Error& e) override { events::SendToProgram(e); }

 private:
  template <class Api>
  using Index = std::unordered_map<std::string_view, const Api*>;

  // The API's port with 127.0.0.1, else the socket of its kind.
  template <class Api>
  static Result<config::names::Backend> ResolveApi(const Result<std::vector<Api>>& listed, Index<Api>& index,
                                                   std::string_view kind, std::string_view id,
                                                   std::string_view reference) {
    const std::string failed = "failed to resolve name " + std::string(reference);
    if (!listed) return std::unexpected(config::names::ResolutionError(failed, listed.error()));
    if (index.empty()) {
      index.reserve(listed->size());
      for (const auto& api : *listed) index.emplace(api.Id, &api);  // the first of an id wins
    }
    auto it = index.find(id);
    if (it == index.end()) return std::unexpected(config::names::ResolutionError(failed));
    const Api& api = *it->second;
    // Port 0 means no port: the listener is on the socket.
    if (api.Port && *api.Port != 0)
      return config::names::Backend{.host = "127.0.0.1", .port = static_cast<int>(*api.Port)};
    if (kind == "calling") return config::names::Backend{.socket_path = base::CallingSocketName(api.Id)};
    if (kind == "retrier") return config::names::Backend{.socket_path = base::RetrierSocketName(api.Id)};
    return config::names::Backend{.socket_path = base::ServingSocketName(api.Id)};
  }

  Result<std::vector<config::CallingApi>> calling_;
  Result<std::vector<config::OAuthSession>> sessions_;
  Result<std::vector<config::ServingApi>> serving_;
  Result<std::vector<encoders::protodescriptor::DescriptorRow>> descriptors_ =
      std::vector<encoders::protodescriptor::DescriptorRow>{};
  Result<std::vector<config::IngressHost>> hosts_;
  Result<std::vector<config::Block>> blocks_ = std::vector<config::Block>{};
  std::map<std::string, Result<config::Certificate>, std::less<>> certificates_;
  uint32_t https_port_ = 443, http_port_ = 80;
  Index<config::CallingApi> calling_by_id_;
  Index<config::ServingApi> serving_by_id_;
};

Result<std::unique_ptr<xds::modes::Reader>> OpenReader(const Context& ctx, std::string_view label) {
  ReaderFactory factory;
  {
    std::lock_guard lock(G().mu);
    factory = G().factory;
  }
  if (factory) return factory(ctx, label);
  return StoredConfiguration::Load(ctx, label);
}

// The buffer of the last set of a type that no stream holds any longer. The next set of
// that type is written into it: its pages are already in memory, where a new buffer of
// megabytes would fault in page by page on every rebuild.
struct SpareBuffer {
  std::mutex mu;
  std::string bytes;  // guarded by mu
  size_t last = 0;    // the size of the last set made; guarded by mu
};

SpareBuffer& SpareFor(std::string_view type_url) {
  static auto* const clusters = new SpareBuffer;
  static auto* const listeners = new SpareBuffer;
  return type_url == kClusterType ? *clusters : *listeners;
}

// Encodes one set while it is built: each resource as it is handed over, into the spare
// buffer of its type. The time spent encoding is counted apart from the building.
class SetEncoder {
 public:
  explicit SetEncoder(std::string_view type_url) : spare_(SpareFor(type_url)), encoder_(type_url, TakeSpare(spare_)) {}

  void Add(const google::protobuf::MessageLite& resource) {
    const auto t0 = Clock::now();
    (void)encoder_.Add(resource);  // a failure is kept and reported by Finish
    time_ += Clock::now() - t0;
  }

  std::chrono::nanoseconds time() const { return time_; }

  // The set; its buffer goes back to the spare once no stream holds the set.
  Result<Set> Finish() {
    const auto t0 = Clock::now();
    auto encoded = std::move(encoder_).Finish();
    time_ += Clock::now() - t0;
    if (!encoded) return std::unexpected(encoded.error());
    {
      std::lock_guard lock(spare_.mu);
      spare_.last = encoded->bytes.size();
    }
    return std::shared_ptr<const EncodedResources>(
        new EncodedResources(std::move(*encoded)), [&spare = spare_](const EncodedResources* done) {
          std::unique_ptr<EncodedResources> owned(const_cast<EncodedResources*>(done));
          std::lock_guard lock(spare.mu);
          if (owned->bytes.capacity() > spare.bytes.capacity()) {
            spare.bytes.swap(owned->bytes);
          }
        });
  }

 private:
  // The spare, or a buffer sized for the last set while every stream still holds that
  // one, so that the set is written without growing its buffer along the way.
  static std::string TakeSpare(SpareBuffer& spare) {
    std::string bytes;
    size_t last = 0;
    {
      std::lock_guard lock(spare.mu);
      bytes.swap(spare.bytes);
      last = spare.last;
    }
    if (bytes.capacity() < last) {
      bytes.clear();  // what it held is not copied along
      bytes.reserve(last + last / 8);
    }
    return bytes;
  }

  SpareBuffer& spare_;
  ResourceEncoder encoder_;
  std::chrono::nanoseconds time_{0};
};

void makeClusters(const Context& ctx, xds::modes::Reader& rx, const std::function<void(Cluster&&)>& emit) {
  emit(xds::constructors::cluster::Controller(std::string(xds::constructors::kControllerCluster),
                                              base::ControllerSocketName()));
  xds::modes::calling::Clusters(ctx, rx, emit);
  xds::modes::serving::Clusters(ctx, rx, emit);
  xds::modes::ingress::Clusters(ctx, rx, emit);
}

void makeListeners(xds::modes::Reader& rx, const std::function<void(Listener&&)>& emit) {
  xds::modes::calling::Listeners(rx, emit);
  xds::modes::serving::Listeners(rx, emit);
  xds::modes::ingress::Listeners(rx, emit);
}

struct Built {
  Set clusters;
  Set listeners;
};

// Reads the configuration, builds both sets and encodes them (each resource as soon as it
// is built, so that it is still in the cache); records and logs the times.
Result<Built> Rebuild(const Context& ctx) {
  RebuildTimes times;
  const auto t0 = Clock::now();
  auto rx = OpenReader(ctx, "xds read configuration");
  if (!rx) return std::unexpected(platform::Errorf("Error making clusters %w", rx.error()));
  const auto t1 = Clock::now();
  Built built;
  {
    SetEncoder encoder(kClusterType);
    makeClusters(ctx, **rx, [&encoder](Cluster&& c) { encoder.Add(c); });
    auto encoded = encoder.Finish();
    if (!encoded) return std::unexpected(platform::Errorf("Error making clusters %w", encoded.error()));
    built.clusters = std::move(*encoded);
    times.encode = encoder.time();
    times.clusters = Clock::now() - t1 - encoder.time();
  }
  {
    const auto t2 = Clock::now();
    SetEncoder encoder(kListenerType);
    makeListeners(**rx, [&encoder](Listener&& l) { encoder.Add(l); });
    auto encoded = encoder.Finish();
    if (!encoded) return std::unexpected(platform::Errorf("Error making listeners %w", encoded.error()));
    built.listeners = std::move(*encoded);
    times.encode += encoder.time();
    times.listeners = Clock::now() - t2 - encoder.time();
  }
  rx->reset();
  times.read = t1 - t0;
  times.total = Clock::now() - t0;
  times.cluster_count = built.clusters->count;
  times.listener_count = built.listeners->count;
  times.cluster_bytes = built.clusters->bytes.size();
  times.listener_bytes = built.listeners->bytes.size();
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    platform::log::Debugf(
        "xds rebuild %.1f ms: read %.1f ms, clusters %.1f ms (%d, %d bytes), listeners %.1f ms (%d, %d bytes), "
        "encode %.1f ms",
        ms(times.total), ms(times.read), ms(times.clusters), times.cluster_count, times.cluster_bytes,
        ms(times.listeners), times.listener_count, times.listener_bytes, ms(times.encode));
  }
  std::lock_guard lock(G().mu);
  G().times = times;
  return built;
}

// Cluster sets go out as soon as a stream can take them. A listener set waits until the
// cluster set of the same Update has gone out, unless no cluster stream is open.
bool MayTake(const Handler& h, const Slot& slot) {
  if (slot.pending == nullptr) return false;
  if (&slot == &h.clusters) return true;
  return h.clusters.sent_generation >= slot.pending_generation || h.clusters.open_streams == 0;
}

// Makes the pending set current when it may go out now. Called with mu held.
void TakePending(Handler& h, Slot& slot) {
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

Status Stream(const Context& ctx, pendrel::BidiStream<DiscoveryRequest, std::string>& stream, std::string_view type_url,
              const std::function<void()>& after_response) {
  const int64_t gid = system::process::GetGID();
  auto h = CurrentHandler();
  if (!h) return platform::Fail("xds is not initialized", platform::ErrorKind::kNotFound);
  Slot& slot = type_url == kClusterType ? h->clusters : h->listeners;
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
    Slot& slot;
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
      if (pendrel::IsEof(req.error())) return {};
      return std::unexpected(req.error());
    }
    if (platform::log::Enabled(platform::log::Level::kDebug)) {
      platform::log::Debugf("Handler id=%05d xds discover %ss (v=%s)", gid, TypeWord(req->type_url()),
                            req->version_info());
    }
    if (req->type_url() != type_url) {
      return platform::Fail(platform::Sprintf("invalid callback type %s", req->type_url()));
    }
    if (req->has_error_detail()) {
      platform::log::Warnf("envoy: %s set rejected (v=%s): %s", TypeWord(type_url), req->version_info(),
                           req->error_detail().message());
    }

    // 2. The set to answer with: the current one at once, or, after an acknowledgement or
    // a rejection, the next newer one.
    Set set;
    uint64_t version = 0;
    {
      std::unique_lock lock(h->mu);
      const Answer answer = Decide(req->version_info(), req->has_error_detail(), slot.version);
      if (answer == Answer::kWaitForNewer) {
        const uint64_t held = slot.version;
        h->cv.wait(lock, [&] {
          TakePending(*h, slot);
          return slot.version > held || ctx.Done();
        });
        if (slot.version <= held) return {};  // the peer went away while waiting
      } else {
        TakePending(*h, slot);
      }
      set = slot.current;
      version = slot.version;
    }

    // 3. Send the whole set: its resources were encoded by the rebuild; only the version
    // and the fixed fields are added here. Sets are shared and read-only.
    auto resp = EncodeResponse(std::to_string(version), *set);
    if (!resp) return std::unexpected(resp.error());
    if (auto sent = stream.Send(*resp); !sent) return sent;

    // 4. The terminal UI shows the new revision.
    if (after_response) after_response();
  }
}

}  // namespace

void SetReaderFactory(ReaderFactory factory) {
  std::lock_guard lock(G().mu);
  G().factory = std::move(factory);
}

Status Init() {
  auto built = Rebuild(Context::Background());
  if (!built) return std::unexpected(built.error());
  auto h = std::make_shared<Handler>();
  h->clusters.current = std::move(built->clusters);
  h->clusters.version = 1;
  h->listeners.current = std::move(built->listeners);
  h->listeners.version = 1;
  std::lock_guard lock(G().mu);
  G().handler = std::move(h);
  return {};
}

void Install(platform::http::Router& router, std::function<void()> after_response) {
  using Bidi = pendrel::BidiStream<DiscoveryRequest, std::string>;
  router.Handle(std::string(kStreamClustersPath), pendrel::HandleBidiStreaming<DiscoveryRequest, std::string>(
                                                      [after_response](const Context& ctx, Bidi& s) {
                                                        return Stream(ctx, s, kClusterType, after_response);
                                                      }));
  router.Handle(std::string(kStreamListenersPath), pendrel::HandleBidiStreaming<DiscoveryRequest, std::string>(
                                                       [after_response](const Context& ctx, Bidi& s) {
                                                         return Stream(ctx, s, kListenerType, after_response);
                                                       }));
}

void Update(const Context& ctx) {
  if (ctx.Done()) return;
  auto built = Rebuild(ctx);
  if (!built) {
    platform::log::Errorf("%s", built.error());
    return;
  }
  auto h = CurrentHandler();
  if (ctx.Done() || !h) return;
  std::lock_guard lock(h->mu);
  const uint64_t generation = ++h->generation;
  h->clusters.pending = std::move(built->clusters);
  h->clusters.pending_generation = generation;
  h->listeners.pending = std::move(built->listeners);
  h->listeners.pending_generation = generation;
  h->cv.notify_all();
}

RebuildTimes LastRebuildTimes() {
  std::lock_guard lock(G().mu);
  return G().times;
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
}

}  // namespace qx::envoy::xds

// envoy-standin: a small data plane that holds to the exchanges QX relies on Envoy for.
// Started as Envoy is: "-c" bootstrap path, "-l" level, "--component-log-level",
// "--base-id". SIGUSR1 reopens the access logs; SIGINT and SIGTERM stop it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "envoy/config/bootstrap/v3/bootstrap.pb.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/extensions/resource_monitors/downstream_connections/v3/downstream_connections.pb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"
#include "tools/standin/admin.h"
#include "tools/standin/listeners.h"
#include "tools/standin/place.h"
#include "tools/standin/proxy.h"
#include "tools/standin/xds.h"

namespace log = platform::log;
using platform::Sprintf;

namespace {

struct Args {
  std::string config_path;
  std::string level = "info";
};

// Returns 1 so that main can hand the result straight on as the exit status.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "envoy-standin: %s\nusage: envoy -c <bootstrap.json> [-l <level>] "
               "[--component-log-level <c:l,...>] [--base-id <n>]\n",
               why.c_str());
  return 1;
}

// A flag and its value are two separate words, so "--log-level=debug" is an unknown argument. A
// flag given twice keeps its last value. On false, `err` holds the reason and `a` may be partly
// filled.
bool ParseArgs(int argc, char** argv, Args* a, std::string* err) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index on to the value, so the loop then steps past it: with "-l" at i =
    // 3 it takes argv[4], and the next flag is read at 5. The next word is taken whatever it looks
    // like, so "-c -l" makes "-l" the path.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *err = "missing value for " + arg;
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // Flags that have no effect here still use up their value; otherwise that value would come
    // round as an unknown argument and stop the start.
    std::string ignored;
    if (arg == "-c" || arg == "--config-path") {
      if (!value(&a->config_path)) return false;
    } else if (arg == "-l" || arg == "--log-level") {
      if (!value(&a->level)) return false;
    } else if (arg == "--component-log-level" || arg == "--base-id" || arg == "--log-format") {
      if (!value(&ignored)) return false;
    } else {
      *err = "unknown argument " + arg;
      return false;
    }
  }
  // Catches an empty path given with "-c" as well as a missing flag.
  if (a->config_path.empty()) {
    *err = "no configuration file (-c)";
    return false;
  }
  return true;
}

// Folds Envoy's level names into those passed to the logger: "trace" becomes "debug", "critical"
// and "off" both become "error". A name the logger refuses is warned about and does not stop the
// start.
void SetLevel(const std::string& level) {
  std::string l = level;
  if (l == "trace") l = "debug";
  if (l == "warning") l = "warn";
  if (l == "critical" || l == "off") l = "error";
  if (!log::SetLevelByName(l)) log::Warnf("standin: unknown log level %s", level);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string err;
  if (!ParseArgs(argc, argv, &args, &err)) return Usage(err);
  SetLevel(args.level);

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  // Has to come before the reactor, discovery and admin are created. A thread without this mask
  // could receive SIGTERM itself, and the default action would end the process before sigwait and
  // the ordered shutdown below saw it.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  // 1. The bootstrap. Types that appear only inside its Any values are linked in here, so
  // that the JSON reader knows them.
  (void)envoy::extensions::resource_monitors::downstream_connections::v3::DownstreamConnectionsConfig::descriptor();
  std::ifstream in(args.config_path);
  if (!in) {
    log::Errorf("standin: cannot read %s", args.config_path);
    return 1;
  }
  // The text is kept whole because the admin interface is given it again as bootstrap_json.
  std::stringstream text;
  text << in.rdbuf();
  envoy::config::bootstrap::v3::Bootstrap boot;
  // Default options do not ignore unknown fields, so a misspelt field in the bootstrap fails the
  // parse and the start.
  google::protobuf::util::JsonParseOptions jopts;
  if (auto st = google::protobuf::util::JsonStringToMessage(text.str(), &boot, jopts); !st.ok()) {
    log::Errorf("standin: bootstrap %s: %s", args.config_path, st.ToString());
    return 1;
  }
  if (!boot.admin().address().has_pipe()) {
    log::Errorf("standin: bootstrap %s: admin.address must be a pipe", args.config_path);
    return 1;
  }

  // The overload manager: the global downstream connection limit is kept; other monitors
  // are read and not acted on.
  int64_t max_connections = 0;
  // Monitors are told apart by the type in their Any, not by name. If several carry a connection
  // limit the last one counts; with none, max_connections stays 0, which means no limit.
  for (const auto& m : boot.overload_manager().resource_monitors()) {
    envoy::extensions::resource_monitors::downstream_connections::v3::DownstreamConnectionsConfig dc;
    if (!m.typed_config().Is<decltype(dc)>()) continue;
    if (!m.typed_config().UnpackTo(&dc) || dc.max_active_downstream_connections() <= 0) {
      log::Errorf("standin: bootstrap %s: resource monitor %s: max_active_downstream_connections must be above 0",
                  args.config_path, m.name());
      return 1;
    }
    max_connections = dc.max_active_downstream_connections();
  }
  // A place per connection of every listener and of the admin interface together.
  std::function<std::shared_ptr<void>()> admit;
  if (max_connections > 0) {
    // Copies of this function share one counter through the captured pointer, so listeners and
    // admin draw on the same places. With a limit of 2 the third caller gets null until one of the
    // first two handles is dropped.
    admit = [active = std::make_shared<std::atomic<int64_t>>(0), max_connections] {
      return tools::standin::TakePlace(active, max_connections);
    };
  }

  // Locals are destroyed in reverse order, so the reactor outlasts the cluster table and the
  // listeners built on it, and the logs and the request counter outlast the listeners that hold
  // pointers to them. Keep this order of declarations.
  platform::http::Reactor reactor(4);
  tools::standin::AccessLogFiles logs;
  std::atomic<uint64_t> requests{0};
  tools::standin::ClusterTable clusters(reactor);
  tools::standin::ListenerManager listeners(reactor, tools::standin::ProxyEnv{&clusters, &logs, &requests}, admit);

  // 2. Static resources.
  std::map<std::string, std::shared_ptr<const tools::standin::ClusterSpec>> static_clusters;
  for (const auto& c : boot.static_resources().clusters()) {
    // A static resource that cannot be built ends the start with status 1, unlike a discovered
    // one, which is only reported back. No listener is bound yet at this point.
    auto spec = tools::standin::BuildCluster(c);
    if (!spec) {
      log::Errorf("standin: bootstrap: %s", spec.error().message());
      return 1;
    }
    static_clusters[c.name()] = *spec;
  }
  // The table is filled before a listener is bound, so the first request already finds the static
  // clusters.
  clusters.Replace(static_clusters);
  std::vector<std::shared_ptr<const tools::standin::ListenerSpec>> static_listeners;
  for (const auto& l : boot.static_resources().listeners()) {
    auto spec = tools::standin::BuildListener(l);
    if (!spec) {
      log::Errorf("standin: bootstrap: %s", spec.error().message());
      return 1;
    }
    static_listeners.push_back(*spec);
  }

  // 3. Discovery: a rejected resource keeps its previous version.
  std::mutex apply_mu;
  std::map<std::string, std::shared_ptr<const tools::standin::ClusterSpec>> dyn_clusters;
  std::map<std::string, std::shared_ptr<const tools::standin::ListenerSpec>> dyn_listeners;
  // Each update is the full set: `next` starts from the static clusters alone, so a discovered
  // cluster missing from `resources` is dropped. Good entries take effect even when others fail.
  // The result is empty on success, otherwise the errors joined as "a; b".
  auto apply_clusters = [&](const std::vector<const google::protobuf::Any*>& resources) {
    std::lock_guard lock(apply_mu);
    std::vector<std::string> errors;
    auto next = static_clusters;
    for (const auto* any : resources) {
      envoy::config::cluster::v3::Cluster c;
      if (!any->UnpackTo(&c)) {
        errors.push_back("cannot decode a " + any->type_url());
        continue;
      }
      // A static cluster is never replaced by discovery; the update of it is ignored.
      if (static_clusters.contains(c.name())) continue;
      // Static names were skipped above, so a hit here is a name already met in this same update,
      // and the earlier entry stays.
      if (next.contains(c.name())) {
        errors.push_back(Sprintf("duplicate cluster %s found", c.name()));
        continue;
      }
      auto spec = tools::standin::BuildCluster(c);
      if (!spec) {
        errors.push_back(spec.error().message());
        // The last version that could be built stays in use. A cluster with no such version is
        // simply absent from `next`, and requests routed to it get a 503.
        if (auto old = dyn_clusters.find(c.name()); old != dyn_clusters.end()) next[c.name()] = old->second;
        continue;
      }
      next[c.name()] = *spec;
    }
    dyn_clusters = next;
    clusters.Replace(next);
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
    return out;
  };
  // Works as apply_clusters does, with one difference: static names are in `next` from the start,
  // so a discovered listener of the same name is reported as a duplicate instead of being passed
  // over in silence.
  auto apply_listeners = [&](const std::vector<const google::protobuf::Any*>& resources) {
    std::lock_guard lock(apply_mu);
    std::vector<std::string> errors;
    std::map<std::string, std::shared_ptr<const tools::standin::ListenerSpec>> next;
    for (const auto& s : static_listeners) next[s->name] = s;
    for (const auto* any : resources) {
      envoy::config::listener::v3::Listener l;
      if (!any->UnpackTo(&l)) {
        errors.push_back("cannot decode a " + any->type_url());
        continue;
      }
      if (next.contains(l.name())) {
        errors.push_back(Sprintf("duplicate listener %s found", l.name()));
        continue;
      }
      auto spec = tools::standin::BuildListener(l);
      if (!spec) {
        errors.push_back(spec.error().message());
        if (auto old = dyn_listeners.find(l.name()); old != dyn_listeners.end()) next[l.name()] = old->second;
        continue;
      }
      next[l.name()] = *spec;
    }
    std::vector<std::shared_ptr<const tools::standin::ListenerSpec>> list;
    for (const auto& [name, s] : next) list.push_back(s);
    // Apply receives the whole wanted set, static listeners included. Its bind errors join the
    // build errors in the text returned to discovery.
    auto bind_errors = listeners.Apply(list);
    errors.insert(errors.end(), bind_errors.begin(), bind_errors.end());
    dyn_listeners = next;
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
    return out;
  };
  if (!static_listeners.empty()) {
    // An empty update leaves just the static listeners in `next`, so this binds them before
    // discovery starts. A failure is logged and the process keeps running.
    if (auto e = apply_listeners({}); !e.empty()) log::Errorf("standin: bootstrap listeners: %s", e);
  }

  std::unique_ptr<tools::standin::Xds> xds;
  const auto& dyn = boot.dynamic_resources();
  if (dyn.has_cds_config() || dyn.has_lds_config()) {
    // When both sources are set, only the CDS one is read for the server and its options; the
    // single Xds object then delivers clusters and listeners through the two callbacks.
    const auto& src = dyn.has_cds_config() ? dyn.cds_config() : dyn.lds_config();
    const auto& api = src.api_config_source();
    if (api.api_type() != envoy::config::core::v3::ApiConfigSource::GRPC || api.grpc_services_size() == 0 ||
        !api.grpc_services(0).has_envoy_grpc()) {
      log::Errorf("standin: bootstrap: only GRPC config sources on an envoy_grpc cluster are supported");
      return 1;
    }
    // The control plane's cluster must be static, since it is needed before discovery can deliver
    // anything.
    auto spec = static_clusters.find(api.grpc_services(0).envoy_grpc().cluster_name());
    if (spec == static_clusters.end()) {
      log::Errorf("standin: bootstrap: unknown cluster %s", api.grpc_services(0).envoy_grpc().cluster_name());
      return 1;
    }
    // Discovery keeps connections of its own (Envoy's main thread), apart from those that
    // carry the requests' streams (its workers'), which may sit idle between requests.
    auto controller = std::make_shared<tools::standin::Upstream>(reactor, spec->second);
    tools::standin::XdsOptions o;
    boot.node().SerializeToString(&o.node_binary);
    o.node_first_only = api.set_node_on_first_message_only();
    if (src.has_initial_fetch_timeout()) {
      // Whole seconds and nanoseconds become milliseconds: 1 s and 500000000 ns give 1500. A part
      // below one millisecond is cut off.
      o.initial_fetch_timeout = std::chrono::milliseconds(src.initial_fetch_timeout().seconds() * 1000 +
                                                          src.initial_fetch_timeout().nanos() / 1000000);
    }
    // Only built here; Start comes after the admin interface is up, so a failed admin start
    // returns before discovery begins. Both callbacks refer to locals of main, so Stop must run
    // before main returns.
    xds = std::make_unique<tools::standin::Xds>(controller, o, apply_clusters, apply_listeners);
  }

  // 4. Admin.
  auto sources = std::make_shared<tools::standin::AdminSources>();
  sources->bootstrap_json = text.str();
  sources->node_id = boot.node().id();
  sources->node_cluster = boot.node().cluster();
  for (const auto& [name, s] : static_clusters) sources->static_clusters.insert(name);
  sources->listeners = [&listeners] { return listeners.Statuses(); };
  sources->clusters = [&clusters] { return clusters.Snapshot(); };
  sources->cds_version = [&xds] { return xds ? xds->ClusterVersion() : std::string(); };
  sources->lds_version = [&xds] { return xds ? xds->ListenerVersion() : std::string(); };
  // SIGTERM is blocked, so it stays pending until sigwait takes it, and a quit by way of admin
  // runs the same shutdown as a signal from outside.
  sources->quit = [] { kill(getpid(), SIGTERM); };
  sources->start = std::chrono::steady_clock::now();
  sources->requests = &requests;
  auto admin = tools::standin::StartAdmin(reactor, boot.admin().address().pipe().path(), sources, admit);
  if (!admin) {
    log::Errorf("standin: admin: %s", admin.error().message());
    return 1;
  }
  log::Infof("standin: admin on %s", boot.admin().address().pipe().path());
  if (xds) xds->Start();

  // 5. Signals.
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      log::Infof("standin: reopening access logs");
      // After a log file has been renamed, this makes the writer leave the renamed file and open a
      // new one under the configured path.
      logs.Reopen();
      continue;
    }
    log::Infof("standin: caught %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
    break;
  }
  // Discovery stops before the listeners, because an update handled in between would have
  // apply_listeners bind them again.
  if (xds) xds->Stop();
  listeners.StopAll();
  // Comes after the listeners have stopped: EndDrains cancels the drains registered at that
  // moment, and a request that ended later would add one it does not cancel.
  tools::standin::EndDrains(std::chrono::seconds(5));
  (void)(*admin)->Shutdown();
  admin->reset();
  // Closing a unix socket does not remove its file, so the path is cleared here.
  unlink(boot.admin().address().pipe().path().c_str());
  return 0;
}

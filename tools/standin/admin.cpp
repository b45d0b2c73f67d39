/*
 * Answers the admin endpoints by rendering the current state as Envoy-style JSON or short text.
 * StartAdmin installs one handler that picks a body function by request path, and the body
 * functions pull what they need from AdminSources at call time, so nothing is cached here.
 * ListenersJson and ClustersJson fill Envoy's admin protobuf messages and print them, while server
 * info, stats and the config dump are assembled by hand as ordered JSON, whose keys come out in
 * the order they are written.
 */
#include "tools/standin/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <re2/re2.h>
#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/server.h"
#include "tools/standin/upstream.h"

namespace tools::standin {
namespace {

using nlohmann::ordered_json;
using platform::Sprintf;

// Keeps the field names of the .proto files, such as listener_statuses. Protobuf's JSON printer
// would otherwise write them in lowerCamelCase, as listenerStatuses.
std::string ProtoJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.add_whitespace = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

void SetAddress(const Endpoint& e, envoy::config::core::v3::Address* a) {
  if (e.pipe) {
    a->mutable_pipe()->set_path(e.path);
  } else {
    a->mutable_socket_address()->set_address(e.host);
    a->mutable_socket_address()->set_port_value(e.port);
  }
}

// Parses without exceptions: the false argument makes the parser return a discarded value for
// malformed or empty text, which becomes {} here. A spec without usable JSON still gets its entry
// in the config dump that way.
ordered_json ParseOr(const std::string& text) {
  auto j = ordered_json::parse(text, nullptr, false);
  return j.is_discarded() ? ordered_json::object() : j;
}

// Returns the first value stored under the name. A query that does not parse, a missing name and
// an empty value all give an empty string, so callers cannot tell them apart; for the stats filter
// each of them means no filter.
std::string QueryParam(const std::string& raw_query, const std::string& name) {
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return "";
  for (auto p : *params) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

}  // namespace

// The uptime is a difference on the steady clock, so setting the system time does not move it.
// Both uptime fields carry the same number.
std::string ServerInfoJson(const AdminSources& s) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.start).count();
  int major = 0, minor = 0, patch = 0;
  // Splits the version for the numeric fields: "1.31.0" gives 1, 31 and 0. A part that does not
  // parse keeps its 0.
  std::sscanf(kVersionNumber, "%d.%d.%d", &major, &minor, &patch);
  ordered_json j;
  j["version"] = Sprintf("standin/%s/Clean/RELEASE/OpenSSL", kVersionNumber);
  j["state"] = "LIVE";
  j["hot_restart_version"] = "disabled";
  j["command_line_options"] = ordered_json::object();
  j["node"] = {{"id", s.node_id},
               {"cluster", s.node_cluster},
               {"user_agent_name", "envoy"},
               {"user_agent_build_version",
                {{"version", {{"major_number", major}, {"minor_number", minor}, {"patch", patch}}},
                 {"metadata", {{"build.type", "RELEASE"}, {"revision.status", "Clean"}, {"standin", true}}}}}};
  j["uptime_current_epoch"] = Sprintf("%ds", uptime);
  j["uptime_all_epochs"] = Sprintf("%ds", uptime);
  return j.dump(2) + "\n";
}

std::string ListenersJson(const AdminSources& s) {
  envoy::admin::v3::Listeners out;
  for (const auto& l : s.listeners()) {
    auto* st = out.add_listener_statuses();
    st->set_name(l.name);
    SetAddress(l.local, st->mutable_local_address());
  }
  return ProtoJson(out);
}

std::string ClustersJson(const AdminSources& s) {
  envoy::admin::v3::Clusters out;
  // clusters() returns the map by value, so the loop walks its own copy, and the shared pointers
  // in it keep each Upstream alive until the loop ends.
  for (const auto& [name, up] : s.clusters()) {
    auto* cs = out.add_cluster_statuses();
    cs->set_name(name);
    // ConfigDumpJson separates static from dynamic clusters by the same test, so the two endpoints
    // agree.
    cs->set_added_via_api(!s.static_clusters.contains(name));
    auto* h = cs->add_host_statuses();
    SetAddress(up->spec().endpoint, h->mutable_address());
    // Health and weight are constants; nothing measured goes into them.
    h->mutable_health_status()->set_eds_health_status(envoy::config::core::v3::HEALTHY);
    h->set_weight(1);
    if (up->spec().dns) h->set_hostname(up->spec().endpoint.host);
  }
  return ProtoJson(out);
}

std::string StatsJson(const AdminSources& s, const std::string& filter) {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.start).count();
  std::vector<std::pair<std::string, int64_t>> stats = {
      {"cluster_manager.active_clusters", static_cast<int64_t>(s.clusters().size())},
      {"http.downstream_rq_total", s.requests ? static_cast<int64_t>(s.requests->load()) : 0},
      {"listener_manager.total_listeners_active", static_cast<int64_t>(s.listeners().size())},
      {"server.live", 1},
      {"server.uptime", uptime},
  };
  std::unique_ptr<RE2> re;
  if (!filter.empty()) re = std::make_unique<RE2>(filter, RE2::Quiet);
  ordered_json list = ordered_json::array();
  for (const auto& [name, value] : stats) {
    // PartialMatch is unanchored: the filter "server" keeps server.live and server.uptime. A
    // pattern that does not compile drops every stat instead of failing the request, and the Quiet
    // option keeps RE2 from logging it.
    if (re && (!re->ok() || !RE2::PartialMatch(name, *re))) continue;
    list.push_back({{"name", name}, {"value", value}});
  }
  return ordered_json{{"stats", list}}.dump(2) + "\n";
}

std::string ConfigDumpJson(const AdminSources& s) {
  ordered_json boot = {{"@type", "type.googleapis.com/envoy.admin.v3.BootstrapConfigDump"},
                       {"bootstrap", ParseOr(s.bootstrap_json)}};
  ordered_json clusters = {{"@type", "type.googleapis.com/envoy.admin.v3.ClustersConfigDump"},
                           {"version_info", s.cds_version()},
                           {"static_clusters", ordered_json::array()},
                           {"dynamic_active_clusters", ordered_json::array()}};
  for (const auto& [name, up] : s.clusters()) {
    auto c = ParseOr(up->spec().json);
    // Setting @type first makes it the first key of the ordered object; update then adds the
    // fields of the spec behind it. The listeners below are built the same way.
    ordered_json resource = {{"@type", "type.googleapis.com/envoy.config.cluster.v3.Cluster"}};
    resource.update(c);
    if (s.static_clusters.contains(name)) {
      clusters["static_clusters"].push_back({{"cluster", resource}});
    } else {
      clusters["dynamic_active_clusters"].push_back({{"version_info", s.cds_version()}, {"cluster", resource}});
    }
  }
  ordered_json listeners = {{"@type", "type.googleapis.com/envoy.admin.v3.ListenersConfigDump"},
                            {"version_info", s.lds_version()},
                            {"dynamic_listeners", ordered_json::array()}};
  for (const auto& l : s.listeners()) {
    ordered_json resource = {{"@type", "type.googleapis.com/envoy.config.listener.v3.Listener"}};
    resource.update(ParseOr(l.json));
    listeners["dynamic_listeners"].push_back(
        {{"name", l.name}, {"active_state", {{"version_info", s.lds_version()}, {"listener", resource}}}});
  }
  return ordered_json{{"configs", {boot, clusters, listeners}}}.dump(2) + "\n";
}

platform::Result<std::unique_ptr<platform::http::Server>> StartAdmin(platform::http::Reactor& reactor,
                                                                     const std::string& socket_path,
                                                                     std::shared_ptr<AdminSources> src,
                                                                     std::function<std::shared_ptr<void>()> admit) {
  // The handler holds its own shared_ptr to the sources, so they live as long as the handler does,
  // whatever the caller does with its copy.
  auto handler = [src](platform::http::Request& req, platform::http::ResponseWriter& w) {
    const std::string& p = req.path;
    auto json = [&](const std::string& body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    const bool want_json = QueryParam(req.raw_query, "format") == "json";
    if (p == "/ready") {
      w.Header().Set("Content-Type", "text/plain; charset=UTF-8");
      w.WriteHeader(200);
      (void)w.Write("LIVE\n");
    } else if (p == "/server_info") {
      json(ServerInfoJson(*src));
    } else if (p == "/listeners") {
      if (want_json) {
        json(ListenersJson(*src));
      } else {
        std::string text;
        for (const auto& l : src->listeners()) text += l.name + "::" + l.local.String() + "\n";
        w.WriteHeader(200);
        (void)w.Write(text);
      }
    } else if (p == "/clusters") {
      if (want_json) {
        json(ClustersJson(*src));
      } else {
        std::string text;
        for (const auto& [name, up] : src->clusters())
          text += name + "::" + up->spec().endpoint.String() + "::health_flags::healthy\n";
        w.WriteHeader(200);
        (void)w.Write(text);
      }
    } else if (p == "/stats") {
      // The text form is made from the JSON body rather than from a second list, so both forms
      // show the same stats after the same filter.
      std::string body = StatsJson(*src, QueryParam(req.raw_query, "filter"));
      if (want_json) {
        json(body);
      } else {
        std::string text;
        auto j = nlohmann::json::parse(body);
        for (const auto& s : j["stats"])
          text += Sprintf("%s: %d\n", s["name"].get<std::string>(), s["value"].get<int64_t>());
        w.WriteHeader(200);
        (void)w.Write(text);
      }
    } else if (p == "/config_dump") {
      json(ConfigDumpJson(*src));
    } else if (p == "/quitquitquit") {
      // Other methods get 405 and return before quit can be reached.
      if (req.method != "POST") {
        platform::http::WriteError(w, "This endpoint requires POST", 405);
        return;
      }
      // The answer is written and flushed before quit runs; the other way round, shutdown could
      // begin before the client has its OK.
      w.WriteHeader(200);
      (void)w.Write("OK\n");
      (void)w.Flush();
      src->quit();
    } else {
      platform::http::WriteError(w,
                                 "invalid path. admin commands are: /clusters /config_dump /listeners /quitquitquit "
                                 "/ready /server_info /stats",
                                 404);
    }
  };
  // The admin interface's connections count toward the global connection limit too.
  platform::http::ServerOptions options;
  options.admit = std::move(admit);
  auto server = std::make_unique<platform::http::Server>(reactor, handler, options);
  // Binding to a path that already exists fails, so a socket left there by an earlier run is
  // removed first. lstat and S_ISSOCK limit this to sockets: a regular file or a symbolic link is
  // left in place.
  struct stat st {};
  if (lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socket_path.c_str());
  // Listening comes first, so a path that cannot be used is reported before the server is started.
  if (auto s = server->ListenUnix(socket_path); !s) return std::unexpected(s.error());
  if (auto s = server->Start(); !s) return std::unexpected(s.error());
  return server;
}

}  // namespace tools::standin

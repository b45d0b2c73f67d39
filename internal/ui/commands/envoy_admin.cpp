#include "internal/ui/commands/envoy_admin.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "internal/base/base.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/program/program.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/http/client.h"

namespace qx::ui::commands {
namespace {

using platform::Context;
using Clock = std::chrono::steady_clock;

std::string Unavailable() { return components::style::Inactive().Render("UNAVAILABLE"); }

bool IsCancellation(const Msg& m) {
  const auto* e = platform::tui::As<platform::Error>(m);
  return e != nullptr && e->Is(platform::ErrorKind::kCancelled);
}

// Up to five attempts, 100 ms doubling between them; a non-error message or the
// cancellation ends it at once; after the fifth failure: no message.
Msg Retry(const std::function<Msg()>& attempt) {
  auto pause = std::chrono::milliseconds(100);
  for (int i = 0; i < 5; ++i) {
    Msg m = attempt();
    if (!m.has_value() || platform::tui::As<platform::Error>(m) == nullptr) return m;
    if (IsCancellation(m)) return m;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  return {};
}

struct Answer {
  int status = 0;
  std::string body;
  std::chrono::nanoseconds rtt{0};
};

// One plain request on a new client; the client is closed on return.
platform::Result<Answer> Exchange(const Context& ctx, const std::string& method, const std::string& path) {
  const auto start = Clock::now();
  auto client = pendrel::NewClient({.Address = base::AdminAddress()});
  platform::http::ClientRequest req;
  req.method = method;
  req.url = client.Host + path;
  auto stream = client.HttpClient->Do(ctx, req);
  if (!stream) {
    client.Close();
    return std::unexpected(stream.error());
  }
  Answer a;
  a.rtt = Clock::now() - start;
  a.status = (*stream)->status();
  a.body = (*stream)->ReadAll().value_or("");
  stream->reset();
  client.Close();
  return a;
}

template <class T>
Msg DecodeProto(const std::string& body) {
  auto msg = std::make_shared<T>();
  auto st = google::protobuf::util::JsonStringToMessage(body, msg.get());
  if (!st.ok()) return platform::Error(platform::Sprintf("decode %s: %s", T::descriptor()->full_name(), st.ToString()));
  return std::const_pointer_cast<const T>(msg);
}

Msg ListenersAttempt(const Context& ctx) {
  auto a = Exchange(ctx, "GET", "/listeners?format=json");
  if (!a) return a.error();
  auto m = DecodeProto<::envoy::admin::v3::Listeners>(a->body);
  if (auto* p = std::any_cast<std::shared_ptr<const ::envoy::admin::v3::Listeners>>(&m)) {
    auto copy = std::make_shared<::envoy::admin::v3::Listeners>(**p);
    auto* list = copy->mutable_listener_statuses();
    std::sort(list->begin(), list->end(), [](const auto& x, const auto& y) { return x.name() < y.name(); });
    return ListenersPtr(std::move(copy));
  }
  return m;
}

Msg ClustersAttempt(const Context& ctx) {
  auto a = Exchange(ctx, "GET", "/clusters?format=json");
  if (!a) return a.error();
  auto m = DecodeProto<::envoy::admin::v3::Clusters>(a->body);
  if (auto* p = std::any_cast<std::shared_ptr<const ::envoy::admin::v3::Clusters>>(&m)) {
    auto copy = std::make_shared<::envoy::admin::v3::Clusters>(**p);
    auto* list = copy->mutable_cluster_statuses();
    std::sort(list->begin(), list->end(), [](const auto& x, const auto& y) { return x.name() < y.name(); });
    return ClustersPtr(std::move(copy));
  }
  return m;
}

int64_t IntAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

const nlohmann::json& ObjectAt(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

int64_t Stats::IntValue(std::string_view name) const {
  for (const auto& s : Stats) {
    if (s.Name == name) return s.Value ? static_cast<int64_t>(*s.Value) : -1;
  }
  return 0;
}

std::string Version::String() const { return platform::Sprintf("v%d.%d.%d", MajorNumber, MinorNumber, Patch); }

Cmd GetEnvoyStatus(Context ctx) {
  return [ctx]() -> Msg {
    return Retry([&]() -> Msg {
      const auto start = Clock::now();
      auto a = Exchange(ctx, "GET", "/ready");
      if (!a) return StatusMsg{Unavailable(), 503, Clock::now() - start};
      const auto first = a->body.find_first_not_of(" \t\r\n\v\f");
      const auto last = a->body.find_last_not_of(" \t\r\n\v\f");
      std::string text = first == std::string::npos ? "" : a->body.substr(first, last - first + 1);
      return StatusMsg{std::move(text), a->status, a->rtt};
    });
  };
}

Cmd GetEnvoyStatistics(Context ctx) {
  return [ctx]() -> Msg {
    return Retry([&]() -> Msg {
      auto a = Exchange(ctx, "GET", "/stats?filter=server.uptime&format=json&type=All&histogram_buckets=cumulative");
      if (!a) return {};
      auto j = nlohmann::json::parse(a->body, nullptr, false);
      if (j.is_discarded()) return platform::Error("decode statistics: not JSON");
      StatisticsMsg out;
      if (j.is_object() && j.contains("stats") && j["stats"].is_array()) {
        for (const auto& s : j["stats"]) {
          if (!s.is_object()) continue;
          Stat stat;
          if (auto n = s.find("name"); n != s.end() && n->is_string()) stat.Name = n->get<std::string>();
          if (auto v = s.find("value"); v != s.end() && v->is_number()) stat.Value = v->get<double>();
          out.Stats.Stats.push_back(std::move(stat));
        }
      }
      return out;
    });
  };
}

Cmd GetEnvoyListeners(Context ctx) {
  return [ctx]() -> Msg { return Retry([&] { return ListenersAttempt(ctx); }); };
}

Cmd GetEnvoyClusters(Context ctx) {
  return [ctx]() -> Msg { return Retry([&] { return ClustersAttempt(ctx); }); };
}

Cmd GetEnvoyServerInfo(Context ctx) {
  return [ctx]() -> Msg {
    return Retry([&]() -> Msg {
      auto a = Exchange(ctx, "GET", "/server_info?format=json");
      if (!a) return a.error();
      auto j = nlohmann::json::parse(a->body, nullptr, false);
      if (j.is_discarded()) return platform::Error("decode server info: not JSON");
      const auto& v = ObjectAt(ObjectAt(ObjectAt(j, "node"), "user_agent_build_version"), "version");
      ServerInfoMsg out;
      out.ServerInfo.Node.UserAgentBuildVersion.Version = {IntAt(v, "major_number"), IntAt(v, "minor_number"),
                                                           IntAt(v, "patch")};
      return out;
    });
  };
}

Cmd CheckPortStatus(Context ctx) {
  return [ctx]() -> Msg {
    for (int pass = 0; pass < 15; ++pass) {
      Msg m = GetEnvoyListeners(ctx)();
      if (auto* l = std::any_cast<ListenersPtr>(&m)) {
        PortStatusMsg status;
        for (const auto& ls : (*l)->listener_statuses()) {
          if (!ls.has_local_address() || !ls.local_address().has_socket_address()) continue;
          status.Ports[ls.local_address().socket_address().port_value()] = ls.name();
        }
        program::SendToProgram(std::move(status));
      } else if (IsCancellation(m)) {
        return {};
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {};
  };
}

Cmd RestartEnvoy(bool confirmed) {
  return [confirmed]() -> Msg {
    const Context ctx = Context::Background();
    if (!confirmed) {
      if (Exchange(ctx, "GET", "/ready")) {
        return RequestConfirmationMsg{"This will kill the currently-running Envoy. Are you sure?", RestartEnvoyMsg{}};
      }
    }
    if (!Exchange(ctx, "POST", "/quitquitquit")) envoy::proxy::Kickstart();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return program::ReloadMsg{};
  };
}

}  // namespace qx::ui::commands

/*
 * Sends requests to Envoy's admin endpoint and turns the JSON answers into typed values. A getter
 * runs Exchange for its path, returns at once if the transport failed, and otherwise hands the
 * body to its decoder. The status is there for direct callers of Exchange; the getters judge an
 * answer by whether its body decodes. Listeners and clusters go through protobuf messages, while
 * statistics and server info are picked field by field from the JSON, with defaults for what is
 * absent.
 */
#include "internal/envoy/admin/admin.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "envoy/admin/v3/clusters.pb.h"
#include "envoy/admin/v3/listeners.pb.h"
#include "internal/base/base.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/http/client.h"

namespace qx::envoy::admin {
namespace {

using platform::Context;
using Clock = std::chrono::steady_clock;

// Decodes body with the protobuf JSON mapping (unknown fields are errors) and sorts the
// statuses that `list` picks by name.
template <class T, class List>
platform::Result<std::shared_ptr<const T>> DecodeSortedByName(const std::string& body, List list) {
  auto msg = std::make_shared<T>();
  auto st = google::protobuf::util::JsonStringToMessage(body, msg.get());
  if (!st.ok()) {
    return std::unexpected(
        platform::Error(platform::Sprintf("decode %s: %s", T::descriptor()->full_name(), st.ToString())));
  }
  // The pointer leads into the message, so the sort reorders the message itself. Entries with
  // equal names may end up in either order.
  auto* statuses = list(*msg);
  std::sort(statuses->begin(), statuses->end(), [](const auto& x, const auto& y) { return x.name() < y.name(); });
  return std::shared_ptr<const T>(std::move(msg));
}

// A missing key or a value that is not a number gives 0, and a fraction is cut off: 31.7 becomes
// 31.
int64_t IntAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Returns a reference into `j` or to one shared empty object, so `j` must outlive the result.
// Since the result is always an object, calls can be nested without checks: if "node" is the
// number 5, each further step yields the empty object.
const nlohmann::json& ObjectAt(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

platform::Result<Answer> Exchange(const Context& ctx, const std::string& method, const std::string& path) {
  // Taken before the client is built, so the measured time includes setting up the connection.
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
  // Measured before the body is read, which keeps a long body out of the figure.
  a.rtt = Clock::now() - start;
  a.status = (*stream)->status();
  a.body = (*stream)->ReadAll().value_or("");
  // The stream is released before the client it came from is closed.
  stream->reset();
  client.Close();
  return a;
}

int64_t Stats::IntValue(std::string_view name) const {
  for (const auto& s : Stats) {
    if (s.Name == name) return s.Value ? static_cast<int64_t>(*s.Value) : -1;
  }
  return 0;
}

std::string Version::String() const { return platform::Sprintf("v%d.%d.%d", MajorNumber, MinorNumber, Patch); }

platform::Result<Stats> DecodeStats(std::string_view body) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(platform::Error("decode statistics: not JSON"));
  Stats out;
  // Valid JSON without a "stats" array is no error; it gives an empty list, for which IntValue
  // returns 0 whatever the name.
  if (j.is_object() && j.contains("stats") && j["stats"].is_array()) {
    for (const auto& s : j["stats"]) {
      if (!s.is_object()) continue;
      Stat stat;
      if (auto n = s.find("name"); n != s.end() && n->is_string()) stat.Name = n->get<std::string>();
      // Held as a double, which is exact for whole numbers up to 2^53. An entry with another kind
      // of value is still kept, so that IntValue can answer -1 for it.
      if (auto v = s.find("value"); v != s.end() && v->is_number()) stat.Value = v->get<double>();
      out.Stats.push_back(std::move(stat));
    }
  }
  return out;
}

platform::Result<ServerInfo> DecodeServerInfo(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(platform::Error("decode server info: not JSON"));
  // Absent levels leave the three numbers at 0, so such an answer reads "v0.0.0" instead of
  // failing.
  const auto& v = ObjectAt(ObjectAt(ObjectAt(j, "node"), "user_agent_build_version"), "version");
  ServerInfo out;
  out.Node.UserAgentBuildVersion.Version = {IntAt(v, "major_number"), IntAt(v, "minor_number"), IntAt(v, "patch")};
  const auto& metadata = ObjectAt(ObjectAt(ObjectAt(j, "node"), "user_agent_build_version"), "metadata");
  if (auto it = metadata.find("standin"); it != metadata.end() && it->is_boolean()) out.StandIn = it->get<bool>();
  return out;
}

std::string ServerInfo::Program() const {
  return (StandIn ? "Envoy stand-in " : "Envoy ") + Node.UserAgentBuildVersion.Version.String();
}

platform::Result<ListenersPtr> DecodeListeners(const std::string& body) {
  return DecodeSortedByName<::envoy::admin::v3::Listeners>(
      body, [](::envoy::admin::v3::Listeners& m) { return m.mutable_listener_statuses(); });
}

platform::Result<ClustersPtr> DecodeClusters(const std::string& body) {
  return DecodeSortedByName<::envoy::admin::v3::Clusters>(
      body, [](::envoy::admin::v3::Clusters& m) { return m.mutable_cluster_statuses(); });
}

platform::Result<ListenersPtr> GetListeners(const Context& ctx) {
  // Envoy answers this path in plain text unless JSON is asked for.
  auto a = Exchange(ctx, "GET", "/listeners?format=json");
  if (!a) return std::unexpected(a.error());
  return DecodeListeners(a->body);
}

platform::Result<ClustersPtr> GetClusters(const Context& ctx) {
  auto a = Exchange(ctx, "GET", "/clusters?format=json");
  if (!a) return std::unexpected(a.error());
  return DecodeClusters(a->body);
}

platform::Result<ServerInfo> GetServerInfo(const Context& ctx) {
  auto a = Exchange(ctx, "GET", "/server_info?format=json");
  if (!a) return std::unexpected(a.error());
  return DecodeServerInfo(a->body);
}

}  // namespace qx::envoy::admin

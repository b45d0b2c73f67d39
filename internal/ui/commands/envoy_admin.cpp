/*
 * Builds the commands that poll and restart Envoy. Calling one of these functions does no I/O: it
 * returns a closure that talks to the admin socket when run and hands back its outcome as a
 * message. The listener, cluster and server-info queries share one retry helper, while status and
 * statistics treat an unreachable Envoy as an outcome of its own. The port watcher runs the
 * listener query in a loop and posts its findings itself, since a command returns a single
 * message.
 */
#include "internal/ui/commands/envoy_admin.h"

#include <functional>
#include <thread>

#include "envoy/admin/v3/listeners.pb.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/style/style.h"

namespace qx::ui::commands {
namespace {

using platform::Context;
using Clock = std::chrono::steady_clock;

std::string Unavailable() { return components::style::Inactive().Render("UNAVAILABLE"); }

// An empty message or one of another type gives null here, so CheckPortStatus goes on polling
// after a query that merely failed.
bool IsCancellation(const Msg& m) {
  const auto* e = platform::tui::As<platform::Error>(m);
  return e != nullptr && e->Is(platform::ErrorKind::kCancelled);
}

// The retried query as a message: its value (through `wrap`), the cancellation error, or
// (after the last failed attempt) no message.
template <class T, class Wrap = std::identity>
Msg Retried(const std::function<platform::Result<T>()>& attempt, Wrap wrap = {}) {
  auto r = envoy::admin::Retry<T>(attempt);
  if (r) return wrap(std::move(*r));
  if (r.error().Is(platform::ErrorKind::kCancelled)) return r.error();
  return {};
}

}  // namespace

Cmd GetEnvoyStatus(Context ctx) {
  // Never an error, so never retried.
  return [ctx]() -> Msg {
    const auto start = Clock::now();
    auto a = envoy::admin::Exchange(ctx, "GET", "/ready");
    if (!a) return StatusMsg{Unavailable(), 503, Clock::now() - start};
    // For " LIVE\n" first is 1 and last is 4, so substr(1, 4) gives "LIVE"; a blank body finds
    // npos and gives an empty text.
    const auto first = a->body.find_first_not_of(" \t\r\n\v\f");
    const auto last = a->body.find_last_not_of(" \t\r\n\v\f");
    std::string text = first == std::string::npos ? "" : a->body.substr(first, last - first + 1);
    return StatusMsg{std::move(text), a->status, a->rtt};
  };
}

Cmd GetEnvoyStatistics(Context ctx) {
  // Envoy not answering gives no message at once; an answer that does not decode is retried.
  return [ctx]() -> Msg {
    auto stats = envoy::admin::Retry<std::optional<envoy::admin::Stats>>(
        [&]() -> platform::Result<std::optional<envoy::admin::Stats>> {
          auto a = envoy::admin::Exchange(
              ctx, "GET", "/stats?filter=server.uptime&format=json&type=All&histogram_buckets=cumulative");
          // The empty optional counts as success, which ends the retries; the decoding error below
          // asks for another attempt.
          if (!a) return std::nullopt;
          auto s = envoy::admin::DecodeStats(a->body);
          if (!s) return std::unexpected(s.error());
          return std::move(*s);
        });
    if (!stats || !*stats) return {};
    return StatisticsMsg{std::move(**stats)};
  };
}

Cmd GetEnvoyListeners(Context ctx) {
  return [ctx]() -> Msg { return Retried<ListenersPtr>([&] { return envoy::admin::GetListeners(ctx); }); };
}

Cmd GetEnvoyClusters(Context ctx) {
  return [ctx]() -> Msg { return Retried<ClustersPtr>([&] { return envoy::admin::GetClusters(ctx); }); };
}

Cmd GetEnvoyServerInfo(Context ctx) {
  return [ctx]() -> Msg {
    return Retried<envoy::admin::ServerInfo>(
        [&] { return envoy::admin::GetServerInfo(ctx); },
        [](envoy::admin::ServerInfo info) { return ServerInfoMsg{std::move(info)}; });
  };
}

Cmd CheckPortStatus(Context ctx) {
  return [ctx]() -> Msg {
    for (int pass = 0; pass < 15; ++pass) {
      Msg m = GetEnvoyListeners(ctx)();
      if (auto* l = std::any_cast<ListenersPtr>(&m)) {
        PortStatusMsg status;
        for (const auto& ls : (*l)->listener_statuses()) {
          // Listeners on a pipe have no port to report. If two share a port, the later one's name
          // stays in the map.
          if (!ls.has_local_address() || !ls.local_address().has_socket_address()) continue;
          status.Ports[ls.local_address().socket_address().port_value()] = ls.name();
        }
        events::SendToProgram(std::move(status));
      } else if (IsCancellation(m)) {
        return {};
      }
      // Cancelling during this sleep takes effect at the next pass, when the query reports it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {};
  };
}

Cmd RestartEnvoy(bool confirmed) {
  return [confirmed]() -> Msg {
    const Context ctx = Context::Background();
    if (!confirmed) {
      // Without an answer there is no running Envoy to lose, so even an unconfirmed restart goes
      // on without asking.
      if (envoy::admin::Exchange(ctx, "GET", "/ready")) {
        return RequestConfirmationMsg{"This will kill the currently-running Envoy. Are you sure?", RestartEnvoyMsg{}};
      }
    }
    // An answered POST has told Envoy to quit; Kickstart is called just when nobody answers.
    if (!envoy::admin::Exchange(ctx, "POST", "/quitquitquit")) envoy::proxy::Kickstart();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return events::ReloadMsg{};
  };
}

}  // namespace qx::ui::commands

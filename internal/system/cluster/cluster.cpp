#include "internal/system/cluster/cluster.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/cache/cache.h"
#include "internal/storage/core/core.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/curl/client.h"

namespace qx::system::cluster {
namespace {

using platform::Context;

// The Nomad base address: the cached "nomad" address; else the calling API "nomad" on
// localhost when it has a port; else NOMAD_ADDR when set; else http://localhost:4646.
// The result is cached under "nomad".
std::string nomadAddress() {
  if (auto cached = cache::GetAddress("nomad")) return std::move(*cached);
  const uint64_t generation = cache::Generation();
  std::string address;
  if (auto rx = storage::core::ReadOnlyConnection(Context::Background(), "lookup nomad url")) {
    storage::core::ReadOnlyScope scope(*rx);
    auto api = storage::core::GetCallingApi(*rx, "nomad");
    if (api && api->Port) address = platform::Sprintf("http://localhost:%d", *api->Port);
  }
  if (address.empty()) {
    const char* env = std::getenv("NOMAD_ADDR");
    address = env != nullptr && *env != '\0' ? std::string(env) : std::string("http://localhost:4646");
  }
  cache::SaveAddress("nomad", address, generation);
  return address;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes one stream line as {"Index": integer, "Events": [{"Topic": text, "Type": text}]}
// (member names matched without case, others ignored) and returns its number of events.
platform::Result<size_t> DecodeLine(std::string_view line) {
  auto fail = [](std::string text) { return platform::Fail(std::move(text), platform::ErrorKind::kInvalidArgument); };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (j.is_null()) return 0;
  if (!j.is_object()) return fail(platform::Sprintf("cannot decode %s into a Nomad event response", j.type_name()));
  size_t events = 0;
  for (const auto& [key, value] : j.items()) {
    if (EqualFold(key, "Index")) {
      if (!value.is_null() && !value.is_number_integer()) return fail("Index is not an integer");
    } else if (EqualFold(key, "Events")) {
      if (value.is_null()) continue;
      if (!value.is_array()) return fail("Events is not a list");
      for (const auto& event : value) {
        if (event.is_null()) continue;
        if (!event.is_object()) return fail("an event is not an object");
        for (const auto& [field, v] : event.items()) {
          if ((EqualFold(field, "Topic") || EqualFold(field, "Type")) && !v.is_null() && !v.is_string()) {
            return fail(platform::Sprintf("event %s is not text", field));
          }
        }
      }
      events = value.size();
    }
  }
  return events;
}

// A command that waits `delay` and then runs `command`, unless the cancel operation was
// called in the meantime; the cancel operation may be called any time, more than once.
struct Debounced {
  std::function<void()> command;
  platform::CancelFunc cancel;
};
Debounced CancelableForDuration(std::function<void()> command, std::chrono::milliseconds delay) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  return {[ctx = ctx, command = std::move(command), delay] {
            if (!ctx.WaitFor(delay)) command();
          },
          cancel};
}

// Splits the body into lines and acts on each; false (after logging) ends the stream.
class LineReader {
 public:
  LineReader(std::chrono::milliseconds debounce, std::function<void()> update)
      : debounce_(debounce), update_(std::move(update)) {}

  // A new stream starts with a new line; a pending update stays pending.
  void NewStream() { pending_.clear(); }

  bool Feed(std::string_view piece) {
    pending_.append(piece);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!Line(std::string_view(pending_).substr(start, end - start))) return false;
    }
    pending_.erase(0, start);  // a last piece without a line feed waits for more
    return true;
  }

 private:
  bool Line(std::string_view line) {
    auto events = DecodeLine(line);
    if (!events) {
      platform::log::Errorf("Error unmarshalling JSON response from Nomad %s", events.error());
      return false;
    }
    if (*events == 0) return true;  // heartbeat
    cancel_prior_update_();
    auto cmd = CancelableForDuration(
        [update = update_] {
          platform::log::Infof("Updating Envoy configuration due to Nomad event");
          update();
        },
        debounce_);
    cancel_prior_update_ = cmd.cancel;
    std::thread([command = cmd.command] {
      platform::SetThreadName("cluster update");
      command();
    }).detach();
    return true;
  }

  std::chrono::milliseconds debounce_;
  std::function<void()> update_;
  std::string pending_;
  platform::CancelFunc cancel_prior_update_ = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    return cancel;
  }();
};

// The main routine after its first wait; returns when the observer finishes.
void Watch(const Context& ctx, const base::StopChannel& abort, const Options& options) {
  const std::string address = nomadAddress();
  const std::string url = address + "/v1/event/stream?topic=Allocation";
  // No overall time limit: the stream is read for as long as Nomad keeps it open.
  const platform::curl::Client client(platform::curl::Options{.timeout = std::chrono::milliseconds(0)});
  LineReader reader(options.debounce, options.update);
  for (;;) {
    bool connected = false;
    bool bad_line = false;
    auto done = client.Stream(
        ctx, platform::curl::Request{.url = url},
        [&](const platform::curl::Response&) {
          connected = true;
          platform::log::Infof("Watching Nomad events at %s", address);
        },
        [&](std::string_view piece) { return (bad_line = !reader.Feed(piece)) == false; });
    if (!done) {
      // Not reachable (nothing was connected), a stop, or a line already logged.
      if (!connected || bad_line || ctx.Done()) return;
      platform::log::Debugf("Error reading Nomad events %s", done.error());
      return;
    }
    reader.NewStream();
    if (abort->RecvFor(options.reconnect_wait)) return;
  }
}

}  // namespace

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options) {
  auto stop = base::MakeStopChannel();
  auto abort = base::MakeStopChannel();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  // Stop routine: outside the wait group.
  std::thread([stop, abort, cancel = cancel] {
    platform::SetThreadName("cluster stop");
    if (!stop->Recv()) return;
    abort->TrySend(true);
    cancel();
  }).detach();

  wg.Add(1);
  std::thread([&done, &wg, name, abort, ctx = ctx, options = std::move(options)] {
    base::WorkerScope scope(done, wg, name);  // logs "Starting %s" and "Stopped %s"
    scope.SkipPost();
    if (abort->RecvFor(options.first_wait)) return;
    Watch(ctx, abort, options);
  }).detach();
  return stop;
}

}  // namespace qx::system::cluster

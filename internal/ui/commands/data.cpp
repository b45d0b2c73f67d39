// The data and configuration commands: entity lists, traffic lists, configuration files,
// the push to Envoy and the developer commands.
#include "internal/ui/commands/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/config/configstore/configstore.h"
#include "internal/config/hcl/hcl.h"
#include "internal/envoy/xds/xds.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "internal/ui/commands/certificates.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
namespace traffic = storage::traffic;
using platform::Context;

constexpr size_t kMaxStackDump = 1 << 20;

// One instance serves the whole process. Commands run off the program's loop, so two pushes may
// start at once; `mu` guards every read and replacement of `cancel_prior_update`.
struct State {
  std::mutex mu;
  platform::CancelFunc cancel_prior_update;  // the push started last
};

// A function-local static is built on first use and its initialisation is thread-safe, so the
// first callers may arrive together.
State& S() {
  static State s;
  return s;
}

// Sort key for optional ports: the ports 8081, absent and 80 sort as absent, 80, 8081.
uint32_t IntValueOrZero(const std::optional<uint32_t>& v) { return v.value_or(0); }

// Shared body of the three entity getters. The Msg it returns holds either a bare `std::vector<T>`
// or the error; the caller tests for the vector and wraps it in its own message type, because the
// program's loop tells messages apart by type.
template <class T>
Msg ListSorted(std::string_view label, platform::Result<std::vector<T>> (*list)(core::Rx&), bool by_port) {
  auto rx = core::ReadOnlyConnection(Context::Background(), label);
  if (!rx) return rx.error();
  platform::Result<std::vector<T>> found;
  {
    // The inner block ends the transaction before the result is checked and sorted, so it is held
    // for the query alone and is closed on failure too.
    core::ReadOnlyScope scope(*rx);
    found = list(*rx);
  }
  if (!found) return found.error();
  // Compiled only for types that have a `Port`; without this guard the template would not build
  // for a type lacking one. Entries with equal ports come in no fixed order, since std::sort is
  // not stable.
  if constexpr (requires(T t) { t.Port; }) {
    if (by_port) {
      std::sort(found->begin(), found->end(),
                [](const T& a, const T& b) { return IntValueOrZero(a.Port) < IntValueOrZero(b.Port); });
    }
  }
  if (!by_port) {
    // Plain byte order, so capitals come first: "Alpha", "alpha", "beta".
    std::sort(found->begin(), found->end(), [](const T& a, const T& b) { return a.Id < b.Id; });
  }
  return *std::move(found);
}

using TrafficQuery = std::function<platform::Result<std::vector<traffic::Traffic>>(traffic::Rx&)>;

// Shared body of the traffic commands. Tag, label and query are moved into the closure, and
// nothing touches storage until the Cmd runs. The tag goes back unchanged in the message, which
// lets the receiver match the answer to the list that asked.
Cmd TrafficCommand(std::string tag, std::string label, TrafficQuery query) {
  return [tag = std::move(tag), label = std::move(label), query = std::move(query)]() -> Msg {
    auto rx = traffic::ReadOnlyConnection(Context::Background(), label);
    if (!rx) return rx.error();
    platform::Result<std::vector<traffic::Traffic>> found;
    found = query(*rx);
    // Closed before the result is examined, so a failed query gives up its connection as well.
    traffic::CloseReadOnly(*rx);
    if (!found) return found.error();
    // Keeps the front of the list, which relies on the queries returning the newest record first:
    // of 150 records, the 50 oldest are dropped.
    if (found->size() > 100) found->resize(100);
    return UpdateTrafficMsg{tag, *std::move(found)};
  };
}

// Writes text to a file made or replaced with mode 0600.
platform::Status WritePrivate(const std::string& filename, const std::string& text) {
  // The old content is gone once this succeeds, so callers must have the complete text ready
  // first. The mode given here applies only when the file is created.
  const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(platform::Error(platform::Sprintf("open %s: %s", filename, std::strerror(errno)),
                                           platform::ErrorKind::kIo, errno));
  ::fchmod(fd, 0600);  // a file that existed keeps its mode otherwise
  size_t done = 0;
  // write may accept fewer bytes than offered. If 4096 of 10000 are taken, the next round starts
  // at offset 4096 with 5904 left. Empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(platform::Error(platform::Sprintf("write %s: %s", filename, std::strerror(err)),
                                             platform::ErrorKind::kIo, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before this.
  if (::close(fd) != 0) {
    return std::unexpected(platform::Error(platform::Sprintf("close %s: %s", filename, std::strerror(errno)),
                                           platform::ErrorKind::kIo, errno));
  }
  return {};
}

// Success becomes an empty Msg, which means there is nothing to deliver.
Msg StatusMsgOf(const platform::Status& s) {
  if (!s) return s.error();
  return {};
}

using Extractor = std::function<platform::Status(config::Config&, core::Rx&)>;

// Shared body of the file writers: `extract` fills an empty Config from storage, which is then
// rendered as HCL and written. The file is opened only after extraction succeeded, so an error
// there leaves an existing file untouched and creates no new one.
Cmd WriteExtracted(std::string filename, std::string label, Extractor extract) {
  return [filename = std::move(filename), label = std::move(label), extract = std::move(extract)]() -> Msg {
    auto rx = core::ReadOnlyConnection(Context::Background(), label);
    if (!rx) return rx.error();
    core::ReadOnlyScope scope(*rx);
    config::Config conf;
    if (auto ok = extract(conf, *rx); !ok) return ok.error();
    return StatusMsgOf(WritePrivate(filename, config::hcl::WriteToBytes(conf)));
  };
}

}  // namespace

Msg Reload() { return events::ReloadMsg{}; }

// The closure and the message share ownership of the record, so it outlives the view's list
// without being copied.
Cmd PushTrafficItem(std::shared_ptr<const traffic::Traffic> item) {
  return [item = std::move(item)]() -> Msg { return PushTrafficItemMsg{item}; };
}

// Delivers a single message; a steady beat needs a new Heartbeat for each one.
Cmd Heartbeat(std::chrono::seconds wait) {
  return platform::tui::Tick(wait, [](auto) -> Msg { return HeartbeatMsg{}; });
}

Cmd Alert(std::string message) {
  return [message = std::move(message)]() -> Msg { return events::AlertMsg{message, ""}; };
}

// Captures a copy, since the caller's error may be gone when the command runs.
Cmd Error(const platform::Error& error) {
  return [error]() -> Msg { return error; };
}

// Success gives an empty Cmd, which tests false and must not be called. That differs from a Cmd
// that runs and yields no message.
Cmd Error(const platform::Status& status) {
  if (status) return {};
  return Error(status.error());
}

Cmd UpdateEnvoy() {
  return []() -> Msg {
    Context ctx = Context::Background();
    {
      // Cancelling the old push and storing the new cancel function happen under one lock.
      // Otherwise two commands starting together could cancel the same predecessor, and one of
      // their own cancel functions would be overwritten unused.
      std::lock_guard lock(S().mu);
      S().cancel_prior_update();
      auto made = Context::WithCancel(Context::Background());
      ctx = made.ctx;
      S().cancel_prior_update = made.cancel;
    }
    // Runs outside the lock, so a newer push can take the mutex and cancel this one while it is
    // still working.
    envoy::xds::Update(ctx);
    return {};
  };
}

Cmd GetUName() {
  return []() -> Msg {
    static const std::string uname = system::process::UnameSRM();  // computed once
    return UNameMsg{uname};
  };
}

Cmd GetCallingApis() {
  return []() -> Msg {
    auto m = ListSorted<config::CallingApi>("commands get calling apis", core::ListReadableCallingApis, true);
    // The pointer form of any_cast gives null when `m` holds an error instead of the list, and the
    // error is then returned as it is.
    if (auto* list = std::any_cast<std::vector<config::CallingApi>>(&m)) return CallingApisMsg{std::move(*list)};
    return m;
  };
}

Cmd GetServingApis() {
  return []() -> Msg {
    auto m = ListSorted<config::ServingApi>("commands get serving apis", core::ListReadableServingApis, true);
    if (auto* list = std::any_cast<std::vector<config::ServingApi>>(&m)) return ServingApisMsg{std::move(*list)};
    return m;
  };
}

Cmd GetIngressHosts() {
  return []() -> Msg {
    // `false` selects the order by id.
    auto m = ListSorted<config::IngressHost>("commands get ingress hosts", core::ListReadableIngressHosts, false);
    if (auto* list = std::any_cast<std::vector<config::IngressHost>>(&m)) return IngressHostsMsg{std::move(*list)};
    return m;
  };
}

Cmd UpdateTraffic(std::string tag) {
  return TrafficCommand(std::move(tag), "commands update traffic",
                        [](traffic::Rx& rx) { return traffic::ListTraffic(rx); });
}

Cmd UpdateCallingTraffic(std::string tag) {
  // The second argument selects the kind: 1 for calling, 2 for serving and 3 for ingress traffic,
  // in all the commands below.
  return TrafficCommand(std::move(tag), "commands update calling traffic",
                        [](traffic::Rx& rx) { return traffic::ListTrafficWithKind(rx, 1); });
}

Cmd UpdateCallingTrafficWithApi(std::string tag, std::string api) {
  // The filter is captured by value, because the query runs after this function has returned.
  return TrafficCommand(std::move(tag), "commands update calling traffic with api",
                        [api](traffic::Rx& rx) { return traffic::ListTrafficWithKindAndApi(rx, 1, api); });
}

Cmd UpdateCallingTrafficWithApiOperation(std::string tag, std::string api, std::string operation) {
  return TrafficCommand(std::move(tag), "commands update calling traffic with api operation",
                        [api, operation](traffic::Rx& rx) {
                          return traffic::ListTrafficWithKindAndApiAndOperation(rx, 1, api, operation);
                        });
}

Cmd UpdateServingTraffic(std::string tag) {
  return TrafficCommand(std::move(tag), "commands update serving traffic",
                        [](traffic::Rx& rx) { return traffic::ListTrafficWithKind(rx, 2); });
}

Cmd UpdateServingTrafficWithApi(std::string tag, std::string api) {
  return TrafficCommand(std::move(tag), "commands update serving traffic with api",
                        [api](traffic::Rx& rx) { return traffic::ListTrafficWithKindAndApi(rx, 2, api); });
}

Cmd UpdateServingTrafficWithApiOperation(std::string tag, std::string api, std::string operation) {
  return TrafficCommand(std::move(tag), "commands update serving traffic with api operation",
                        [api, operation](traffic::Rx& rx) {
                          return traffic::ListTrafficWithKindAndApiAndOperation(rx, 2, api, operation);
                        });
}

Cmd UpdateIngressTraffic(std::string tag) {
  return TrafficCommand(std::move(tag), "commands update ingress traffic",
                        [](traffic::Rx& rx) { return traffic::ListTrafficWithKind(rx, 3); });
}

Cmd UpdateIngressTrafficWithHost(std::string tag, std::string host) {
  // Ingress has no query of its own: the host is passed where the other kinds pass the API.
  return TrafficCommand(std::move(tag), "commands update ingress traffic with host",
                        [host](traffic::Rx& rx) { return traffic::ListTrafficWithKindAndApi(rx, 3, host); });
}

Cmd ReadConfig(std::string filename) {
  // Shared by the first two steps of the sequence: `apply` fills it and `warn` reads it later.
  // Both closures own it, as this function has returned by then.
  auto warnings = std::make_shared<std::vector<std::string>>();
  Cmd apply = [filename, warnings]() -> Msg {
    // Parsed before the transaction opens, so an unreadable or malformed file never reaches
    // storage.
    auto conf = config::hcl::Read(filename);
    if (!conf) return conf.error();
    auto applied = core::WithTx(Context::Background(), "ui read config", [&](core::Tx& tx) -> platform::Status {
      auto found = config::configstore::ApplyAndWarn(tx, *conf, filename);
      if (!found) return std::unexpected(found.error());
      *warnings = std::move(*found);
      return {};
    });
    if (!applied) {
      // The transaction can still fail after the lambda has stored its warnings. Clearing them
      // keeps the next step from announcing an import that did not happen.
      warnings->clear();
      return applied.error();
    }
    return events::ReloadMsg{};
  };
  // After the reload, so the alert panel opens over the screen it reloaded.
  Cmd warn = [filename, warnings]() -> Msg {
    // Empty after a clean import and after a failed one; neither opens an alert.
    if (warnings->empty()) return {};
    return events::ImportWarningsAlert("Imported " + filename + ", but:", *warnings);
  };
  // The steps run in this order, and an error from one is delivered as its message without
  // stopping the others. The push comes after the apply so that it sees the new configuration.
  return platform::tui::Sequence({std::move(apply), std::move(warn), CheckCertificateStatus(), UpdateEnvoy()});
}

// Credentials and secrets go through the same reader and the same steps as a configuration.
Cmd ReadCredentials(std::string filename) { return ReadConfig(std::move(filename)); }

Cmd ReadSecrets(std::string filename) { return ReadConfig(std::move(filename)); }

Cmd WriteConfig(std::string filename) {
  return WriteExtracted(std::move(filename), "write config",
                        [](config::Config& c, core::Rx& rx) { return config::configstore::ExtractBasicConfig(c, rx); });
}

Cmd WriteCredentials(std::string filename, std::string host_name) {
  // A host without a certificate makes the extraction fail, so no file is created for it.
  return WriteExtracted(std::move(filename), "write credentials", [host_name](config::Config& c, core::Rx& rx) {
    return config::configstore::ExtractCertificates(c, rx, host_name);
  });
}

Cmd WriteSecrets(std::string filename) {
  return WriteExtracted(std::move(filename), "commands write secrets",
                        [](config::Config& c, core::Rx& rx) { return config::configstore::ExtractSecrets(c, rx); });
}

Cmd TestConfig() {
  return []() -> Msg {
    auto conf = config::hcl::Read("config.hcl");
    if (!conf) return conf.error();
    if (auto ok = config::hcl::Write(*conf, "output.hcl"); !ok) return ok.error();
    return events::AlertMsg{"OK", ""};
  };
}

Cmd DumpStackTraces() {
  return []() -> Msg {
    const std::string dump = system::process::StackTraces(kMaxStackDump);
    platform::log::Debugf("Wrote %d bytes of stack trace data", dump.size());
    std::ofstream out("stacktrace.txt", std::ios::binary | std::ios::trunc);
    out << dump;
    // The stream buffers, so a write error may show only when close flushes. A failed open is
    // caught by the same check, because it leaves the stream in a failed state.
    out.close();
    if (!out) return platform::Error("write stacktrace.txt failed", platform::ErrorKind::kIo);
    return {};
  };
}

}  // namespace qx::ui::commands

#include "cmd/qx-proxy/command.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

#include "cmd/qx-proxy/signals.h"
#include "internal/base/base.h"
#include "internal/base/worker.h"
#include "internal/config/configstore/configstore.h"
#include "internal/config/hcl/hcl.h"
#include "internal/config/names/names.h"
#include "internal/config/sshkey.h"
#include "internal/encoders/aes/aes.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/proxy/proxy.h"
#include "internal/envoy/xds/xds.h"
#include "internal/events/events.h"
#include "internal/httpservers/auth/atproto_handlers/atproto_handlers.h"
#include "internal/httpservers/auth/auth.h"
#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"
#include "internal/httpservers/echo/echo.h"
#include "internal/httpservers/honeypot/honeypot.h"
#include "internal/httpservers/trace/trace.h"
#include "internal/sshserver/sshserver.h"
#include "internal/storage/core/core.h"
#include "internal/storage/storage.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/cluster/cluster.h"
#include "internal/system/process/process.h"
#include "internal/system/pulse/pulse.h"
#include "internal/telemetry/telemetry.h"
#include "internal/ui/app/app.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"

namespace qx::command {
namespace {

using platform::Error;
using platform::Status;

const Error ErrInvalidBaseId(platform::Sprintf("baseId must be in the range 0-%d", base::kMaxBaseId),
                             platform::ErrorKind::kInvalidArgument);

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The passphrase held in `path`: the whole file without one trailing line end. The file
// must be a regular file that only its owner may read or write, and not empty.
platform::Result<std::string> ReadPassphraseFile(const std::string& path) {
  constexpr off_t kMaxBytes = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::ErrnoError(platform::Sprintf("open passphrase file %s", path), errno));
  struct stat st {};
  std::string text;
  auto fail = [&](std::string message) -> platform::Result<std::string> {
    ::close(fd);
    return platform::Fail(std::move(message), platform::ErrorKind::kInvalidArgument);
  };
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(platform::Sprintf("passphrase file %s is not a regular file", path));
  if ((st.st_mode & 077) != 0) {
    return fail(
        platform::Sprintf("passphrase file %s is accessible by others (mode %04o); allow its owner only (chmod 600)",
                          path, static_cast<unsigned>(st.st_mode & 07777)));
  }
  if (st.st_size > kMaxBytes)
    return fail(platform::Sprintf("passphrase file %s is larger than %d bytes", path, kMaxBytes));
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty())
    return platform::Fail(platform::Sprintf("passphrase file %s is empty", path),
                          platform::ErrorKind::kInvalidArgument);
  return text;
}

platform::Result<std::string> UserHome() {
  if (auto h = Getenv("HOME"); !h.empty()) return h;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[16384];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) != 0 || result == nullptr || !pw.pw_dir) {
    return platform::Fail("$HOME is not defined", platform::ErrorKind::kNotFound);
  }
  return std::string(pw.pw_dir);
}

platform::Result<std::string> ChooseDirectory(const std::string& home_flag, const char* env, const char* a,
                                              const char* b) {
  if (!home_flag.empty()) return home_flag;
  if (auto v = Getenv(env); !v.empty()) return v;
  auto home = UserHome();
  if (!home) return std::unexpected(home.error());
  std::string dir = *home + "/" + a;
  if (b) dir += std::string("/") + b;
  return dir;
}

// --- wiring ------------------------------------------------------------------------
// What each worker is handed, all built here. What the design makes process-wide (the
// databases, the caches, the discovery state, the terminal UI's bus) is reached directly.

// Pushes the stored configuration to Envoy.
void PushConfiguration() { envoy::xds::Update(platform::Context::Background()); }
// Has the terminal UI read its views again.
void ReloadTerminalUi() { events::SendToProgram(events::ReloadMsg{}); }
void PushAndReload() {
  PushConfiguration();
  ReloadTerminalUi();
}

// The heartbeat's chores, bound to the subsystems that own them.
system::pulse::Chores HeartbeatChores() {
  system::pulse::Chores chores;
  chores.delete_old_traffic = [] { return storage::traffic::DeleteOldTrafficChore(); };
  chores.rotate_logs = []() -> Status {
    if (auto r = envoy::proxy::RotateLogs(); !r) return std::unexpected(r.error());
    return {};
  };
  return chores;
}

sshserver::Options SshServerOptions() {
  return {
      // An interactive SSH session shows the terminal UI, drawn with the session's renderer.
      .terminal_model =
          [](std::shared_ptr<const platform::tui::StyleRenderer> renderer) {
            return std::unique_ptr<platform::tui::Model>(ui::screens::NewWindow(std::move(renderer), false));
          },
      // An SSH "put" or "rm" pushes the stored configuration to Envoy and has the terminal
      // UI reload.
      .commands = {.after_put = PushAndReload, .after_remove = PushAndReload},
      // An SFTP upload that was stored has the terminal UI reload; every upload that did
      // not fail pushes the configuration.
      .uploads = {.reload = ReloadTerminalUi, .update = PushConfiguration},
  };
}

httpservers::auth::Options AuthServerOptions() {
  namespace atproto = httpservers::auth::atproto_handlers;
  return {
      // A failed OAuth2 code exchange is shown in the terminal UI.
      .oauth2 = {.post_error = [](const platform::Context&,
                                  const platform::Error& error) { events::SendToProgram(error); }},
      // ATProto sign-in under every ingress host; a stored sign-in pushes the configuration,
      // which brings the new session's PDS to Envoy.
      .atproto = {.signin = [](platform::http::Request& r,
                               platform::http::ResponseWriter& w) { atproto::SigninHandler(PushConfiguration, r, w); },
                  .signout = atproto::SignoutHandler,
                  .callback = atproto::CallbackHandler,
                  .refresh = atproto::RefreshHandler,
                  .client_metadata = atproto::ClientMetadataHandler,
                  .jwks = atproto::JWKSHandler},
  };
}

envoy::controller::Options ControllerOptions() {
  return {
      // The calling processor renews expired ATProto tokens through the sign-in handlers.
      .token_refresher = httpservers::auth::atproto_handlers::RefreshTokenForSession,
      // The terminal UI shows each configuration Envoy was sent.
      .after_discovery_response = ReloadTerminalUi,
  };
}

storage::traffic::RecorderOptions RecorderOptions() {
  return {
      // The terminal UI's traffic views read the new records back after each commit.
      .on_new_traffic = [] { events::SendToProgram(events::NewTrafficMsg{}); },
  };
}

// --- workers -----------------------------------------------------------------------
using WorkerRun = std::function<base::StopChannel(base::Completion&, platform::WaitGroup&, const std::string&)>;
struct WorkerEntry {
  std::string name;
  WorkerRun run;
};

// A worker's Run bound to what it is handed.
template <class Deps>
WorkerRun With(base::StopChannel (*run)(base::Completion&, platform::WaitGroup&, const std::string&, Deps),
               std::type_identity_t<Deps> deps) {
  return [run, deps = std::move(deps)](base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
    return run(done, wg, name, deps);
  };
}

// The workers in start order, each with what it is handed.
std::vector<WorkerEntry> Workers(const Flags& flags) {
  std::vector<WorkerEntry> w;
  // Interactive mode runs the local terminal UI in place of the SSH server.
  if (!flags.interactive) w.push_back({"SSH server", With(sshserver::Run, SshServerOptions())});
  w.push_back({"traffic recorder", With(storage::traffic::Run, RecorderOptions())});
  w.push_back({"envoy controller", With(envoy::controller::Run, ControllerOptions())});
  w.push_back({"envoy runner", [](base::Completion& done, platform::WaitGroup& wg, const std::string& name) {
                 return envoy::proxy::Run(done, wg, name);
               }});
  w.push_back({"auth server", With(httpservers::auth::Run, AuthServerOptions())});
  w.push_back({"echo server", httpservers::echo::Run});
  w.push_back({"honeypot server", httpservers::honeypot::Run});
  w.push_back({"trace server", httpservers::trace::Run});
  w.push_back({"telemetry reporter", With(telemetry::Run, {})});
  w.push_back({"heartbeat", With(system::pulse::Run, HeartbeatChores())});
  // Nomad allocation events rebuild Envoy's configuration.
  w.push_back({"cluster observer", With(qx::system::cluster::Run, {.update = PushConfiguration})});
  return w;
}

// --- configuration import ------------------------------------------------------------
// Reads and parses the files in order up to the first that fails, then applies those read;
// the first failure stops, and the files applied before it are named, since they stay
// stored. A public key that no login could read in any of them refuses the whole import
// before anything is written.
Status ApplyFiles(storage::core::Tx& tx, const std::vector<std::string>& files, std::vector<std::string>& warnings) {
  std::vector<config::Config> parsed;
  Status read;
  for (const auto& file : files) {
    auto conf = config::hcl::Read(file);
    if (!conf) {
      read = std::unexpected(conf.error());
      break;
    }
    parsed.push_back(std::move(*conf));
  }
  for (const auto& conf : parsed) {
    if (auto ok = config::CheckUserKeys(conf); !ok) return ok;
  }
  std::string applied;
  auto fail = [&](const platform::Error& e) -> Status {
    if (!applied.empty()) platform::log::Warnf("Imported before the failure, and kept: %s", applied);
    return std::unexpected(e);
  };
  for (size_t i = 0; i < parsed.size(); ++i) {
    auto found = config::configstore::ApplyAndWarn(tx, parsed[i], files[i]);
    if (!found) return fail(found.error());
    applied += (applied.empty() ? "" : ", ") + files[i];
    for (auto& w : *found) warnings.push_back(files[i] + ": " + w);
  }
  if (!read) return fail(read.error());
  return {};
}

// Every file in one write transaction, in the order given; the first read, parse or apply
// failure stops the import. The transaction commits on every path, so files applied before
// a failure stay stored (a refused public key stores nothing); a commit that fails stores
// nothing and fails the import. What the files leave silently wrong is logged (on standard
// error, before any terminal UI runs) and added to `warnings`.
Status importConfig(const platform::Context& ctx, const std::vector<std::string>& files,
                    std::vector<std::string>& warnings) {
  if (files.empty()) return {};
  return storage::core::WithTx(ctx, "configuration import",
                               [&](storage::core::Tx& tx) { return ApplyFiles(tx, files, warnings); });
}

// The local terminal UI clears the screen that showed the import's warnings: it opens them
// in an alert instead.
void ShowImportWarnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  events::SendToProgram(events::ImportWarningsAlert("The configuration files were imported, but:", warnings));
}

// "-x" without "-c" only creates the databases; a file named without "-c" is ignored.
void SayNothingImported(const std::vector<std::string>& arguments) {
  std::string text = "Nothing was imported: no configuration file was given with -c";
  if (!arguments.empty()) {
    std::string names;
    for (const auto& a : arguments) names += (names.empty() ? "" : ",") + a;
    text += platform::Sprintf(" (to import %s, give it with -c: qx -c %s -x)", names, names);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The SSH server refuses every login while no user is stored, and says nothing when it
// does; tell the operator once at start.
void HintWhenNoSshUsers() {
  auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "count ssh users");
  if (!rx || storage::core::CountUsers(*rx) > 0) return;
  platform::log::Infof(
      "No SSH users are stored, so every SSH login is refused: add a user block with your "
      "public key (docs/GUIDE.md, \"Add your SSH key\")");
}

// --- the run --------------------------------------------------------------------------
struct TerminalReset {
  bool armed = false;
  ~TerminalReset() {
    // The local terminal UI, when it ran, leaves the terminal to a full reset (ESC c).
    if (armed && events::RunningInteractively()) {
      [[maybe_unused]] auto n = ::write(STDOUT_FILENO, "\033c", 2);
    }
  }
};

}  // namespace

Status Run(const Flags& flags) {
  // 1. Version.
  if (flags.version) {
    std::printf("%s\n", system::process::Identifier().c_str());
    std::fflush(stdout);
    return {};
  }
  // 2. Base id.
  if (flags.base_id < 0 || flags.base_id > base::kMaxBaseId) return std::unexpected(ErrInvalidBaseId);
  // 3-4. Data and cache directories.
  auto data = ChooseDirectory(flags.home, "XDG_DATA_HOME", ".local", "share");
  if (!data) return std::unexpected(data.error());
  auto cache = ChooseDirectory(flags.home, "XDG_CACHE_HOME", ".cache", nullptr);
  if (!cache) return std::unexpected(cache.error());
  // 5. Instance and run directories.
  if (auto ok = base::Setup(flags.base_id, *data, *cache); !ok) return ok;
  // 6. Passphrase for stored-value encryption.
  // The flag, else the file, else the environment.
  if (!flags.passphrase.empty()) {
    encoders::aes::SetPassphrase(flags.passphrase);
  } else if (!flags.passphrase_file.empty()) {
    auto text = ReadPassphraseFile(flags.passphrase_file);
    if (!text) return std::unexpected(text.error());
    encoders::aes::SetPassphrase(*text);
  } else {
    encoders::aes::SetPassphrase(Getenv("QX_PASSPHRASE"));
  }
  // 7. Debug options: none changes behaviour ("trace" is always on).
  TerminalReset reset;
  reset.armed = true;
  // 8. Log level.
  if (auto ok = platform::log::SetLevelByName(flags.log_level); !ok) return ok;
  // 9. Both databases (SQL statistics tracing is always on).
  if (auto ok = storage::Setup(true); !ok) return ok;
  // Backend and secret references resolve through the configuration database and caches.
  config::names::Setup({.store = &storage::NamesConfigStore(),
                        .cache = &storage::NamesResolutionCache(),
                        .post_alert = [](std::string_view message, std::string_view title) {
                          events::SendToProgram(events::AlertMsg{std::string(message), std::string(title)});
                        }});
  // A mistyped passphrase stops here, before the import or a worker writes under it.
  if (auto ok = storage::core::CheckPassphrase(platform::Context::Background()); !ok) return ok;
  // 10. Configuration import.
  std::vector<std::string> import_warnings;
  if (auto ok = importConfig(platform::Context::Background(), flags.config, import_warnings); !ok) return ok;
  // 11. Exit after importing.
  if (flags.exit) {
    if (flags.config.empty()) SayNothingImported(flags.arguments);
    return {};
  }
  // 12. Interactive mode logs to the debug log file.
  if (flags.interactive) {
    if (auto ok = platform::log::SetOutputFile(base::DebugLogFileName()); !ok) return ok;
  }
  struct RestoreLog {
    bool active;
    ~RestoreLog() {
      if (active) platform::log::ResetOutput();
    }
  } restore_log{flags.interactive};

  // 13. Completion channel, wait group, stop table.
  base::Completion done;
  platform::WaitGroup wg;
  std::map<std::string, base::StopChannel> stops;
  system::process::RegisterShutdownChannel(&done);
  struct Unregister {
    ~Unregister() { system::process::RegisterShutdownChannel(nullptr); }
  } unregister;

  // 14. Signals (the watcher ends before `done`).
  SignalWatcher signals(done);

  // 15. Workers; in interactive mode the local terminal UI takes the SSH server's place
  // (its end is a value on the completion channel, it has no stop channel).
  if (flags.interactive) {
    ui::app::Run(done);
    ShowImportWarnings(import_warnings);
  }
  for (auto& w : Workers(flags)) stops[w.name] = w.run(done, wg, w.name);
  if (!flags.interactive) HintWhenNoSshUsers();

  // 16. The first value stops everything.
  base::Outcome first = done.WaitFirst();
  if (first) platform::log::Errorf("%s", *first);

  // 17. Stop every worker.
  for (auto& [name, stop] : stops) {
    platform::log::Debugf("Stopping %s", name);
    stop->Send(true);
  }
  // 18. The local terminal UI quits.
  if (flags.interactive) events::SendToProgram(platform::tui::QuitMsg{});
  // 19. Wait for the workers.
  platform::log::Debugf("Waiting for workers to stop");
  wg.Wait();
  platform::log::Debugf("All workers have stopped");
  // 20. Wait for the terminal UI.
  if (flags.interactive) {
    events::Wait();
    platform::log::Debugf("The terminal UI has stopped");
  }

  // 21. Result.
  if (first) {
    if (first->Is(platform::ErrorKind::kListen)) {
      return platform::Fail(platform::Sprintf("an QX is already running with --base-id %d", flags.base_id),
                            platform::ErrorKind::kListen);
    }
    return std::unexpected(*first);
  }
  return {};
}

}  // namespace qx::command

#include "internal/sshserver/sshserver.h"

#define WITH_SERVER 1
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/sshserver/host_key.h"
#include "internal/sshserver/session.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace qx::sshserver {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Sprintf;
using platform::Status;
using namespace std::chrono_literals;

constexpr auto kShutdownLimit = 30s;  // open sessions get this long to end at a stop
// A connection that has not authenticated this long after it was accepted is cut, however
// slowly the client keeps it busy.
constexpr auto kAuthenticationLimit = 30s;

const Error& ErrServerClosed() {
  static const Error e("ssh: Server closed", ErrorKind::kServerClosed);
  return e;
}

// Key text is wiped once the library holds the key.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

struct BindFree {
  void operator()(ssh_bind b) const { ssh_bind_free(b); }
};

// One accepted connection, served on its own thread.
struct Live {
  std::thread thread;
  int fd = -1;
  platform::CancelFunc cancel;
  std::atomic<bool> finished{false};
  std::atomic<bool> authenticated{false};
  std::chrono::steady_clock::time_point accepted;
  std::string source;  // the client's address, without the port
  bool cut = false;    // accept-loop thread only
};

// The built server: the listening bind, the wake-up pipe of its accept loop, and the
// sessions it started.
class Server {
 public:
  static Result<std::unique_ptr<Server>> Build(int port, const std::string& pem, const std::string& root,
                                               const Options& options);
  ~Server();

  // Listens and accepts until Close. Returns the listen error (kind kListen) or, after a
  // stop, the server-closed error; `shutdown_error` is set when open sessions outlived
  // the stop's limit.
  Status ListenAndServe(std::optional<Error>& shutdown_error);
  // Any thread: stop accepting and end the accept loop. Never blocks.
  void Close();

 private:
  Server() = default;
  void Accept(int listen_fd);
  bool Admit(const std::string& source);
  void Reap(bool all);
  bool Waiting(const Live& live) const;
  std::optional<Error> Drain();

  std::unique_ptr<ssh_bind_struct, BindFree> bind_;
  int port_ = 0;
  sftpserver::SubsystemHandler sftp_;
  std::shared_ptr<const Options> options_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::list<std::unique_ptr<Live>> sessions_;  // accept-loop thread only
  bool refusing_ = false;                      // a burst of refusals is under way (logged once)
};

Result<std::unique_ptr<Server>> Server::Build(int port, const std::string& pem, const std::string& root,
                                              const Options& options) {
  auto loadable = LoadableHostKey(pem);
  if (!loadable) return std::unexpected(loadable.error());
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(loadable->c_str(), nullptr, nullptr, nullptr, &key);
  Wipe(*loadable);
  if (rc != SSH_OK || key == nullptr) return platform::Fail("ssh: the host key cannot be parsed");

  std::unique_ptr<Server> s(new Server());
  s->port_ = port;
  s->sftp_ = sftpserver::Subsystem(root, options.uploads);
  s->options_ = std::make_shared<const Options>(options);
  s->bind_.reset(ssh_bind_new());
  if (!s->bind_) {
    ssh_key_free(key);
    return platform::Fail("ssh: cannot create the server");
  }
  // The bind owns the key from here on.
  if (ssh_bind_options_set(s->bind_.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return platform::Fail(Sprintf("ssh: host key refused: %s", ssh_get_error(s->bind_.get())));
  }
  const std::string port_text = std::to_string(port);
  if (ssh_bind_options_set(s->bind_.get(), SSH_BIND_OPTIONS_BINDADDR, "0.0.0.0") != SSH_OK ||
      ssh_bind_options_set(s->bind_.get(), SSH_BIND_OPTIONS_BINDPORT_STR, port_text.c_str()) != SSH_OK) {
    return platform::Fail(Sprintf("ssh: %s", ssh_get_error(s->bind_.get())));
  }
  if (::pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(platform::ErrnoError("pipe", errno));
  return s;
}

Server::~Server() {
  Reap(true);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::Close() {
  closed_ = true;
  const char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

Status Server::ListenAndServe(std::optional<Error>& shutdown_error) {
  if (closed_) return std::unexpected(ErrServerClosed());
  if (ssh_bind_listen(bind_.get()) != SSH_OK) {
    return platform::Fail(Sprintf("listen tcp 0.0.0.0:%d: %s", port_, ssh_get_error(bind_.get())), ErrorKind::kListen);
  }
  const int listen_fd = ssh_bind_get_fd(bind_.get());
  // Accepted here, so that a connection past the cap never reaches libssh; non-blocking, so
  // that a connection gone between poll and accept never holds the loop.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  while (!closed_) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Wakes every second to join the threads of ended sessions.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      Close();
      shutdown_error = platform::ErrnoError("ssh: poll", errno);
      break;
    }
    if (!closed_ && n > 0 && (fds[0].revents & POLLIN)) Accept(listen_fd);
    Reap(false);
  }
  // Stop accepting at once, then give open sessions their time.
  bind_.reset();
  if (auto err = Drain()) shutdown_error = std::move(err);
  return std::unexpected(ErrServerClosed());
}

// A connection still in the key exchange or authentication, and not being cut.
bool Server::Waiting(const Live& live) const { return !live.authenticated && !live.finished && !live.cut; }

// Each connection holds a thread until it authenticates (or the limit cuts it), so only so
// many may wait at once, and one address only a share of them. When the cap is full, a
// connection from an address that holds fewer than the address holding most takes the
// place of that address's oldest one; otherwise it is refused.
bool Server::Admit(const std::string& source) {
  std::map<std::string_view, int> held;
  int total = 0;
  for (const auto& live : sessions_) {
    if (!Waiting(*live)) continue;
    ++held[live->source];
    ++total;
  }
  const int own = held[source];
  if (own >= kMaxUnauthenticatedPerSource) {
    if (!refusing_) {
      platform::log::Warnf("ssh: refusing new connections from %s: %d of its connections have not authenticated yet",
                           source, own);
    }
    return false;
  }
  if (total < kMaxUnauthenticatedConnections) return true;
  auto most = held.begin();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->second > most->second) most = it;
  }
  if (most->second <= own) {
    if (!refusing_) {
      platform::log::Warnf("ssh: refusing new connections: %d connections have not authenticated yet",
                           kMaxUnauthenticatedConnections);
    }
    return false;
  }
  for (auto& live : sessions_) {  // oldest first
    if (!Waiting(*live) || live->source != most->first) continue;
    platform::log::Debugf("ssh: cutting a connection from %s that has not authenticated, for one from %s", live->source,
                          source);
    live->cut = true;
    ::shutdown(live->fd, SHUT_RDWR);
    break;
  }
  return true;
}

void Server::Accept(int listen_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string source = PeerAddress(fd, false);
  if (!Admit(source)) {
    refusing_ = true;
    ::close(fd);
    return;
  }
  refusing_ = false;
  ssh_session session = ssh_new();
  if (!session) {
    ::close(fd);
    return;
  }
  if (ssh_bind_accept_fd(bind_.get(), session, fd) != SSH_OK) {
    platform::log::Debugf("ssh: accept failed: %s", ssh_get_error(bind_.get()));
    if (ssh_get_fd(session) != fd) ::close(fd);
    ssh_free(session);
    return;
  }
  auto live = std::make_unique<Live>();
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  live->fd = fd;
  live->cancel = cancel;
  live->accepted = std::chrono::steady_clock::now();
  live->source = std::move(source);
  Live* raw = live.get();
  live->thread = std::thread([session, ctx = ctx, raw, sftp = sftp_, options = options_] {
    platform::SetThreadName("ssh connection");
    ServeConnection(session, ctx, sftp, *options, [raw] { raw->authenticated = true; });
    raw->finished = true;
  });
  sessions_.push_back(std::move(live));
}

// Joins the threads of ended connections (of all with `all`), and cuts connections that
// have not authenticated within the limit.
void Server::Reap(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Live& live = **it;
    if (all || live.finished) {
      if (live.thread.joinable()) live.thread.join();
      it = sessions_.erase(it);
      continue;
    }
    if (!live.authenticated && !live.cut && now - live.accepted > kAuthenticationLimit) {
      live.cut = true;
      ::shutdown(live.fd, SHUT_RDWR);
    }
    ++it;
  }
}

// Waits up to the limit for open sessions; past it, cuts their connections so that
// every session thread ends, and reports the overrun.
std::optional<Error> Server::Drain() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  for (;;) {
    Reap(false);
    if (sessions_.empty()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  for (auto& live : sessions_) {
    live->cancel();
    ::shutdown(live->fd, SHUT_RDWR);
  }
  Reap(true);
  return Error("context deadline exceeded", ErrorKind::kDeadline);
}

// Shared by the server thread and the stop watcher.
struct State {
  std::mutex mu;
  Server* server = nullptr;  // set while built and serving
  platform::Chan<bool> abort{1};
};

void ServerTask(const std::shared_ptr<State>& state, base::Completion& done, platform::WaitGroup& wg,
                const std::string& name, const Options& options) {
  base::WorkerScope scope(done, wg, name);
  // 1. Port and working directory.
  const int port = storage::core::SSHPortValue();
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    scope.SetOutcome(platform::ErrnoError("getwd", errno));
    return;
  }
  // 2. Host key.
  auto pem = GetOrCreateHostKey(platform::Context::Background());
  if (!pem) {
    platform::log::Errorf("Could not prepare host key for %s: %s", name, pem.error());
    scope.SetOutcome(pem.error());
    return;
  }
  // 3. The server.
  auto server = Server::Build(port, *pem, cwd, options);
  Wipe(*pem);
  if (!server) {
    platform::log::Errorf("Could not prepare %s: %s", name, server.error());
    scope.SetOutcome(server.error());
    return;
  }
  {
    std::lock_guard lock(state->mu);
    // 4. A stop that came before the server existed ends the worker without listening.
    if (state->abort.TryRecv()) return;
    state->server = server->get();
  }
  // 5. Listen and serve until stopped.
  platform::log::Infof("Starting %s on port %s", name, std::to_string(port));
  std::optional<Error> shutdown_error;
  auto served = (*server)->ListenAndServe(shutdown_error);
  {
    std::lock_guard lock(state->mu);
    state->server = nullptr;
  }
  if (shutdown_error) {
    platform::log::Errorf("Error shutting down %s: %s", name, *shutdown_error);
    done.Post(*shutdown_error);
  }
  // 6. The listen error, or server-closed after a normal stop.
  scope.SetOutcome(served.error());
}

}  // namespace

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  auto stop = base::MakeStopChannel();
  auto state = std::make_shared<State>();
  // The stop watcher: closes a built server, or marks the worker aborted.
  std::thread([stop, state] {
    platform::SetThreadName("ssh stop");
    if (!stop->Recv()) return;
    std::lock_guard lock(state->mu);
    if (state->server) {
      state->server->Close();
    } else {
      state->abort.TrySend(true);
    }
  }).detach();
  wg.Add(1);
  std::thread([state, &done, &wg, name, options = std::move(options)] {
    ServerTask(state, done, wg, name, options);
  }).detach();
  return stop;
}

std::string FormatSeconds(std::chrono::seconds d) {
  const auto seconds = d.count();
  if (seconds < 60) return Sprintf("%ds", seconds);
  if (seconds < 3600) return Sprintf("%dm%ds", seconds / 60, seconds % 60);
  return Sprintf("%dh%dm%ds", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

}  // namespace qx::sshserver

/*
 * Keeps a set of HTTP servers in step with the wanted listener specs. Apply compares the wanted
 * specs with the running ones by name and socket: a match gets its spec swapped in place, anything
 * else gets a new server, and what remains of the old set is shut down on detached threads. Each
 * request takes the current spec at its start and is served with that one to the end.
 */
#include "tools/standin/listeners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/server.h"
#include "tools/standin/tls_front.h"

namespace tools::standin {

namespace log = platform::log;
using platform::Sprintf;

// State of one listener, shared by the map, the shutdown threads and, through a weak pointer, the
// request handler.
struct ListenerManager::Running {
  mutable std::mutex mu;
  std::shared_ptr<const ListenerSpec> spec;  // guarded by mu
  std::unique_ptr<platform::http::Server> server;
  std::unique_ptr<TlsFront> tls;
  Endpoint local;

  // Returns a shared pointer copied under the lock, so a request keeps its spec alive even when
  // Apply replaces it meanwhile.
  std::shared_ptr<const ListenerSpec> Spec() const {
    std::lock_guard lock(mu);
    return spec;
  }
};

namespace {

// Compares the requested addresses, not the bound ones: a listener that asked for port 0 and got
// 40123 still matches when 0 is asked again. TLS counts too, since it decides whether a front is
// needed.
bool SameSocket(const ListenerSpec& a, const ListenerSpec& b) {
  return a.address.pipe == b.address.pipe && a.address.path == b.address.path && a.address.host == b.address.host &&
         a.address.port == b.address.port && a.tls == b.tls;
}

// A socket file left by an earlier run is removed, as Envoy does; nothing else is.
void RemoveStaleSocket(const std::string& path) {
  // A name starting with "@" is an abstract socket and has no file. lstat does not follow links,
  // so a symlink to a socket stays.
  struct stat st {};
  if (!path.empty() && path[0] != '@' && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

}  // namespace

ListenerManager::ListenerManager(platform::http::Reactor& reactor, ProxyEnv env,
                                 std::function<std::shared_ptr<void>()> admit)
    : reactor_(reactor), env_(env), admit_(std::move(admit)) {}

ListenerManager::~ListenerManager() { StopAll(); }

std::vector<std::string> ListenerManager::Apply(const std::vector<std::shared_ptr<const ListenerSpec>>& specs) {
  std::vector<std::string> errors;
  std::map<std::string, std::shared_ptr<Running>> next;
  std::map<std::string, std::shared_ptr<Running>> old;
  {
    std::lock_guard lock(mu_);
    old = running_;
  }
  for (const auto& spec : specs) {
    auto it = old.find(spec->name);
    if (it != old.end() && SameSocket(*it->second->Spec(), *spec)) {
      auto& r = *it->second;
      if (r.tls && spec->certs.size() > 0) {
        // Certificates go first: if they are refused, the listener stays up with its previous
        // spec.
        if (auto s = r.tls->UpdateCerts(spec->certs, spec->alpn); !s) {
          errors.push_back(Sprintf("listener %q: %s", spec->name, s.error().message()));
          next[spec->name] = it->second;
          // Whatever is still in old after the loop gets shut down, so a kept listener must leave
          // it.
          old.erase(it);
          continue;
        }
      }
      {
        std::lock_guard lock(r.mu);
        r.spec = spec;
      }
      next[spec->name] = it->second;
      old.erase(it);
      continue;
    }
    auto r = std::make_shared<Running>();
    r->spec = spec;
    // The server owns the handler and Running owns the server; a shared pointer here would form a
    // cycle and neither would be freed.
    std::weak_ptr<Running> weak = r;
    ProxyEnv env = env_;
    const bool is_pipe = spec->address.pipe;
    const std::string pipe_path = spec->address.path;
    auto handler = [weak, env, is_pipe, pipe_path](platform::http::Request& req, platform::http::ResponseWriter& w) {
      auto self = weak.lock();
      if (!self) {
        platform::http::WriteError(w, "listener removed", 503);
        return;
      }
      Peer peer;
      if (is_pipe) {
        peer.unix_socket = true;
        peer.address = pipe_path;
      } else if (self->tls) {
        peer.tls = true;
        auto colon = req.remote_addr.rfind(':');
        int port = colon == std::string::npos ? 0 : std::atoi(req.remote_addr.c_str() + colon + 1);
        peer.address = self->tls->PeerFor(port).value_or(req.remote_addr);
      } else {
        peer.address = req.remote_addr;
      }
      auto spec = self->Spec();
      ServeRequest(*spec, env, peer, req, w);
    };
    // Envoy takes many concurrent streams per downstream connection; each request here holds
    // a thread, so the bound is the server's handler pool.
    // A TLS listener's connections are admitted by its front; its private server's are the same.
    r->server = std::make_unique<platform::http::Server>(
        reactor_, handler,
        platform::http::ServerOptions{.max_threaded_streams = 1024, .admit = spec->tls ? nullptr : admit_});
    platform::Status bound;
    if (spec->address.pipe) {
      RemoveStaleSocket(spec->address.path);
      std::string path = spec->address.path;
      // Linux marks an abstract socket name by a leading zero byte.
      if (path[0] == '@') path[0] = '\0';
      bound = r->server->ListenUnix(path);
      r->local = spec->address;
    } else if (spec->tls) {
      // Loopback with port 0 lets the system pick a free port, which the front is then told to
      // forward to.
      auto port = r->server->ListenTcp("127.0.0.1", 0);
      if (!port) {
        bound = std::unexpected(port.error());
      } else {
        auto front = TlsFront::Start(spec->address, spec->certs, spec->alpn, *port, admit_);
        if (!front)
          bound = std::unexpected(front.error());
        else {
          r->tls = std::move(*front);
          r->local = spec->address;
          r->local.port = static_cast<uint32_t>(r->tls->port());
        }
      }
    } else {
      auto port = r->server->ListenTcp(spec->address.host, static_cast<int>(spec->address.port));
      if (!port)
        bound = std::unexpected(port.error());
      else {
        r->local = spec->address;
        r->local.port = static_cast<uint32_t>(*port);
      }
    }
    // Started only after tls and local are filled in, because the handler reads tls to identify
    // the client.
    if (bound) bound = r->server->Start();
    if (!bound) {
      errors.push_back(
          Sprintf("listener %q: cannot bind %s: %s", spec->name, spec->address.String(), bound.error().message()));
      // The front goes before the server it forwards to. The failed listener is not entered in
      // next, and the loop goes on with the others.
      r->tls.reset();
      (void)r->server->Shutdown();
      continue;
    }
    log::Infof("standin: listener %s up on %s", spec->name, r->local.String());
    next[spec->name] = r;
  }
  {
    // The lock is held only for the swap, so Statuses is not blocked while sockets are bound.
    std::lock_guard lock(mu_);
    running_ = next;
  }
  // Listeners that left the set stop in the background: running requests may take long.
  for (auto& [name, r] : old) {
    log::Infof("standin: listener %s removed", name);
    // Capturing r by value keeps the listener alive until its shutdown returns.
    std::thread([r] {
      r->tls.reset();
      (void)r->server->Shutdown();
    }).detach();
  }
  return errors;
}

std::vector<ListenerStatus> ListenerManager::Statuses() const {
  // Spec() takes the listener's own lock while mu_ is held. Apply never holds both, so the order
  // cannot deadlock.
  std::lock_guard lock(mu_);
  std::vector<ListenerStatus> out;
  for (const auto& [name, r] : running_) out.push_back({name, r->local, r->Spec()->json});
  return out;
}

void ListenerManager::StopAll() {
  std::map<std::string, std::shared_ptr<Running>> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the map under the lock lets the shutdowns run without it, and makes a second call,
    // such as the destructor's, find nothing to do. Unlike Apply, this shuts down in the calling
    // thread.
    all.swap(running_);
  }
  for (auto& [name, r] : all) {
    r->tls.reset();
    (void)r->server->Shutdown();
  }
}

}  // namespace tools::standin

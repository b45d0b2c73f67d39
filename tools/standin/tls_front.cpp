/*
 * Terminates TLS in front of a plain loopback server. Start builds one SSL_CTX per certificate,
 * binds the socket and runs an acceptor thread, which hands each admitted connection to a detached
 * Relay thread. Relay does the handshake, during which ServerName and AlpnSelect pick the
 * certificate and protocol, then copies bytes both ways until one side ends. The threads hold
 * Shared by shared_ptr, so it outlives the TlsFront that made it; its mutex guards the contexts,
 * the ALPN list, the peer map and the set of open descriptors.
 */
#include "tools/standin/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace tools::standin {
namespace {

using platform::Fail;
using platform::Sprintf;

struct CtxEntry {
  std::shared_ptr<SSL_CTX> ctx;
  std::vector<std::string> names;  // DNS SANs, else the CN; lower case
};

// Each name gets a one-byte length in front, so a name must have 1 to 255 bytes: {"h2",
// "http/1.1"} becomes 2, "h2", 8, "http/1.1".
std::string WireAlpn(const std::vector<std::string>& alpn) {
  std::string out;
  for (const auto& p : alpn) {
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// Takes the oldest entry off this thread's OpenSSL error queue, so it must run on the thread that
// failed.
std::string SslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

struct TlsFront::Shared {
  int listen_fd = -1;
  // Set before the acceptor thread starts and only read afterwards, so it needs no lock.
  int backend_port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<CtxEntry> ctxs;  // guarded by mu
  std::string alpn;            // wire form; guarded by mu
  // Client address by the local port of the relay's backend socket, which is the remote port the
  // backend sees. Guarded by mu.
  std::map<int, std::string> peers;
  std::set<int> open_fds;  // relays to close on stop

  // Returns a copy, so handshakes run without the lock. The shared_ptrs in it keep contexts alive
  // even if UpdateCerts swaps the list meanwhile.
  std::vector<CtxEntry> Contexts() const {
    std::lock_guard lock(mu);
    return ctxs;
  }
};

namespace {

// Chooses in the server's order of preference. With no common protocol the handshake goes on
// without ALPN instead of failing.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* shared = static_cast<TlsFront::Shared*>(arg);
  std::string server;
  {
    std::lock_guard lock(shared->mu);
    server = shared->alpn;
  }
  if (server.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  unsigned char sel_len = 0;
  if (SSL_select_next_proto(&sel, &sel_len, reinterpret_cast<const unsigned char*>(server.data()),
                            static_cast<unsigned>(server.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // `sel` points into `server` or `in`; only `in` outlives this call.
  for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
    if (in[i] == sel_len && std::memcmp(in + i + 1, sel, sel_len) == 0) {
      *out = in + i + 1;
      *outlen = sel_len;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A wildcard stands for exactly one label. For "*.example.com", host "a.example.com" leaves
// ".example.com" and matches, while "a.b.example.com" leaves ".b.example.com" and does not. Both
// arguments must already be in lower case.
bool NameMatches(const std::string& pattern, const std::string& host) {
  if (pattern == host) return true;
  if (pattern.starts_with("*.")) {
    auto dot = host.find('.');
    return dot != std::string::npos && host.substr(dot) == pattern.substr(1);
  }
  return false;
}

int ServerName(SSL* ssl, int*, void* arg) {
  auto* shared = static_cast<TlsFront::Shared*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!sni) return SSL_TLSEXT_ERR_OK;
  std::string host = sni;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first certificate with a matching name wins, so an earlier wildcard goes before a later
  // exact name.
  for (const auto& e : shared->Contexts()) {
    for (const auto& n : e.names) {
      if (NameMatches(n, host)) {
        // The SSL takes its own reference to the context, so the copied list may go away after
        // this.
        SSL_set_SSL_CTX(ssl, e.ctx.get());
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_OK;  // the first certificate answers unknown names
}

// Builds the context for one certificate. `shared` is stored in it as a raw pointer for the
// callbacks, so it must live as long as handshakes run; Relay ensures this by holding a
// shared_ptr.
platform::Result<CtxEntry> MakeCtx(const TlsCert& cert, TlsFront::Shared* shared) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail("tls: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert.chain_pem.data(), static_cast<int>(cert.chain_pem.size())), BIO_free);
  // The first certificate in the PEM text must be the leaf; the loop below reads on from the same
  // BIO and adds the rest as its chain.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf) return Fail("tls: cannot read the certificate chain");
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return Fail("tls: " + SslError());
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);  // takes ownership
  }
  // Reading past the last certificate leaves an error in the queue, which a later SslError or
  // SSL_get_error would otherwise pick up.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
      BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("tls: cannot read the private key");
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail("tls: the private key does not match the certificate");
  }
  // Every context gets both callbacks, since any of them may come first in the list and begin a
  // handshake, or be switched to by ServerName.
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), ServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx.get(), shared);
  SSL_CTX_set_alpn_select_cb(ctx.get(), AlpnSelect, shared);
  CtxEntry e;
  e.ctx = ctx;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
      if (n->type != GEN_DNS) continue;
      std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                    ASN1_STRING_length(n->d.dNSName));
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      e.names.push_back(s);
    }
    GENERAL_NAMES_free(sans);
  }
  // The common name counts only when there is no DNS alternative name. A certificate with neither
  // has an empty list and can serve only as the first one.
  if (e.names.empty()) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn) > 0) {
      std::string s = cn;
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      e.names.push_back(s);
    }
  }
  return e;
}

std::string PeerString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return Sprintf("[%s]:%d", buf, ntohs(a->sin6_port));
}

// Owns `fd` and closes it on every path. Runs on its own thread and blocks there for the life of
// the connection.
void Relay(std::shared_ptr<TlsFront::Shared> shared, int fd, std::string peer) {
  auto ctxs = shared->Contexts();
  if (ctxs.empty()) {
    close(fd);
    return;
  }
  SSL* ssl = SSL_new(ctxs.front().ctx.get());
  SSL_set_fd(ssl, fd);
  // The limit holds for each receive, not for the handshake as a whole. It is lifted after the
  // handshake so that idle connections stay open.
  timeval tv{10, 0};  // a handshake that stalls is dropped
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int back = -1;
  if (SSL_accept(ssl) == 1) {
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    back = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(shared->backend_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int local_port = -1;
    if (connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in l{};
      socklen_t len = sizeof l;
      getsockname(back, reinterpret_cast<sockaddr*>(&l), &len);
      local_port = ntohs(l.sin_port);
      int one = 1;
      setsockopt(back, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard lock(shared->mu);
        shared->peers[local_port] = peer;
        shared->open_fds.insert(fd);
      }
      char buf[16384];
      bool open = true;
      while (open && !shared->stopping) {
        // Decrypted bytes may already wait inside the SSL object, where poll on the socket cannot
        // see them; then the poll is skipped and they are read at once.
        if (SSL_pending(ssl) == 0) {
          pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
          // Wakes at least once a second to look at `stopping`.
          if (poll(p, 2, 1000) < 0) break;
          // A hangup or error also leads to a read, which delivers remaining data first and then
          // reports the end.
          if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(back, buf, sizeof buf);
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) open = false;
          }
          if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          int err = SSL_get_error(ssl, n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) open = false;
          continue;
        }
        // A write may take only part of the data: with n = 1000 and 600 written, the next round
        // sends 400 from offset 600.
        for (int off = 0; off < n;) {
          ssize_t w = write(back, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            open = false;
            break;
          }
          off += static_cast<int>(w);
        }
      }
      SSL_shutdown(ssl);
      // The descriptor leaves open_fds before it is closed below. Otherwise the destructor could
      // shut down an unrelated socket that got the same number.
      std::lock_guard lock(shared->mu);
      shared->peers.erase(local_port);
      shared->open_fds.erase(fd);
    }
  } else {
    platform::log::Debugf("standin: tls handshake with %s failed", peer);
  }
  // SSL_free does not close a descriptor given by SSL_set_fd, so both sockets are closed by hand.
  if (back >= 0) close(back);
  SSL_free(ssl);
  close(fd);
}

}  // namespace

platform::Result<std::unique_ptr<TlsFront>> TlsFront::Start(const Endpoint& bind, const std::vector<TlsCert>& certs,
                                                            const std::vector<std::string>& alpn, int backend_port,
                                                            std::function<std::shared_ptr<void>()> admit) {
  auto front = std::unique_ptr<TlsFront>(new TlsFront());
  front->shared_ = std::make_shared<Shared>();
  auto& sh = *front->shared_;
  sh.backend_port = backend_port;
  // Comes before the socket is opened, so a bad certificate fails the start without taking the
  // port.
  if (auto s = front->UpdateCerts(certs, alpn); !s) return std::unexpected(s.error());
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Only literal IPv4 or IPv6 addresses are accepted; names are not resolved.
  if (inet_pton(AF_INET, bind.host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(bind.port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, bind.host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(bind.port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(Sprintf("malformed IP address: %s", bind.host));
  }
  sh.listen_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(sh.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sh.listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(sh.listen_fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(sh.listen_fd);
    sh.listen_fd = -1;
    return Fail(Sprintf("cannot bind %s: %s", bind.String(), std::strerror(err)), platform::ErrorKind::kListen, err);
  }
  auto shared = front->shared_;
  // Captures the shared state and not the TlsFront, whose destructor joins this thread.
  sh.acceptor = std::thread([shared, admit] {
    while (!shared->stopping) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int fd = accept4(shared->listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) {
        if (shared->stopping) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // For failures that may last, such as running out of descriptors, the pause keeps the loop
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::shared_ptr<void> place;
      if (admit && !(place = admit())) {
        close(fd);
        continue;
      }
      // Relay never sees `place`; the closure holds it, so it is given back when the relay thread
      // ends.
      std::thread([shared, fd, who = PeerString(peer), place] { Relay(shared, fd, who); }).detach();
    }
  });
  return front;
}

TlsFront::~TlsFront() {
  if (!shared_) return;
  // The flag goes up before the shutdown, so the accept that this wakes finds it set and the loop
  // ends. The socket is closed only after the join, while no thread can still use its number.
  shared_->stopping = true;
  if (shared_->listen_fd >= 0) shutdown(shared_->listen_fd, SHUT_RDWR);
  if (shared_->acceptor.joinable()) shared_->acceptor.join();
  if (shared_->listen_fd >= 0) close(shared_->listen_fd);
  std::lock_guard lock(shared_->mu);
  // Wakes relays blocked on the client; they close their own descriptors, and the destructor does
  // not wait for them.
  for (int fd : shared_->open_fds) shutdown(fd, SHUT_RDWR);
}

// Builds all contexts before taking the lock, so one bad certificate leaves the old set in use.
// Connections already open keep the context they have. With an empty list, Relay closes new
// connections at once.
platform::Status TlsFront::UpdateCerts(const std::vector<TlsCert>& certs, const std::vector<std::string>& alpn) {
  std::vector<CtxEntry> next;
  for (const auto& c : certs) {
    auto e = MakeCtx(c, shared_.get());
    if (!e) return std::unexpected(e.error());
    next.push_back(std::move(*e));
  }
  std::lock_guard lock(shared_->mu);
  shared_->ctxs = std::move(next);
  shared_->alpn = WireAlpn(alpn);
  return {};
}

// Knows a port only while its relay is copying; before and after that the answer is nullopt.
std::optional<std::string> TlsFront::PeerFor(int relay_port) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->peers.find(relay_port);
  if (it == shared_->peers.end()) return std::nullopt;
  return it->second;
}

// Asks the kernel, so a bind to port 0 yields the port really assigned.
int TlsFront::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(shared_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace tools::standin

/*
 * Runs an external pebble process for a test and ties its life to a handle. Start picks ports, has
 * openssl write a self-signed certificate and key, writes a JSON configuration that names them,
 * forks, and polls the directory port until it accepts connections. The handle keeps the process
 * id, with which the destructor terminates and reaps the child. Root asks the management port, so
 * it needs that process still running.
 */
#include "platform/acme/testing/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base/format.h"
#include "platform/curl/client.h"

extern char** environ;

namespace platform::acme::testing {

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before the return, so nothing reserves the number afterwards. A result of 0
// means that bind or getsockname failed.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Pebble>> Pebble::Start(PebbleOptions o) {
  std::unique_ptr<Pebble> p(new Pebble());
  const int listen = FreeTcpPort(), management = FreeTcpPort(), tls = FreeTcpPort();
  p->http_port_ = o.http_port ? o.http_port : FreeTcpPort();
  p->ca_file_ = o.dir + "/pebble-cert.pem";
  const std::string key = o.dir + "/pebble-key.pem";
  std::string gen = Sprintf(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '%s' -out '%s' 2>/dev/null",
      key, p->ca_file_);
  if (std::system(gen.c_str()) != 0) return Fail("pebble: openssl could not make the test certificate");
  const std::string config = o.dir + "/pebble.json";
  std::ofstream(config) << Sprintf(
      R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
      R"("certificate":"%s","privateKey":"%s","httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",)"
      R"("externalAccountBindingRequired":false}})",
      listen, management, p->ca_file_, key, p->http_port_, tls);
  const std::string log = o.dir + "/pebble.log";
  pid_t pid = ::fork();
  if (pid < 0) return Fail("pebble: fork failed");
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    if (o.always_valid) ::setenv("PEBBLE_VA_ALWAYS_VALID", "1", 1);
    ::execlp("pebble", "pebble", "-config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored before the wait below, so that when the wait times out, destroying the handle still
  // stops and reaps the child.
  p->pid_ = pid;
  p->directory_url_ = Sprintf("https://127.0.0.1:%d/dir", listen);
  p->management_url_ = Sprintf("https://127.0.0.1:%d", management);
  // Up to 200 rounds with a 50 ms sleep give the 10 s named in the error below.
  for (int i = 0; i < 200 && !Connects(listen); ++i) {
    // Notices a child that has already ended, for example with status 127 because execlp found no
    // pebble. This call also reaps it, so the id is cleared to keep the destructor from signalling
    // a number the system may reuse.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      p->pid_ = 0;
      return Fail("pebble: exited at start; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!Connects(listen)) return Fail("pebble: not listening after 10 s; see " + log);
  return p;
}

Pebble::~Pebble() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result<std::string> Pebble::Root() const {
  auto r = curl::Client().Get(Context::Background(), management_url_ + "/roots/0");
  if (!r) return std::unexpected(r.error());
  return r->body;
}

}  // namespace platform::acme::testing

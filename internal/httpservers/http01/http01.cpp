/*
 * Serves one ACME HTTP-01 challenge at a time on a Unix socket. Present opens the socket, sets its
 * permissions and starts a thread that answers the challenge path with the key authorization,
 * provided that a matcher finds the expected domain in the request. The matcher reads the Host
 * header, the Forwarded header or another header chosen with SetProxyHeader. CleanUp stops the
 * server and joins the thread; Present and the destructor call it too, so a server never outlives
 * its owner.
 */
#include "internal/httpservers/http01/http01.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/thread.h"
#include "platform/http/headers.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"

namespace qx::httpservers::http01 {
namespace {

using platform::Error;
using platform::Sprintf;

constexpr auto kIdleTimeout = std::chrono::milliseconds(200);
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Read without a lock by whichever thread logs, so a test must set it before Present starts the
// server.
void (*g_sink)(const std::string&) = nullptr;

// "2006/01/02 15:04:05 " + message, on standard error.
void LogLine(const std::string& message) {
  if (g_sink) return g_sink(message);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since log lines can come from several threads. The stamp takes 20
  // characters and fits the buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%s\n", stamp, message.c_str());
}

class HostMatcher : public DomainMatcher {
 public:
  bool Matches(const platform::http::Request& r, std::string_view domain) const override {
    return MatchDomain(r.host, domain);
  }
  std::string Name() const override { return "Host"; }
};

// Looks only at the first element of the first Forwarded line. A header that is missing, does not
// parse or has no host there counts as no match. The lookup by "host" works for any spelling
// because the parser lowercases names.
class ForwardedMatcher : public DomainMatcher {
 public:
  bool Matches(const platform::http::Request& r, std::string_view domain) const override {
    auto values = r.header.Values("Forwarded");
    if (values.empty()) return false;
    auto fwd = ParseForwardedHeader(values[0]);
    if (!fwd || fwd->empty()) return false;
    auto host = (*fwd)[0].find("host");
    return host != (*fwd)[0].end() && MatchDomain(host->second, domain);
  }
  std::string Name() const override { return "Forwarded"; }
};

class ArbitraryMatcher : public DomainMatcher {
 public:
  explicit ArbitraryMatcher(std::string header) : header_(std::move(header)) {}
  bool Matches(const platform::http::Request& r, std::string_view domain) const override {
    return MatchDomain(r.header.Get(header_), domain);
  }
  std::string Name() const override { return header_; }

 private:
  std::string header_;
};

// The parameter is unsigned because isalnum is undefined for negative values. A colon or bracket
// is no token character, so a host with a port has to be quoted in a Forwarded header.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void SetLogSinkForTest(void (*sink)(const std::string& line)) { g_sink = sink; }

// Compares the start of the source, so a port may follow: "example.com:80" matches the domain
// "example.com". An IPv6 domain gets brackets first, as in a Host header: 2001:db8::1 matches
// "[2001:db8::1]:80".
bool MatchDomain(std::string_view source, std::string_view domain) {
  std::string d(domain);
  in6_addr v6{};
  if (inet_pton(AF_INET6, d.c_str(), &v6) == 1) d = "[" + d + "]";
  return source.starts_with(d);
}

// Splits the header into elements at commas and into name and value pairs at semicolons, in one
// pass. Host="a.example:80";proto=http, for=b gives two maps: host and proto in the first, for in
// the second. A repeated name within one element keeps its last value. An empty header gives an
// empty list, not an error.
platform::Result<std::vector<std::map<std::string, std::string>>> ParseForwardedHeader(std::string_view v) {
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> element;
  std::string name;
  bool have_name = false, quoted = false;
  // Start of the name or value being read. The text from here up to the next separator is what
  // gets stored.
  size_t mark = 0;
  // After a separator: white space is skipped and the mark moves past it.
  auto skip_space = [&](size_t i) {
    size_t j = i + 1;
    while (j < v.size() && IsSpace(static_cast<unsigned char>(v[j]))) ++j;
    mark = j;
    return j - 1;  // the loop's ++ lands on the first byte after the blanks
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (quoted) {
      // The value is stored at the closing quote and have_name is cleared, so the separator that
      // follows does not store it a second time. Separators inside the quotes are plain text.
      if (c == '"') {  // no escapes inside quotes
        element[name] = std::string(v.substr(mark, i - mark));
        have_name = false;
        quoted = false;
        mark = i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        // A quote may only open a value, so one that comes before any "=" is an error.
        if (!have_name)
          return platform::Fail(Sprintf("unexpected quoted string as pos %d", i),
                                platform::ErrorKind::kInvalidArgument);
        quoted = true;
        mark = i + 1;
        break;
      case ';':
        if (have_name) element[name] = std::string(v.substr(mark, i - mark));
        have_name = false;
        i = skip_space(i);
        break;
      case '=': {
        // Blanks before "=" are cut off here; those after it are skipped by skip_space.
        std::string n(TrimSpace(v.substr(mark, i - mark)));
        for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        name = std::move(n);
        have_name = true;
        i = skip_space(i);
        break;
      }
      case ',':
        if (have_name) element[name] = std::string(v.substr(mark, i - mark));
        have_name = false;
        // An element is added even when empty, so "a=b,,c=d" gives three entries. Only an empty
        // one at the very end is dropped, after the loop.
        out.push_back(std::move(element));
        // The moved-from map has no guaranteed content, so it is cleared before the next element
        // uses it.
        element.clear();
        i = skip_space(i);
        break;
      default:
        if (IsTokenChar(c) || IsSpace(c)) break;
        return platform::Fail(Sprintf("invalid token character at pos %d: %c", i, static_cast<char>(c)),
                              platform::ErrorKind::kInvalidArgument);
    }
  }
  if (quoted)
    return platform::Fail(Sprintf("unterminated quoted-string at pos %d", v.size()),
                          platform::ErrorKind::kInvalidArgument);
  // The last value has no separator after it to store it. After a trailing "=" the mark equals the
  // length, and the value is an empty string.
  if (have_name) element[name] = std::string(v.substr(std::min(mark, v.size())));
  if (!element.empty()) out.push_back(std::move(element));
  return out;
}

// The running server and its thread. It exists only between a successful Present and the next
// CleanUp.
struct ProviderServer::Serving {
  std::unique_ptr<platform::http::Server> server;
  std::thread thread;
};

ProviderServer::ProviderServer(std::string network, std::string address, mode_t socket_mode)
    : network_(std::move(network)),
      address_(std::move(address)),
      socket_mode_(socket_mode),
      matcher_(std::make_unique<HostMatcher>()) {}

// Without this, a thread still running would end the process, because destroying a joinable
// std::thread calls terminate.
ProviderServer::~ProviderServer() { CleanUp("", "", ""); }

std::unique_ptr<ProviderServer> NewUnixProviderServer(std::string socket_path, mode_t socket_mode) {
  return std::make_unique<ProviderServer>("unix", std::move(socket_path), socket_mode);
}

// Call it only while nothing is served: the running handler keeps a plain pointer to the matcher
// that is replaced here. The name is put in canonical form first, so "forwarded" and "Forwarded"
// choose the same matcher.
void ProviderServer::SetProxyHeader(std::string_view name) {
  std::string key = platform::http::CanonicalHeaderKey(name);
  if (key.empty() || key == "Host") {
    matcher_ = std::make_unique<HostMatcher>();
  } else if (key == "Forwarded") {
    matcher_ = std::make_unique<ForwardedMatcher>();
  } else {
    matcher_ = std::make_unique<ArbitraryMatcher>(std::move(key));
  }
}

// On any error serving_ stays empty and a later CleanUp does nothing, but the previous challenge
// has already been taken down.
platform::Status ProviderServer::Present(const std::string& domain, const std::string& token,
                                         const std::string& key_authorization) {
  CleanUp(domain, token, key_authorization);  // one challenge at a time
  const DomainMatcher* matcher = matcher_.get();
  const std::string path = std::string(kChallengePrefix) + token;
  // Another path gets a plain 404. On the challenge path, a wrong method or domain gets "TEST" and
  // a warning that names the header the matcher reads.
  auto handler = [matcher, path, domain, key_authorization](platform::http::Request& r,
                                                            platform::http::ResponseWriter& w) {
    if (r.path != path) return platform::http::WriteError(w, "404 page not found", 404);
    if (r.method == "GET" && matcher->Matches(r, domain)) {
      w.Header().Set("Content-Type", "text/plain");
      if (auto s = w.Write(key_authorization); !s) {
        // An error answer is possible only while the header has not been sent.
        if (!w.wrote_header()) platform::http::WriteError(w, s.error().message(), 500);
        return;
      }
      LogLine(Sprintf("[INFO] [%s] Served key authentication", domain));
      return;
    }
    LogLine(
        Sprintf("[WARN] Received request for domain %s with method %s but the domain did not match any "
                "challenge. Please ensure you are passing the %s header properly.",
                r.host, r.method, matcher->Name()));
    (void)w.Write("TEST");
  };
  // 1. Listen.
  auto server = std::make_unique<platform::http::Server>(
      platform::http::Reactor::Default(), std::move(handler),
      platform::http::ServerOptions{.http1 = true, .idle_timeout = kIdleTimeout});
  if (network_ != "unix") {
    return std::unexpected(
        Error(Sprintf("could not start HTTP server for challenge: unsupported network %q", network_)));
  }
  if (auto s = server->ListenUnix(address_); !s) {
    return std::unexpected(
        Error::Wrap(Sprintf("could not start HTTP server for challenge: %s", s.error().message()), s.error()));
  }
  // 2. The socket's permissions (an abstract socket has no file). On failure the
  // listener is closed again, so nothing serves and CleanUp has nothing to wait for.
  if (!address_.starts_with("@") && ::chmod(address_.c_str(), socket_mode_) != 0) {
    // The error is built first, because Shutdown may change errno.
    Error err = platform::ErrnoError("chmod", errno);
    (void)server->Shutdown();
    return std::unexpected(Error::Wrap(Sprintf("chmod %s: %s", address_, err.message()), err));
  }
  // 3. Serve in the background until CleanUp.
  serving_ = std::make_unique<Serving>();
  serving_->server = std::move(server);
  // The plain pointer stays valid because CleanUp joins this thread before it destroys the server.
  serving_->thread = std::thread([srv = serving_->server.get()] {
    platform::SetThreadName("acme http01");
    auto s = srv->Serve();
    // kServerClosed is the normal result of Shutdown and is not logged.
    if (!s && !s.error().Is(platform::ErrorKind::kServerClosed)) LogLine(s.error().message());
  });
  return {};
}

// Ignores its arguments, since at most one challenge is served, and may be called repeatedly.
// Shutdown must come before join: it is what makes Serve return, and the join would otherwise wait
// forever.
void ProviderServer::CleanUp(const std::string&, const std::string&, const std::string&) {
  if (!serving_) return;
  (void)serving_->server->Shutdown();  // closes the listener and removes the socket file
  serving_->thread.join();
  serving_.reset();
}

}  // namespace qx::httpservers::http01

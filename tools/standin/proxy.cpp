/*
 * Carries an HTTP request from a listener to its answer: ServeRequest copies it into an Exchange,
 * runs the listener's filters over that in order, then writes the response and the access log
 * lines. The router filter picks a route and exchanges messages with an upstream cluster, with
 * retries. External processors hold a gRPC stream across both phases and see the response in
 * reverse order. Bodies are held whole in memory. Requests share ClusterTable and AccessLogFiles,
 * each under its own mutex. Processor streams may outlast their request, so EndDrains belongs in
 * the shutdown.
 */
#include "tools/standin/proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <random>
#include <thread>

#include <google/protobuf/struct.pb.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "tools/standin/grpc_frame.h"

namespace tools::standin {
namespace {

namespace ep = envoy::service::ext_proc::v3;
using platform::Sprintf;
using Clock = std::chrono::steady_clock;
namespace log = platform::log;

constexpr char kExtProcPath[] = "/envoy.service.ext_proc.v3.ExternalProcessor/Process";
constexpr Millis kDefaultRouteTimeout{15000};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string IpOf(const std::string& addr) {
  if (addr.empty()) return "";
  if (addr.front() == '[') return addr.substr(1, addr.find(']') - 1);
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// ---- the caller's address ----

// Every X-Forwarded-For value of the request as one list, entries in order.
std::vector<std::string> XffEntries(const HeaderList& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (k != "x-forwarded-for") continue;
    size_t start = 0;
    // Empty entries are kept, so "a,,b" gives three. XffAddress counts places from the right, and
    // dropping one would shift the count.
    for (;;) {
      const size_t comma = v.find(',', start);
      std::string e = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      e.erase(0, e.find_first_not_of(" \t"));
      // A blank entry is already empty after the line above; here npos + 1 wraps to 0, which makes
      // this a harmless erase of nothing.
      e.erase(e.find_last_not_of(" \t") + 1);
      out.push_back(std::move(e));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// The entry `skip` places from the right end as an address with port 0, as Envoy forms
// it; empty when the list is shorter or the entry is not an IP address.
std::string XffAddress(const std::vector<std::string>& entries, uint32_t skip) {
  // `skip` 0 is the rightmost entry: of "a, b, c", skip 1 picks "b".
  if (skip >= entries.size()) return "";
  const std::string& e = entries[entries.size() - 1 - skip];
  unsigned char buf[16];
  // inet_pton accepts a bare address only, so an entry with a port or a host name ends as the
  // empty string and the caller falls back to the peer.
  if (::inet_pton(AF_INET, e.c_str(), buf) == 1) return e + ":0";
  if (::inet_pton(AF_INET6, e.c_str(), buf) == 1) return "[" + e + "]:0";
  return "";
}

bool IsLoopback(const std::string& ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// The server's own address, which Envoy appends for a loopback peer: the first IPv4
// address of an interface that is not loopback or link-local, else 127.0.0.1.
const std::string& LocalAddress() {
  // Worked out once, on the first call, under the language's guard for static locals. An interface
  // address that changes later is not noticed.
  static const std::string* const address = [] {
    std::string found = "127.0.0.1";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs can list an interface without an address, so the null test must come first.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        const std::string ip(text);
        if (IsLoopback(ip) || ip.starts_with("169.254.")) continue;
        found = ip;
        break;
      }
      ::freeifaddrs(list);
    }
    return new std::string(found);
  }();
  return *address;
}

// Envoy's trusted client address (the downstream remote address that "source.address",
// RBAC and the access log report), with X-Forwarded-For and X-Forwarded-Proto changed as
// the connection manager changes them before any filter runs.
std::string DownstreamRemoteAddress(const ListenerSpec& l, const Peer& peer, HeaderList& h) {
  // Read before the header is changed below, so the hop count applies to what the caller sent and
  // not to the address appended here.
  const auto entries = XffEntries(h);
  std::string remote;
  if (l.use_remote_address) {
    if (l.xff_num_trusted_hops > 0) remote = XffAddress(entries, l.xff_num_trusted_hops - 1);
    if (!l.skip_xff_append && !peer.unix_socket) {
      // Only an IP address is appended; a loopback peer is replaced by the server's own.
      const std::string ip = IpOf(peer.address);
      std::string xff;
      for (const auto& [k, v] : h) {
        if (k == "x-forwarded-for") xff += (xff.empty() ? "" : ",") + v;
      }
      RemoveHeader(h, "x-forwarded-for");
      h.emplace_back("x-forwarded-for", (xff.empty() ? "" : xff + ",") + (IsLoopback(ip) ? LocalAddress() : ip));
    }
    // With no hops configured a caller's own x-forwarded-proto is overwritten by what this
    // connection really uses; with hops it is kept when present.
    if (l.xff_num_trusted_hops == 0 || !HasHeader(h, "x-forwarded-proto")) {
      SetHeader(h, "x-forwarded-proto", peer.tls ? "https" : "http");
    }
  } else {
    remote = XffAddress(entries, l.xff_num_trusted_hops);
  }
  if (!HasHeader(h, "x-forwarded-proto")) SetHeader(h, "x-forwarded-proto", peer.tls ? "https" : "http");
  // Falls back to the peer's address, with its real port, when the list is too short or the chosen
  // entry is not an IP address.
  return remote.empty() ? peer.address : remote;
}

bool HasUnderscore(std::string_view name) { return !name.starts_with(':') && name.find('_') != std::string_view::npos; }

// A reply Envoy makes itself (no route, denied, upstream failure, direct response).
Message LocalReply(int status, std::string body) {
  Message m;
  m.headers.emplace_back(":status", std::to_string(status));
  if (!body.empty()) m.headers.emplace_back("content-type", "text/plain");
  m.body = std::move(body);
  return m;
}

// A message without ":status" gives 0, which WriteResponse turns into 500.
int StatusOf(const Message& m) { return std::atoi(GetHeader(m.headers, ":status").c_str()); }

// The first mapper that matches is applied and ends the search, even if it changes nothing. The
// test uses the status on entry: a 503 meets "op 1, value 500", and a new status set here is not
// matched again.
void ApplyLocalReplyMappers(const ListenerSpec& l, Message& m) {
  const int status = StatusOf(m);
  for (const auto& mp : l.local_reply) {
    bool hit = mp.op == 0 ? status == static_cast<int>(mp.value)
                          : (mp.op == 1 ? status >= static_cast<int>(mp.value) : status <= static_cast<int>(mp.value));
    if (!hit) continue;
    if (mp.status_code) SetHeader(m.headers, ":status", std::to_string(*mp.status_code));
    if (mp.body) {
      m.body = *mp.body;
      SetHeader(m.headers, "content-type", "text/plain");
    }
    return;
  }
}

// Operations run in order, each on the result of those before it. It serves both the
// header-mutation filter and the processors' answers. Names starting with ':' are not removed,
// because a message cannot do without its method, path or status.
void ApplyFilterOps(const std::vector<HeaderOp>& ops, HeaderList& h) {
  for (const auto& op : ops) {
    if (op.remove) {
      if (!op.key.starts_with(':')) RemoveHeader(h, op.key);
      continue;
    }
    switch (op.append_action) {
      case 1:
        if (!HasHeader(h, op.key)) h.emplace_back(op.key, op.value);
        break;  // ADD_IF_ABSENT
      case 2:
        SetHeader(h, op.key, op.value);
        break;  // OVERWRITE_IF_EXISTS_OR_ADD
      case 3:
        if (HasHeader(h, op.key)) SetHeader(h, op.key, op.value);
        break;  // OVERWRITE_IF_EXISTS
      // Action 0 appends a further header of the same name, except for pseudo-headers, which may
      // occur only once and are therefore replaced.
      default:
        if (op.key.starts_with(':'))
          SetHeader(h, op.key, op.value);
        else
          h.emplace_back(op.key, op.value);
    }
  }
}

// ---- basic auth and RBAC ----

std::string Base64Decode(const std::string& in) {
  // Four input characters decode to at most three bytes, so a buffer of the input's size is large
  // enough.
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Input that is not base64 ends as an empty string, which CheckBasicAuth then refuses for lack
  // of a colon.
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes of output, so they are cut off: "YTo=" yields 3
  // bytes, of which one is padding, and leaves "a:".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

// Empty result: allowed; otherwise the reply body.
std::string CheckBasicAuth(const FilterSpec& f, HeaderList& h) {
  std::string auth = GetHeader(h, "authorization");
  if (auth.size() < 6 || Lower(auth.substr(0, 6)) != "basic ") {
    return "User authentication failed. Missing username and password.";
  }
  std::string plain = Base64Decode(auth.substr(6));
  // Split at the first colon, so a password may contain colons: "a:b:c" is user "a" with password
  // "b:c".
  auto colon = plain.find(':');
  if (colon == std::string::npos) return "User authentication failed. Expected 'username:password' format.";
  std::string user = plain.substr(0, colon), pass = plain.substr(colon + 1);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), digest);
  auto it = f.users.find(user);
  // The stored digest must hold SHA_DIGEST_LENGTH raw bytes, since that many are read from it.
  // CRYPTO_memcmp takes the same time wherever the digests differ, and an unknown user gets the
  // same reply as a wrong password.
  if (it == f.users.end() || CRYPTO_memcmp(it->second.data(), digest, SHA_DIGEST_LENGTH) != 0) {
    return "User authentication failed. Invalid username/password combination.";
  }
  // SetHeader puts the checked name in the header, so a value the caller sent under that name does
  // not pass as the user.
  if (!f.forward_username_header.empty()) SetHeader(h, f.forward_username_header, user);
  return "";
}

// A policy counts when it has both any_permission and a matching principal. Without a match an
// allow filter refuses and a deny filter lets through, so an empty policy list refuses everyone in
// the first case and nobody in the second.
bool RbacAllows(const FilterSpec& f, const std::string& ip) {
  bool matched = false;
  for (const auto& [name, p] : f.policies) {
    bool principal = p.any_principal || std::any_of(p.remote_ip.begin(), p.remote_ip.end(),
                                                    [&](const Cidr& c) { return CidrContains(c, ip); });
    if (p.any_permission && principal) {
      matched = true;
      break;
    }
  }
  return f.rbac_deny ? !matched : matched;
}

// ---- external processing ----

void ToHeaderMap(const HeaderList& h, envoy::config::core::v3::HeaderMap* out) {
  for (const auto& [k, v] : h) {
    auto* e = out->add_headers();
    e->set_key(k);
    // The bytes field is used because a header value need not be valid UTF-8, which a protobuf
    // string field requires.
    e->set_raw_value(v);
  }
}

// Applies an answer's header mutation: set_headers replace unless asked to append.
void ApplyMutation(const ep::HeaderMutation& m, HeaderList& h) {
  // Removals come first, so a name found in both lists ends with its new value.
  for (const auto& r : m.remove_headers()) {
    std::string k = Lower(r);
    if (k.starts_with(':') || k == "host") continue;
    RemoveHeader(h, k);
  }
  for (const auto& s : m.set_headers()) {
    HeaderOp op;
    op.key = Lower(s.header().key());
    op.value = s.header().raw_value().empty() ? s.header().value() : s.header().raw_value();
    // The `append` field decides when present: true means add (0), false means overwrite (2).
    // Otherwise action 0 cannot be told from an unset field and is read as overwrite, so a
    // processor that wants to append must send `append`.
    if (s.has_append())
      op.append_action = s.append().value() ? 0 : 2;
    else
      op.append_action = s.append_action() == 0 ? 2 : s.append_action();
    if (op.key.empty()) continue;
    ApplyFilterOps({op}, h);
  }
}

// Processing streams still draining after their request; ended at shutdown.
struct Drains {
  std::mutex mu;
  std::condition_variable cv;
  // An entry stays until its drain thread has let go of the stream, so an empty map means that no
  // drain still holds one.
  std::map<uint64_t, platform::CancelFunc> active;  // guarded by mu
  uint64_t next = 0;                                // guarded by mu
};
Drains& AllDrains() {
  static Drains* d = new Drains();  // never destroyed: detached drains may outlive main
  return *d;
}

// One processing stream. Every wait for an answer is bounded by the message time-out: a
// watchdog thread ends the call when one is not met. The stream lives on a context of its
// own (the request's end cancels it only while the request runs), so that Close can hand
// the half-closed stream to a background drain and the answer need not wait for the
// processor to end its side.
class ExtProcCall {
 public:
  // A null `up` is accepted here and reported by Open, so an unknown cluster takes the same
  // failure path as a broken stream.
  ExtProcCall(const FilterSpec& f, std::shared_ptr<Upstream> up)
      : cluster_(f.grpc_cluster), up_(std::move(up)), st_(std::make_shared<State>()) {
    st_->timeout = f.message_timeout;
  }
  ~ExtProcCall() { Close(); }

  platform::Status Open(const platform::Context& parent) {
    if (!up_) return platform::Fail(Sprintf("ext_proc cluster %s is unknown", cluster_));
    // The place is taken before the stream is opened and stays in State, so a stream still
    // draining after its request goes on counting against the cluster.
    st_->slot = up_->TryAcquire();
    if (!st_->slot) return platform::Fail(Sprintf("ext_proc cluster %s: overflow", cluster_));
    auto cancel = st_->cancel.cancel;
    // The callback holds a copy of the cancel function and not `this`, so it needs nothing from
    // this object when it fires.
    parent_reg_ = parent.OnDone([cancel] { cancel(); });
    auto s = up_->OpenGrpc(st_->cancel.ctx, kExtProcPath);
    if (!s) return std::unexpected(s.error());
    st_->stream = std::move(*s);
    // Started last, once there is a stream to watch. From here on Stop has to run, because
    // destroying a std::thread that was not joined ends the process; Close sees to that on both of
    // its paths.
    st_->watchdog = std::thread([st = st_] { st->Watch(); });
    return {};
  }

  // Sends one message and waits for one answer, so messages and answers stay paired. Open must
  // have succeeded, since the stream is used without a check.
  platform::Result<ep::ProcessingResponse> Call(const ep::ProcessingRequest& req) {
    auto& stream = *st_->stream;
    if (auto s = WriteFrame(stream, req); !s) return std::unexpected(s.error());
    st_->Arm(true);
    // The wait is this function's argument, so it is over by the time the clock is stopped.
    // Between calls the watchdog sleeps without a deadline, and time the request spends elsewhere
    // is not charged to the processor.
    auto done = [this](platform::Status s) {
      st_->Arm(false);
      return s;
    };
    // The first call waits twice, for the response head and for the message, and the clock is set
    // anew for each. With a time-out of 200 ms it can take up to 400 ms.
    if (!head_) {
      if (auto s = done(stream.WaitHead()); !s) return std::unexpected(s.error());
      head_ = true;
      if (stream.status() != 200) return platform::Fail(Sprintf("ext_proc: HTTP status %d", stream.status()));
      st_->Arm(true);
    }
    ep::ProcessingResponse resp;
    if (auto r = done(ReadFrame(stream, &resp)); !r) return std::unexpected(r.error());
    return resp;
  }

  // Half-closes the stream, as Envoy ends it, and drains the processor's side in the
  // background (bounded by the message time-out).
  void Close() {
    // Null when Open failed or Close has already run, which lets the destructor call it again
    // without effect.
    if (!st_->stream) return;
    // Unlinked from the request first; otherwise the end of the request would cancel the stream
    // that is about to drain.
    parent_reg_.Reset();
    st_->stream->CloseSend();
    // Without a response head there is nothing worth draining, so the stream is ended on the spot.
    if (!head_) {
      st_->Stop();
      return;
    }
    auto& drains = AllDrains();
    uint64_t id;
    {
      std::lock_guard lock(drains.mu);
      id = drains.next++;
      // Registered before the thread starts, so EndDrains cannot miss a drain that is just
      // beginning.
      drains.active[id] = st_->cancel.cancel;
    }
    std::thread([st = st_, id, &drains] {
      // Armed once for the whole drain: frames that keep arriving do not extend the time. The loop
      // ends when a read fails, be it at the end of the stream or through a cancel by the watchdog
      // or EndDrains.
      st->Arm(true);
      ep::ProcessingResponse ignored;
      while (ReadFrame(*st->stream, &ignored)) {
      }
      // Comes before the erase, so the stream and its place are already released when EndDrains
      // sees the map empty.
      st->Stop();
      std::lock_guard lock(drains.mu);
      drains.active.erase(id);
      drains.cv.notify_all();
    }).detach();
    // The drain thread now owns the old State. The fresh one has no stream, so a later Close does
    // nothing.
    st_ = std::make_shared<State>();
  }

 private:
  struct State {
    platform::Context::WithCancelResult cancel = platform::Context::WithCancel(platform::Context::Background());
    std::unique_ptr<platform::http::ClientStream> stream;
    std::shared_ptr<void> slot;  // the stream's place under the cluster's max_requests
    Millis timeout{200};
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, stopping = false;  // guarded by mu
    Clock::time_point deadline;              // guarded by mu
    std::thread watchdog;

    // The conditions are checked again after each wake-up, so a spurious one does no harm. Once a
    // deadline is missed the thread cancels the call and ends, and Stop can still join it.
    void Watch() {
      std::unique_lock lock(mu);
      while (!stopping) {
        if (waiting && Clock::now() >= deadline) {
          cancel.cancel();
          return;
        }
        if (waiting)
          cv.wait_until(lock, deadline);
        else
          cv.wait(lock);
      }
    }
    // Wakes the watchdog so that it drops its old wait and takes up the new deadline.
    void Arm(bool on) {
      {
        std::lock_guard lock(mu);
        waiting = on;
        deadline = Clock::now() + timeout;
      }
      cv.notify_all();
    }
    // Ends the watchdog and the stream; the last owner frees them.
    void Stop() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      cv.notify_all();
      // Joined outside the lock, because Watch needs the mutex to see `stopping`. It must not be
      // called from the watchdog thread, which cannot join itself.
      if (watchdog.joinable()) watchdog.join();
      // The stream goes before the slot, so the cluster's place is not free while the stream is
      // still open.
      stream.reset();
      slot.reset();
      cancel.cancel();
    }
  };

  std::string cluster_;
  std::shared_ptr<Upstream> up_;
  std::shared_ptr<State> st_;
  platform::Context::Registration parent_reg_;
  bool head_ = false;
};

// ---- one exchange ----

struct Exchange {
  const ListenerSpec& l;
  const ProxyEnv& env;
  const Peer& peer;
  std::string remote;  // the trusted client address
  platform::http::Request& hreq;
  Message req;
  Message resp;
  std::string flags;
  std::string upstream_host, upstream_cluster, route_name;
  // procs[i] belongs to proc_filters[i]; the two are pushed together and must stay the same
  // length.
  std::vector<std::unique_ptr<ExtProcCall>> procs;  // those that saw the request
  std::vector<const FilterSpec*> proc_filters;
  // Calls that take no part in the response phase, because they failed or answered the request
  // themselves. They are kept so that closing them does not hold up the response.
  std::vector<std::unique_ptr<ExtProcCall>> finished;  // closed once the answer is out
};

void AddFlag(Exchange& x, const char* f) {
  if (!x.flags.empty()) x.flags += ",";
  x.flags += f;
}

ep::ProcessingRequest HeadersRequest(const Exchange& x, const FilterSpec& f, bool response) {
  ep::ProcessingRequest r;
  const Message& m = response ? x.resp : x.req;
  auto* h = response ? r.mutable_response_headers() : r.mutable_request_headers();
  ToHeaderMap(m.headers, h->mutable_headers());
  // Tells the processor whether more follows: true for a plain GET, false as soon as there is a
  // body or a trailer.
  h->set_end_of_stream(m.body.empty() && m.trailers.empty());
  // Attributes go with the request phase only. Path, method and host are read as earlier filters
  // left them, while source.address was fixed before the first filter. Names not listed below are
  // passed over.
  if (!response && !f.request_attributes.empty()) {
    google::protobuf::Struct attrs;
    for (const auto& a : f.request_attributes) {
      std::string v;
      if (a == "source.address")
        v = x.remote;
      else if (a == "request.path")
        v = GetHeader(x.req.headers, ":path");
      else if (a == "request.method")
        v = GetHeader(x.req.headers, ":method");
      else if (a == "request.host")
        v = GetHeader(x.req.headers, ":authority");
      else
        continue;
      (*attrs.mutable_fields())[a].set_string_value(v);
    }
    (*r.mutable_attributes())["envoy.filters.http.ext_proc"] = attrs;
  }
  return r;
}

// A body mutation replaces or clears `body`; without one it stays as it is.
void ApplyBody(const ep::CommonResponse& c, std::string& body) {
  if (!c.has_body_mutation()) return;
  if (c.body_mutation().mutation_case() == ep::BodyMutation::kBody)
    body = c.body_mutation().body();
  else if (c.body_mutation().clear_body())
    body.clear();
}

// An answer to the headers may carry a body as well; it replaces the whole body here, and a body
// message sent afterwards carries the new one.
void ApplyCommon(const ep::CommonResponse& c, Message& m) {
  if (c.has_header_mutation()) ApplyMutation(c.header_mutation(), m.headers);
  ApplyBody(c, m.body);
}

Message ImmediateReply(const ep::ImmediateResponse& ir) {
  // A missing status, or one of 0, is read as 200.
  int code = ir.has_status() && ir.status().code() != 0 ? ir.status().code() : 200;
  Message m = LocalReply(code, ir.body());
  if (ir.body().empty()) RemoveHeader(m.headers, "content-type");
  if (ir.has_headers()) ApplyMutation(ir.headers(), m.headers);
  return m;
}

// A streamed body goes to the processor in pieces of at most this size: the default
// HTTP/2 frame size (SETTINGS_MAX_FRAME_SIZE), in which Envoy receives data from a peer.
constexpr size_t kBodyPiece = 16384;

// Sends the request or response body to the processor: whole in BUFFERED mode (2), in
// pieces of kBodyPiece in STREAMED mode (1), each answer awaited before the next piece
// goes. `end_of_stream` is set on the last piece only, and not when trailers follow. A
// body mutation replaces or clears its own piece; a header mutation takes effect only in
// BUFFERED mode. False when an immediate response answers the exchange; on an error the
// body is left as the pieces answered so far made it, followed by the rest unchanged.
platform::Result<bool> SendBody(ExtProcCall& call, Exchange& x, int mode, bool response) {
  Message& m = response ? x.resp : x.req;
  // The original is moved aside and m.body is built up again from the answers, piece by piece.
  const std::string body = std::move(m.body);
  m.body.clear();
  const size_t piece = mode == 1 ? kBodyPiece : body.size();
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    ep::ProcessingRequest req;
    auto* part = response ? req.mutable_response_body() : req.mutable_request_body();
    part->set_body(body.substr(at, n));
    // A streamed body of 40000 bytes goes out as 16384, 16384 and 7232 bytes, and only the third
    // can carry the flag.
    part->set_end_of_stream(at + n == body.size() && m.trailers.empty());
    auto r = call.Call(req);
    if (!r) {
      m.body.append(body, at);
      return std::unexpected(r.error());
    }
    if (r->has_immediate_response()) {
      x.resp = ImmediateReply(r->immediate_response());
      return false;
    }
    const bool answered = response ? r->has_response_body() : r->has_request_body();
    // If the answer is of another kind, the accessor returns an empty default message, so the
    // reference stays valid; `answered` then keeps the piece unchanged.
    const ep::CommonResponse& c = response ? r->response_body().response() : r->request_body().response();
    std::string out = body.substr(at, n);
    if (answered) ApplyBody(c, out);
    m.body += out;
    if (answered && mode == 2 && c.has_header_mutation()) ApplyMutation(c.header_mutation(), m.headers);
  }
  return true;
}

// Request phase of one processor. Returns false when the request is answered here.
bool ProcessRequest(Exchange& x, const FilterSpec& f) {
  auto call = std::make_unique<ExtProcCall>(f, x.env.clusters->Get(f.grpc_cluster));
  // With failure_mode_allow the request goes on, with whatever changes the processor had already
  // made. The call is not added to procs, so this processor is left out of the response phase.
  auto fail = [&](const platform::Error& err) {
    log::Warnf("ext_proc: request to %s failed: %s", f.grpc_cluster, err.message());
    if (f.failure_mode_allow) return true;
    x.resp = LocalReply(500, "");
    AddFlag(x, "UAEX");
    return false;
  };
  if (auto s = call->Open(x.hreq.context()); !s) return fail(s.error());
  // On each return after a successful Open the call is parked in `finished`, unless it was moved
  // into procs, which leaves `call` null. Destroying it here instead would close the stream before
  // the response is written.
  struct Keep {
    Exchange& x;
    std::unique_ptr<ExtProcCall>& call;
    ~Keep() {
      if (call) x.finished.push_back(std::move(call));
    }
  } keep{x, call};
  // Three outcomes: an error, false when the processor answered the request itself, and true to go
  // on with the next filter.
  auto steps = [&]() -> platform::Result<bool> {
    if (f.request_header_mode == 1) {
      auto r = call->Call(HeadersRequest(x, f, false));
      if (!r) return std::unexpected(r.error());
      if (r->has_immediate_response()) {
        x.resp = ImmediateReply(r->immediate_response());
        return false;
      }
      if (r->has_request_headers()) ApplyCommon(r->request_headers().response(), x.req);
    }
    if (f.request_body_mode != 0 && !x.req.body.empty()) {
      auto r = SendBody(*call, x, f.request_body_mode, false);
      if (!r || !*r) return r;
    }
    if (f.request_trailer_mode == 1 && !x.req.trailers.empty()) {
      ep::ProcessingRequest tr;
      ToHeaderMap(x.req.trailers, tr.mutable_request_trailers()->mutable_trailers());
      auto r = call->Call(tr);
      if (!r) return std::unexpected(r.error());
      if (r->has_request_trailers()) ApplyMutation(r->request_trailers().header_mutation(), x.req.trailers);
    }
    return true;
  };
  auto ok = steps();
  if (!ok) return fail(ok.error());
  if (!*ok) return false;
  // Done only after all steps succeeded, so the response phase meets just the processors that
  // completed the request phase.
  x.procs.push_back(std::move(call));
  x.proc_filters.push_back(&f);
  return true;
}

// Response phase of one processor that saw the request.
void ProcessResponse(Exchange& x, ExtProcCall& call, const FilterSpec& f) {
  auto steps = [&]() -> platform::Status {
    if (f.response_header_mode == 1) {
      auto r = call.Call(HeadersRequest(x, f, true));
      if (!r) return std::unexpected(r.error());
      // An immediate reply replaces the response and ends this processor's turn; processors still
      // to come then work on the replacement.
      if (r->has_immediate_response()) {
        x.resp = ImmediateReply(r->immediate_response());
        return {};
      }
      if (r->has_response_headers()) ApplyCommon(r->response_headers().response(), x.resp);
    }
    if (f.response_body_mode != 0 && !x.resp.body.empty()) {
      auto r = SendBody(call, x, f.response_body_mode, true);
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
    }
    if (f.response_trailer_mode == 1 && !x.resp.trailers.empty()) {
      ep::ProcessingRequest tr;
      ToHeaderMap(x.resp.trailers, tr.mutable_response_trailers()->mutable_trailers());
      auto r = call.Call(tr);
      if (!r) return std::unexpected(r.error());
      if (r->has_response_trailers()) ApplyMutation(r->response_trailers().header_mutation(), x.resp.trailers);
    }
    return {};
  };
  if (auto s = steps(); !s) {
    log::Warnf("ext_proc: response to %s failed: %s", f.grpc_cluster, s.error().message());
    // The local reply mappers have already run at this point, so this 500 goes out without them.
    if (!f.failure_mode_allow) {
      x.resp = LocalReply(500, "");
      AddFlag(x, "UAEX");
    }
  }
}

// ---- routing ----

bool HeaderMatches(const HeaderMatch& m, const HeaderList& h) {
  bool present = HasHeader(h, m.name);
  bool hit = false;
  if (m.kind == HeaderMatch::kPresent) {
    hit = present;
  } else if (present) {
    std::string v = GetHeader(h, m.name), want = m.value;
    if (m.ignore_case) {
      v = Lower(v);
      want = Lower(want);
    }
    switch (m.kind) {
      case HeaderMatch::kExact:
        hit = v == want;
        break;
      case HeaderMatch::kPrefix:
        hit = v.starts_with(want);
        break;
      case HeaderMatch::kSuffix:
        hit = v.ends_with(want);
        break;
      default:
        hit = v.find(want) != std::string::npos;
        break;
    }
  }
  // Inversion covers an absent header too: "x-a is not 1" matches a request that has no x-a at
  // all.
  return m.invert ? !hit : hit;
}

// The first route whose path matcher and headers match. Both matchers read ":path" as it
// stands, escapes and dot segments included: a prefix the whole header, an exact path the
// header without its query.
const RouteSpec* MatchRoute(const VirtualHostSpec& vh, const HeaderList& h) {
  const std::string full = GetHeader(h, ":path");
  // Without a '?' find gives npos and the whole path is kept. For "/a?x=1" an exact route compares
  // "/a".
  const std::string bare = full.substr(0, full.find('?'));
  for (const auto& r : vh.routes) {
    const std::string& path = r.exact_path ? bare : full;
    std::string p = r.case_sensitive ? path : Lower(path);
    std::string m = r.case_sensitive ? r.match : Lower(r.match);
    // A prefix is compared as plain text without regard to segments, so "/a" also matches "/ab".
    bool hit = r.exact_path ? p == m : p.starts_with(m);
    if (!hit) continue;
    if (std::all_of(r.headers.begin(), r.headers.end(), [&](const HeaderMatch& hm) { return HeaderMatches(hm, h); })) {
      return &r;
    }
  }
  return nullptr;
}

// Recognises a request the cluster's own limits turned away, as opposed to one that failed on the
// network, so that it is neither retried nor reported as a connection error.
bool Overflowed(const platform::Result<Message>& res) {
  return !res && res.error().Is(platform::ErrorKind::kNetwork) && res.error().code() == Upstream::kOverflow;
}

bool Retriable(const RetrySpec& r, const platform::Result<Message>& res) {
  if (Overflowed(res)) return false;
  for (const auto& on : r.on) {
    // With no answer at all, each of these four names allows a retry whatever the error was. A
    // policy of just "retriable-4xx" does not retry a failed connection.
    if (!res) {
      if (on == "5xx" || on == "reset" || on == "connect-failure" || on == "gateway-error") return true;
      continue;
    }
    int s = StatusOf(*res);
    // Of the 4xx statuses only 409 is retried under this name.
    if (on == "retriable-4xx" && s == 409) return true;
    if (on == "5xx" && s >= 500) return true;
    if (on == "gateway-error" && (s == 502 || s == 503 || s == 504)) return true;
  }
  return false;
}

// The answer to a request the cluster's circuit breakers turn away.
void OverflowReply(Exchange& x) {
  x.resp = LocalReply(503, "upstream connect error or disconnect/reset before headers. reset reason: overflow");
  SetHeader(x.resp.headers, "x-envoy-overloaded", "true");
  AddFlag(x, "UO");
}

void Route(Exchange& x) {
  // No virtual host and no matching route end alike, in a 404 flagged NR.
  const VirtualHostSpec* vh = SelectVirtualHost(x.l, GetHeader(x.req.headers, ":authority"));
  const RouteSpec* r = vh ? MatchRoute(*vh, x.req.headers) : nullptr;
  if (!r) {
    x.resp = LocalReply(404, "");
    AddFlag(x, "NR");
    return;
  }
  x.route_name = r->name;
  if (r->direct) {
    x.resp = LocalReply(static_cast<int>(r->direct_status), r->direct_body);
    if (r->direct_body.empty()) RemoveHeader(x.resp.headers, "content-type");
    return;
  }
  x.upstream_cluster = r->cluster;
  // The shared pointer keeps this upstream alive to the end of the request, even if discovery
  // replaces the cluster meanwhile.
  auto up = x.env.clusters->Get(r->cluster);
  if (!up) {
    x.resp = LocalReply(503, "");
    AddFlag(x, "NC");
    return;
  }
  // Held until the function returns, across attempts and back-off, so a request that is retried
  // takes one place and not several.
  auto slot = up->TryAcquire();
  if (!slot) {
    OverflowReply(x);
    return;
  }
  // A copy is rewritten, so the processors' response phase and the access log still see the path
  // and host as the filters left them.
  Message out = x.req;
  if (!r->prefix_rewrite.empty() && !r->exact_path) {
    std::string path = GetHeader(out.headers, ":path");
    SetHeader(out.headers, "x-envoy-original-path", path);
    // With match "/api/" and rewrite "/", "/api/v1?q=1" becomes "/v1?q=1". MatchRoute has made
    // sure that the path is at least as long as the match, which substr relies on.
    SetHeader(out.headers, ":path", r->prefix_rewrite + path.substr(r->match.size()));
  }
  if (!r->host_rewrite.empty()) SetHeader(out.headers, ":authority", r->host_rewrite);
  // A route's own policy replaces the virtual host's as a whole; the two are not merged.
  const RetrySpec& retry = r->retry.set ? r->retry : vh->retry;
  const Millis timeout = r->timeout.value_or(kDefaultRouteTimeout);
  // One context covers all attempts and the waits between them, so retries do not extend the
  // route's time-out. It derives from the request's context and ends with it.
  auto ctx = timeout.count() > 0 ? platform::Context::WithTimeout(x.hreq.context(), timeout)
                                 : platform::Context::WithCancel(x.hreq.context());
  x.upstream_host = up->HostString();
  // Counts retries beyond the first attempt: 2 allows three exchanges.
  const uint32_t max_retries = retry.set ? retry.num_retries : 0;
  std::mt19937 rng(std::random_device{}());
  std::shared_ptr<void> retrying;  // this request's place under the cluster's max_retries
  for (uint32_t attempt = 0;; ++attempt) {
    auto t0 = Clock::now();
    auto res = up->Exchange(ctx.ctx, out);
    const auto service = std::chrono::duration_cast<Millis>(Clock::now() - t0);
    // Gives back the retry place of the attempt just finished before another is asked for, so a
    // request holds at most one.
    retrying.reset();
    bool again = retry.set && Retriable(retry, res) && !ctx.ctx.Done();
    if (res) {
      x.resp = std::move(*res);
      SetHeader(x.resp.headers, "x-envoy-upstream-service-time", std::to_string(service.count()));
    }
    // A retry past the cluster's parallel retries is not made; the answer at hand stands.
    const bool overflow = again && attempt < max_retries && !(retrying = up->TryAcquireRetry());
    // Reached with the last answer or error at hand. A retry still wanted but out of attempts is
    // flagged URX, one refused for lack of a retry place UO. An upstream answer already in x.resp
    // stands; an error becomes a local reply below.
    if (!again || attempt >= max_retries || overflow) {
      if (overflow)
        AddFlag(x, "UO");
      else if (again)
        AddFlag(x, "URX");
      if (!res) {
        if (res.error().Is(platform::ErrorKind::kDeadline) || ctx.ctx.Err()) {
          x.resp = LocalReply(504, "upstream request timeout");
          AddFlag(x, "UT");
        } else if (Overflowed(res)) {
          OverflowReply(x);
        } else {
          bool connect = res.error().code() == 1;
          x.resp =
              LocalReply(503, Sprintf("upstream connect error or disconnect/reset before headers. reset reason: %s",
                                      connect ? "connection failure" : "connection termination"));
          AddFlag(x, connect ? "UF" : "UC");
          log::Debugf("standin: upstream %s: %s", r->cluster, res.error().message());
        }
      }
      break;
    }
    // Exponential back-off with full jitter, as the retry policy asks.
    auto cap =
        std::min<int64_t>(retry.base_interval.count() << std::min<uint32_t>(attempt, 20), retry.max_interval.count());
    // The wait lies between half the cap and the cap. With base 25 and maximum 250, attempt 0
    // waits 12 to 25 ms, attempt 1 waits 25 to 50 ms, and attempt 4 would reach 400 and is held at
    // 250. The shift is limited to 20 so that the value cannot run away on long retry counts.
    auto wait = Millis(std::uniform_int_distribution<int64_t>(cap / 2, std::max<int64_t>(cap, 1))(rng));
    if (ctx.ctx.WaitFor(wait)) break;
  }
  ctx.cancel();
}

void WriteResponse(Exchange& x, platform::http::ResponseWriter& w) {
  for (const auto& [k, v] : x.resp.headers) {
    // Pseudo-headers are not real header lines, and the upstream's content-length may no longer
    // fit a body that a processor or mapper has changed.
    if (k.starts_with(':') || k == "content-length") continue;
    w.Header().Add(k, v);
  }
  int status = StatusOf(x.resp);
  // A response that never got a status reads as 0 and is sent as 500.
  w.WriteHeader(status > 0 ? status : 500);
  if (!x.resp.body.empty()) (void)w.Write(x.resp.body);
  for (const auto& [k, v] : x.resp.trailers) w.Trailer().Add(k, v);
  if (x.resp.trailers.empty()) (void)w.Flush();
}

// Gives UTC with milliseconds padded to three digits, so 7 ms prints as ".007Z". gmtime_r fills a
// local struct, which lets threads format at the same time.
std::string FormatStartTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return Sprintf("%s.%03dZ", buf, ms);
}

}  // namespace

void EndDrains(Millis bound) {
  auto& drains = AllDrains();
  std::unique_lock lock(drains.mu);
  for (auto& [id, cancel] : drains.active) cancel();
  // Waiting releases the mutex, which the drain threads need to remove their entries. After
  // `bound` it returns even if some are left; they are detached and use a Drains object that is
  // never destroyed.
  drains.cv.wait_for(lock, bound, [&] { return drains.active.empty(); });
}

AccessLogFiles::~AccessLogFiles() {
  for (auto& [p, f] : files_)
    if (f) std::fclose(f);
}

void AccessLogFiles::Write(const std::string& path, const std::string& line) {
  // One mutex covers the files, so lines from different requests do not mix and Reopen cannot
  // close a file during a write.
  std::lock_guard lock(mu_);
  FILE*& f = files_[path];
  // Opened on first use and in append mode, so earlier content stays. If opening fails the line is
  // dropped, and the null entry makes the next write try again.
  if (!f) f = std::fopen(path.c_str(), "a");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  // Flushed line by line, so a reader sees each entry at once and nothing sits in the buffer when
  // the file is reopened.
  std::fflush(f);
}

void AccessLogFiles::Reopen() {
  std::lock_guard lock(mu_);
  for (auto& [p, f] : files_) {
    if (f) std::fclose(f);
    // Creates the file anew if it was renamed away. A failure leaves null, which Write treats as
    // not yet opened.
    f = std::fopen(p.c_str(), "a");
  }
}

std::shared_ptr<Upstream> ClusterTable::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(name);
  return it == upstreams_.end() ? nullptr : it->second;
}

void ClusterTable::Replace(const std::map<std::string, std::shared_ptr<const ClusterSpec>>& specs) {
  // Declared before the lock so that it is destroyed after it: the swap moves the old table in
  // here, and replaced upstreams are released once the mutex is free.
  std::map<std::string, std::shared_ptr<Upstream>> next;
  std::lock_guard lock(mu_);
  for (const auto& [name, spec] : specs) {
    auto it = upstreams_.find(name);
    // An unchanged resource keeps its Upstream and with it the state it holds. A changed one gets
    // a new object, while requests still holding the old pointer finish on it.
    if (it != upstreams_.end() && it->second->spec().json == spec->json)
      next[name] = it->second;
    else
      next[name] = std::make_shared<Upstream>(reactor_, spec);
  }
  upstreams_.swap(next);
}

std::map<std::string, std::shared_ptr<Upstream>> ClusterTable::Snapshot() const {
  std::lock_guard lock(mu_);
  // Copies the map of pointers, so the caller can walk it without holding the lock.
  return upstreams_;
}

std::string RenderLog(const std::vector<FormatPart>& format, const LogFacts& f) {
  std::string out;
  // An empty value prints as "-", so a line keeps its number of fields. With max_len 8,
  // "abcdefghij" prints as "abcdefgh"; 0 means no cut. Literal text does not pass through here.
  auto put = [&](std::string v, size_t max_len) {
    if (v.empty()) v = "-";
    if (max_len > 0 && v.size() > max_len) v.resize(max_len);
    out += v;
  };
  for (const auto& p : format) {
    switch (p.kind) {
      case FormatPart::kLiteral:
        out += p.text;
        break;
      case FormatPart::kStartTime:
        put(FormatStartTime(f.start), 0);
        break;
      case FormatPart::kResponseCode:
        put(std::to_string(f.status), 0);
        break;
      case FormatPart::kResponseFlags:
        put(f.flags, 0);
        break;
      case FormatPart::kProtocol:
        put(f.protocol, 0);
        break;
      case FormatPart::kBytesReceived:
        put(std::to_string(f.bytes_received), 0);
        break;
      case FormatPart::kBytesSent:
        put(std::to_string(f.bytes_sent), 0);
        break;
      // All three operators print the time of the whole exchange.
      case FormatPart::kDuration:
      case FormatPart::kRequestDuration:
      case FormatPart::kResponseDuration:
        put(std::to_string(f.duration.count()), 0);
        break;
      case FormatPart::kDownstreamRemoteAddress:
        put(f.remote, 0);
        break;
      case FormatPart::kDownstreamRemoteAddressNoPort:
        put(IpOf(f.remote), 0);
        break;
      case FormatPart::kUpstreamHost:
        put(f.upstream_host, 0);
        break;
      case FormatPart::kUpstreamCluster:
        put(f.upstream_cluster, 0);
        break;
      case FormatPart::kRouteName:
        put(f.route_name, 0);
        break;
      case FormatPart::kReq:
      case FormatPart::kResp: {
        const HeaderList* h = p.kind == FormatPart::kReq ? f.request : f.response;
        std::string v;
        if (h) {
          v = GetHeader(*h, p.text);
          // The second header name is tried when the first is absent or empty.
          if (v.empty() && !p.alt.empty()) v = GetHeader(*h, p.alt);
        }
        put(v, p.max_len);
        break;
      }
    }
  }
  return out;
}

void ServeRequest(const ListenerSpec& l, const ProxyEnv& env, const Peer& peer, platform::http::Request& hreq,
                  platform::http::ResponseWriter& w) {
  const auto wall_start = std::chrono::system_clock::now();
  // The wall clock gives the logged start time; the duration comes from the steady clock, which a
  // change of the system time does not disturb.
  const auto start = Clock::now();
  if (env.requests) ++*env.requests;
  // The values go to the fields by position, so a new field among the first five of Exchange has
  // to be added here too.
  Exchange x{l, env, peer, {}, hreq, {}, {}, {}, {}, {}, {}, {}, {}};
  // The path goes on as the caller sent it: nothing is decoded, merged or normalised.
  std::string path = hreq.raw_target;
  // Without a raw target the path is put together from its parts, with "?" only when there is a
  // query.
  if (path.empty()) path = hreq.raw_query.empty() ? hreq.path : hreq.path + "?" + hreq.raw_query;
  x.req.headers = {
      {":authority", hreq.host}, {":path", path}, {":method", hreq.method}, {":scheme", peer.tls ? "https" : "http"}};
  // Names are lowered once here, because the lookups in this code use lower-case names.
  for (const auto& [k, v] : hreq.header.entries()) x.req.headers.emplace_back(Lower(k), v);
  auto body = hreq.ReadAll();
  // The expectation is answered here (the server sends "100 Continue" as the body is
  // read), so it is not passed on: as Envoy does, filters and upstream never see it.
  if (Lower(GetHeader(x.req.headers, "expect")) == "100-continue") RemoveHeader(x.req.headers, "expect");
  // Once set, no further filter runs, but the response-side header changes, the write and the
  // access log still follow.
  bool answered = false;
  if (!body) {
    x.resp = LocalReply(413, "Payload Too Large");
    answered = true;
  } else {
    x.req.body = std::move(*body);
  }
  // Taken before the filters, so the log shows the size received and not what a processor made of
  // it.
  const uint64_t bytes_received = x.req.body.size();
  // Header names with "_" are refused or dropped as the codec reads them, before anything
  // else sees the request.
  if (l.headers_with_underscores_action != 0) {
    // The headers are removed under both actions; action 1 also answers 400, while action 2 lets
    // the request go on without them.
    const auto dropped = std::erase_if(x.req.headers, [](const auto& e) { return HasUnderscore(e.first); });
    if (dropped > 0 && l.headers_with_underscores_action == 1 && !answered) {
      x.resp = LocalReply(400, "Bad Request");
      answered = true;
    }
  }
  // A fragment has no place in a request target: refused before any filter sees it.
  if (!answered && path.find('#') != std::string::npos) {
    x.resp = LocalReply(400, "");
    answered = true;
  }
  // Runs for refused requests too, so their log lines carry the address. It has to come before the
  // filters, since RBAC and the processors read its result.
  x.remote = DownstreamRemoteAddress(l, peer, x.req.headers);
  if (!HasHeader(x.req.headers, "x-request-id")) {
    // Shared by all requests: the sequence number tells two ids apart even if their random parts
    // are equal.
    static std::atomic<uint64_t> seq{0};
    SetHeader(x.req.headers, "x-request-id", Sprintf("%016x-%d", std::random_device{}(), ++seq));
  }
  // A unix socket peer has no IP address, so RBAC gets an empty one unless X-Forwarded-For
  // supplied an address.
  const std::string remote_ip = peer.unix_socket && x.remote == peer.address ? "" : IpOf(x.remote);
  bool local = false;  // the reply is Envoy's own
  for (size_t i = 0; !answered && i < l.filters.size(); ++i) {
    const FilterSpec& f = l.filters[i];
    switch (f.kind) {
      case FilterSpec::kHeaderMutation:
        ApplyFilterOps(f.request_ops, x.req.headers);
        break;
      case FilterSpec::kBasicAuth:
        if (auto why = CheckBasicAuth(f, x.req.headers); !why.empty()) {
          x.resp = LocalReply(401, why);
          answered = local = true;
        }
        break;
      case FilterSpec::kRbac:
        if (!RbacAllows(f, remote_ip)) {
          x.resp = LocalReply(403, "RBAC: access denied");
          answered = local = true;
        }
        break;
      case FilterSpec::kExtProc:
        // A processor's own reply, or the 500 for its failure, counts as local, so the local reply
        // mappers apply to it.
        if (!ProcessRequest(x, f)) answered = local = true;
        break;
      case FilterSpec::kRouter:
        Route(x);
        answered = true;
        // Route sets this header on an answer taken from the upstream and on no reply of its own,
        // so its absence marks a local one.
        local = GetHeader(x.resp.headers, "x-envoy-upstream-service-time").empty();
        break;
    }
  }
  // Done before the processors and the response header changes, so both see the reply in its
  // mapped form.
  if (local) ApplyLocalReplyMappers(l, x.resp);
  // The response passes the processors that saw the request, the last one first.
  for (size_t i = x.procs.size(); i-- > 0;) ProcessResponse(x, *x.procs[i], *x.proc_filters[i]);
  // Runs in list order for each header-mutation filter, including those the request did not reach
  // because an earlier filter answered it.
  for (const auto& f : l.filters) {
    if (f.kind == FilterSpec::kHeaderMutation) ApplyFilterOps(f.response_ops, x.resp.headers);
  }
  WriteResponse(x, w);
  LogFacts facts;
  facts.request = &x.req.headers;
  facts.response = &x.resp.headers;
  facts.start = wall_start;
  facts.status = StatusOf(x.resp);
  facts.flags = x.flags;
  facts.protocol = hreq.proto == "HTTP/2.0" ? "HTTP/2" : hreq.proto;
  facts.bytes_received = bytes_received;
  facts.bytes_sent = x.resp.body.size();
  // Measured after the response was written, so the time spent sending it is included.
  facts.duration = std::chrono::duration_cast<Millis>(Clock::now() - start);
  facts.remote = x.remote.empty() ? "-" : x.remote;
  facts.upstream_host = x.upstream_host;
  facts.upstream_cluster = x.upstream_cluster;
  facts.route_name = x.route_name;
  for (const auto& a : l.access_logs) env.logs->Write(a.path, RenderLog(a.format, facts));
  // Destroying the calls closes their streams. It is done after the write and the log, so neither
  // the caller nor the logged duration waits for it.
  x.procs.clear();
  x.finished.clear();
}

}  // namespace tools::standin

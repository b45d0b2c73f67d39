#include "platform/http/detail/h2_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/detail/limits.h"

namespace platform::http::detail {
namespace {

// Streams per connection a peer may open; Envoy keeps one per proxied request open.
constexpr uint32_t kMaxConcurrentStreams = 4096;
// Receive windows: a stream may have this much unread before the peer must wait.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Bytes gathered from the session before one socket write.
constexpr size_t kWriteBatch = 64 * 1024;
// After GOAWAY, open streams get this long to finish before the connection is cut.
constexpr auto kGoawayGrace = std::chrono::seconds(5);
// After GOAWAY with no stream open, the peer gets this long to close its side first, so a
// stream it opened meanwhile is refused rather than lost with the socket.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Bytes read from a plain socket in one go, and reads in a row before others get a turn.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 16;

bool IsConnectionHeader(const std::string& k) {
  return k == "Connection" || k == "Transfer-Encoding" || k == "Keep-Alive" || k == "Upgrade" ||
         k == "Proxy-Connection" || k == "Host";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header names and values for nghttp2; `names` keeps the lower-cased names alive.
struct NvList {
  std::deque<std::string> values;  // cleaned values; a deque keeps them in place
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nva;
  void Add(const std::string& name, const std::string& value) {
    names.push_back(name);
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(names.back().data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), names.back().size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  void AddHeaders(const Headers& h) {
    for (const auto& [k, v] : h.entries()) {
      if (IsConnectionHeader(k)) continue;
      values.push_back(WireHeaderValue(v));
      Add(Lower(k), values.back());
    }
  }
  void Fix() {
    // names grew by push_back: repoint every entry at its (now stable) string.
    for (size_t i = 0; i < nva.size(); ++i) {
      nva[i].name = reinterpret_cast<uint8_t*>(names[i].data());
    }
  }
};

// A read turn of a server connection on this thread: what the streams' signals write on
// that connection is collected here and sent in one flush at the end of the turn.
struct Turn {
  const H2Conn* conn = nullptr;
  std::vector<std::shared_ptr<StreamState>> kicked;
};
thread_local Turn* tl_turn = nullptr;

}  // namespace

// Holds the connection's mutex; on release runs what was deferred (context cancellations,
// the closed hook), which may call back into other connections.
// `on_reactor`: run that work on the strand instead (a thread reading for one of its own
// streams may hold locks of its caller's that the work needs).
class H2Conn::Lock {
 public:
  explicit Lock(H2Conn& c, bool on_reactor = false) : c_(c), lock_(c.mu_), on_reactor_(on_reactor) {}
  ~Lock() {
    auto after = TakeAfter();
    auto woken = std::move(c_.woken_);
    c_.woken_.clear();
    lock_.unlock();
    for (auto& st : woken) Notify(*st);
    if (after.empty()) return;
    if (on_reactor_) {
      asio::post(c_.strand_, [self = c_.shared_from_this(), after = std::move(after)] {
        for (auto& fn : after) fn();
      });
      return;
    }
    c_.RunAfter(std::move(after));
  }
  std::vector<std::function<void()>> TakeAfter() {
    auto after = std::move(c_.after_);
    c_.after_.clear();
    return after;
  }

 private:
  H2Conn& c_;
  std::unique_lock<std::mutex> lock_;
  bool on_reactor_;
};

H2Conn::H2Conn(Strand strand, std::unique_ptr<Transport> transport, bool server, std::chrono::milliseconds idle_timeout)
    : strand_(strand),
      transport_(std::move(transport)),
      fd_(transport_->NativeHandle()),
      server_(server),
      idle_timeout_(idle_timeout),
      idle_(strand) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (server_) {
    nghttp2_session_server_new2(&session_, cb, this, opt);
  } else {
    nghttp2_session_client_new2(&session_, cb, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (fd_ >= 0) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    rbuf_.resize(kReadChunk);
  }
}

H2Conn::~H2Conn() {
  nghttp2_session_del(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void H2Conn::Start(std::string initial) {
  auto self = shared_from_this();
  {
    Lock lock(*this);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_ ? max_concurrent_streams : kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    Flush();
    ArmIdle();
    if (wake_fd_ >= 0) {
      if (!initial.empty() && !Feed(initial.data(), initial.size())) return;
      Flush();
      ArmRead();
      return;
    }
  }
  asio::co_spawn(
      strand_, [self, initial = std::move(initial)]() mutable { return self->ReadLoop(std::move(initial)); },
      asio::detached);
}

std::shared_ptr<StreamState> H2Conn::Find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool H2Conn::UsableLocked() const {
  return !closed_ && !going_away_ && nghttp2_session_check_request_allowed(session_) != 0;
}

void H2Conn::Wire(const std::shared_ptr<StreamState>& st) {
  std::weak_ptr<H2Conn> weak = weak_from_this();
  std::weak_ptr<StreamState> wst = st;
  if (server_) st->conn_unsent = unsent_;
  st->kick = [weak, wst] {
    auto c = weak.lock();
    auto s = wst.lock();
    if (!c || !s) return;
    if (tl_turn != nullptr && tl_turn->conn == c.get()) {
      tl_turn->kicked.push_back(std::move(s));  // sent at the end of this read turn
      return;
    }
    Lock lock(*c);
    c->Reconcile(s);
  };
  st->consumed = [weak, wst](size_t n) {
    auto c = weak.lock();
    auto s = wst.lock();
    if (!c || !s) return;
    Lock lock(*c);
    if (c->closed_ || s->id == 0 || c->Find(s->id) != s) return;  // a closed stream gave its window back
    // Only bytes that came as DATA count (an upgraded request's body did not).
    size_t take = std::min(s->unconsumed, n);
    s->unconsumed -= take;
    if (take > 0) nghttp2_session_consume(c->session_, s->id, take);
    c->Flush();
  };
  if (wake_fd_ >= 0) {
    st->wait = [weak](StreamState& s, std::unique_lock<std::mutex>& slock, const std::function<bool()>& ready) {
      if (auto c = weak.lock()) {
        c->Wait(s, slock, ready);
      } else {
        s.cv.wait(slock, ready);
      }
    };
  }
}

Status H2Conn::Upgrade(const std::string& settings, bool head_request, const std::shared_ptr<StreamState>& st) {
  Lock lock(*this);
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                                    head_request ? 1 : 0, nullptr);
  if (rv != 0) return Fail(Sprintf("http2: upgrade: %s", nghttp2_strerror(rv)), ErrorKind::kNetwork);
  last_peer_id_ = 1;
  st->id = 1;
  streams_[1] = st;
  Wire(st);
  ++idle_gen_;
  return {};
}

bool H2Conn::Submit(const std::shared_ptr<StreamState>& st, bool has_body) {
  Wire(st);
  Lock lock(*this);
  // Closed here for being idle: the stream never left, the caller takes a new connection.
  if (!server_ && idle_closed_) return false;
  // An idle connection may have been closed by the peer meanwhile, its GOAWAY or end
  // unread while nobody waited: take in what arrived before a new stream goes out.
  if (!server_ && fd_ >= 0 && streams_.empty() && !closed_ && read_state_.load(std::memory_order_acquire) == 0) {
    (void)ReadAvailable();
  }
  std::optional<Error> err;
  if (!UsableLocked()) {
    err = Error("http2: connection is closing", ErrorKind::kNetwork, NGHTTP2_REFUSED_STREAM);
  } else {
    NvList nv;
    nv.Add(":method", st->method);
    nv.Add(":scheme", st->scheme);
    nv.Add(":authority", st->authority);
    nv.Add(":path", st->path);
    nv.AddHeaders(st->out_header);
    nv.Fix();
    nghttp2_data_provider prd{};
    prd.read_callback = ReadData;
    int32_t id =
        nghttp2_submit_request(session_, nullptr, nv.nva.data(), nv.nva.size(), has_body ? &prd : nullptr, nullptr);
    if (id < 0) {
      err = Error(Sprintf("http2: submit request: %s", nghttp2_strerror(id)), ErrorKind::kNetwork);
    } else {
      st->id = id;
      st->head_sent = true;
      streams_[id] = st;
      ++idle_gen_;
      Flush();
    }
  }
  if (err) {
    std::lock_guard slock(st->mu);
    CloseLocked(*st, err);
  }
  return true;
}

void H2Conn::Goaway() {
  Lock lock(*this);
  GoawayLocked();
}

void H2Conn::CloseWhenIdle() {
  Lock lock(*this);
  if (streams_.empty()) {
    AbortLocked(Error("http: connection closed", ErrorKind::kNetwork));
  } else {
    GoawayLocked();
  }
}

void H2Conn::GoawayLocked() {
  maybe_usable_ = false;
  if (closed_ || going_away_) return;
  going_away_ = true;
  goaway_last_id_ = nghttp2_session_get_last_proc_stream_id(session_);
  refused_up_to_ = goaway_last_id_;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_id_, NGHTTP2_NO_ERROR, nullptr, 0);
  Flush();
  if (server_ && streams_.empty()) ArmDrain();
  // Bound the wait for streams the peer keeps open.
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, kGoawayGrace);
    timer->async_wait([self, timer](error_code) {
      Lock lock(*self);
      self->AbortLocked(Error("http2: connection closed after GOAWAY", ErrorKind::kNetwork));
    });
  });
}

void H2Conn::ArmDrain() {
  if (drain_armed_ || closed_) return;
  drain_armed_ = true;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, kDrainGrace);
    timer->async_wait([self, timer](error_code) {
      Lock lock(*self);
      self->AbortLocked(Error("http2: connection closed after GOAWAY", ErrorKind::kNetwork));
    });
  });
}

void H2Conn::Signal(const std::shared_ptr<StreamState>& st) {
  if (!st->on_input || st->signalled.exchange(true)) return;
  after_.push_back([st] {
    st->signalled.store(false);
    st->on_input();
  });
}

void H2Conn::Wake(const std::shared_ptr<StreamState>& st) {
  if (server_) {
    woken_.push_back(st);
  } else {
    Notify(*st);
  }
}

void H2Conn::RunAfter(std::vector<std::function<void()>> after) {
  if (tl_turn != nullptr) {  // inside a turn already: its flush sends what this writes
    for (auto& fn : after) fn();
    return;
  }
  Turn turn{this, {}};
  tl_turn = &turn;
  for (auto& fn : after) fn();
  tl_turn = nullptr;
  if (turn.kicked.empty()) return;
  Lock lock(*this);
  for (auto& st : turn.kicked) Reconcile(st, false);
  Flush();
}

void H2Conn::AbortLocked(const Error& why) {
  if (closed_) return;
  closed_ = true;
  maybe_usable_ = false;
  // The socket is closed on the strand; closed_ keeps every later direct write away from
  // its descriptor (which the system may hand out again).
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    self->idle_.cancel();
    self->transport_->Close();
  });
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    {
      std::lock_guard lock(st->mu);
      CloseLocked(*st, why);
      (void)Uncount(*st, st->counted);
    }
    after_.push_back([st] { st->cancel_ctx(); });
    Signal(st);
  }
  on_client_settings = nullptr;
  if (on_closed) after_.push_back(on_closed);
}

// Sends what the session has to send: straight to the socket while it takes the bytes,
// through the reactor once it would block (that write's completion comes back here).
void H2Conn::Flush() {
  if (closed_ || writing_) return;
  for (;;) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        AbortLocked(Error(Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(n))), ErrorKind::kNetwork));
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    out_ += late_out_;
    late_out_.clear();
    if (closed_) return;
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // After our GOAWAY a server keeps reading until the peer closes (see ArmDrain).
        if (server_ && going_away_) {
          if (streams_.empty()) ArmDrain();
          return;
        }
        AbortLocked(Error("http2: connection closed", ErrorKind::kNetwork));
      }
      return;
    }
    size_t sent = 0;
    if (fd_ >= 0) {
      while (sent < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          AbortLocked(Error(Sprintf("http2: write: %s", std::strerror(errno)), ErrorKind::kNetwork));
          return;
        } else {
          break;
        }
      }
      if (sent == out_.size()) continue;
    }
    out_.erase(0, sent);
    writing_ = true;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->transport_->AsyncWrite(asio::buffer(self->out_), [self](error_code ec) {
        Lock lock(*self);
        self->writing_ = false;
        if (ec) {
          self->AbortLocked(Error(Sprintf("http2: write: %s", ec.message()), ErrorKind::kNetwork));
          return;
        }
        self->Flush();
      });
    });
    return;
  }
}

void H2Conn::ArmIdle() {
  if (idle_timeout_.count() <= 0 || closed_ || !streams_.empty()) return;
  uint64_t gen = ++idle_gen_;
  auto self = shared_from_this();
  asio::post(strand_, [self, gen] {
    self->idle_.expires_after(self->idle_timeout_);
    self->idle_.async_wait([self, gen](error_code ec) {
      if (ec) return;
      Lock lock(*self);
      if (self->idle_gen_ != gen || !self->streams_.empty() || self->closed_) return;
      if (self->InputPending()) {
        // Bytes wait on the socket (the readers are busy): they may open a stream.
        self->ArmIdle();
        return;
      }
      if (!self->server_) {
        // A client closes its idle connection outright; no stream can be on its way.
        self->idle_closed_ = true;
        self->AbortLocked(Error("http2: idle connection closed", ErrorKind::kNetwork));
        return;
      }
      self->GoawayLocked();
    });
  });
}

bool H2Conn::InputPending() const {
  int n = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

asio::awaitable<void> H2Conn::ReadLoop(std::string initial) {
  auto self = shared_from_this();
  if (!initial.empty()) {
    Lock lock(*this);
    if (!Feed(initial.data(), initial.size())) co_return;
    Flush();
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await transport_->ReadSome(asio::buffer(buf));
    Lock lock(*this);
    if (closed_) co_return;
    if (ec) {
      AbortLocked(
          Error(ec == asio::error::eof ? "http2: connection closed by peer" : Sprintf("http2: read: %s", ec.message()),
                ErrorKind::kNetwork));
      co_return;
    }
    if (!Feed(buf.data(), n)) co_return;
    Flush();
  }
}

bool H2Conn::Feed(const char* data, size_t n) {
  if (server_ && going_away_ && !nghttp2_session_want_read(session_)) {
    RefuseLate(data, n);
    return !closed_;
  }
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    AbortLocked(Error(Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(rv))), ErrorKind::kNetwork));
    return false;
  }
  // Streams opened past our GOAWAY's last stream id: the peer may send them again elsewhere.
  for (int32_t id : refuse_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  refuse_.clear();
  return !closed_;
}

void H2Conn::RefuseLate(const char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (late_skip_ > 0) {
      size_t k = std::min(late_skip_, n - i);
      late_skip_ -= k;
      i += k;
      continue;
    }
    size_t k = std::min(9 - late_head_.size(), n - i);
    late_head_.append(data + i, k);
    i += k;
    if (late_head_.size() < 9) break;
    auto byte = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(late_head_[j])); };
    late_skip_ = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const uint32_t type = byte(3);
    const int32_t id =
        static_cast<int32_t>(((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffffu);
    late_head_.clear();
    if (type == NGHTTP2_HEADERS && (id & 1) != 0 && id > refused_up_to_) {
      refused_up_to_ = id;
      const char rst[13] = {0,
                            0,
                            4,
                            NGHTTP2_RST_STREAM,
                            0,
                            static_cast<char>((id >> 24) & 0x7f),
                            static_cast<char>(id >> 16),
                            static_cast<char>(id >> 8),
                            static_cast<char>(id),
                            0,
                            0,
                            0,
                            NGHTTP2_REFUSED_STREAM};
      late_out_.append(rst, sizeof rst);
    }
  }
}

// Feeds the session what the socket holds now; false once the connection has ended.
bool H2Conn::ReadAvailable() {
  for (int i = 0; i < kReadsPerTurn && !closed_; ++i) {
    ssize_t n = ::recv(fd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!Feed(rbuf_.data(), static_cast<size_t>(n))) return false;
      if (static_cast<size_t>(n) < rbuf_.size()) return true;  // drained, most likely
      continue;
    }
    if (n == 0) {
      AbortLocked(Error("http2: connection closed by peer", ErrorKind::kNetwork));
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    AbortLocked(Error(Sprintf("http2: read: %s", std::strerror(errno)), ErrorKind::kNetwork));
    return false;
  }
  return !closed_;
}

// Has the reactor call OnReadable once the socket is readable.
void H2Conn::ArmRead() {
  if (closed_) return;
  poller_idle_.store(false);
  auto self = shared_from_this();
  transport_->AsyncWaitReadable([self](error_code ec) { self->OnReadable(ec); });
}

void H2Conn::OnReadable(error_code ec) {
  if (!ec) {
    unsigned state = read_state_.load(std::memory_order_acquire);
    while (state & kDirect) {
      // A thread reads: leave the socket to it; it re-arms the reactor when it stops.
      if (read_state_.compare_exchange_weak(state, state | kParked, std::memory_order_acq_rel)) return;
    }
  }
  std::vector<std::function<void()>> after;
  std::vector<std::shared_ptr<StreamState>> woken;
  if (server_) in_turn_.store(true);
  struct TurnEnd {
    std::atomic<bool>& flag;
    ~TurnEnd() { flag.store(false); }
  } turn_end{in_turn_};
  {
    Lock lock(*this);
    if (closed_) return;
    if (ec) {
      AbortLocked(Error(Sprintf("http2: read: %s", ec.message()), ErrorKind::kNetwork));
      return;
    }
    if (!ReadAvailable()) return;
    if (!server_) {
      Flush();
      ArmRead();
      return;
    }
    after = lock.TakeAfter();
    woken = std::exchange(woken_, {});
  }
  // A server's turn: the streams take what arrived (their handlers may answer at once on
  // this thread); the answers and the protocol's own frames leave in one write, and only
  // then is the socket armed again, so one thread at a time serves the connection.
  // Blocking handlers woken by this read wake only once the turn has released the
  // connection, which their answers need.
  Turn turn{this, {}};
  Turn* outer = std::exchange(tl_turn, &turn);
  for (auto& fn : after) fn();
  tl_turn = outer;
  {
    Lock lock(*this);
    for (auto& st : turn.kicked) Reconcile(st, false);
    Flush();
    ArmRead();
  }
  for (auto& st : woken) Notify(*st);
}

// A lone waiter reads the connection itself; with several, the reactor reads and wakes
// them (a reading thread would stop at its own message and hand over anyway). A waiter
// that finds the poller left idle by the last reader reads too, whoever else waits.
// (waiters_ and poller_idle_ are sequentially consistent: a reader leaving sees a new
// waiter, or that waiter sees the idle poller.)
void H2Conn::Wait(StreamState& st, std::unique_lock<std::mutex>& slock, const std::function<bool()>& ready) {
  waiters_.fetch_add(1);
  while (!ready()) {
    // What a server's running turn has read reaches the stream when the turn ends.
    if (!in_turn_.load() && (waiters_.load() == 1 || poller_idle_.load()) && ReadSelf(st, slock, ready)) continue;
    st.cv.wait(slock);
  }
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

// The waiting thread becomes the connection's reader: it polls the socket (and the wake
// descriptor, which Notify signals when another thread settles `st`), reads whatever comes
// for every stream, and stops once `ready()` holds. Only one thread reads at a time; the
// reactor (or poller) stands aside meanwhile and takes over again when the thread stops.
bool H2Conn::ReadSelf(StreamState& st, std::unique_lock<std::mutex>& slock, const std::function<bool()>& ready) {
  unsigned idle = 0;
  if (!read_state_.compare_exchange_strong(idle, kDirect, std::memory_order_acq_rel)) return false;
  st.wake_fd = wake_fd_;
  slock.unlock();
  // Keep the poller from waking for what this thread reads (it is armed again below).
  transport_->CancelWaitReadable();
  // `st` was not ready when this thread took over: wait first, then read.
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rv = ::poll(fds, 2, -1);
    if (rv > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    Lock lock(*this, true);
    // What this thread delivers to `st` itself needs no wake-up (anything later does:
    // the work deferred to the lock's release may settle `st`).
    SetReadingFor(&st);
    if (!closed_ && ReadAvailable()) Flush();
    for (auto& s : std::exchange(woken_, {})) Notify(*s);
    SetReadingFor(nullptr);
    bool done;
    {
      std::lock_guard g(st.mu);
      done = closed_ || ready();
      if (done) st.wake_fd = -1;
    }
    if (done) {
      const bool parked = (read_state_.exchange(0, std::memory_order_acq_rel) & kParked) != 0;
      if (server_) {
        // A server connection is never left unread: the poller takes over at once.
        ArmRead();
      } else if (Poller* poller = transport_->GetPoller()) {
        // Others wait: the poller reads for them from now on. Else this thread (or the
        // next waiter) is likely back soon; the poller takes over only if none is.
        poller_idle_.store(true);
        if (waiters_.load() > 1) {
          ArmRead();
        } else if (!rearm_later_.exchange(true, std::memory_order_acq_rel)) {
          // Holds the connection, as an armed wait does.
          poller->Later([c = shared_from_this()] {
            c->rearm_later_.store(false, std::memory_order_release);
            Lock lock(*c);
            if ((c->read_state_.load(std::memory_order_acquire) & kDirect) == 0) c->ArmRead();
          });
        }
      } else if (parked) {
        ArmRead();
      }
      break;
    }
  }
  slock.lock();
  return true;
}

void H2Conn::Reconcile(const std::shared_ptr<StreamState>& st, bool flush) {
  if (closed_ || Find(st->id) != st) return;
  bool resume = false;
  bool submit_head = false;
  bool rst = false;
  NvList nv;
  bool end_now = false;
  std::string status;
  {
    std::lock_guard lock(st->mu);
    if (server_ && st->head_committed && !st->head_sent) {
      submit_head = true;
      status = std::to_string(st->out_status);
      nv.Add(":status", status);
      nv.AddHeaders(st->out_header);
      nv.Fix();
      end_now = st->out_end && st->out.empty() && st->out_trailer.empty();
    }
    if (!server_ && st->cancel && !st->closed) rst = true;
    if ((st->head_sent || submit_head) && st->deferred && (!st->out.empty() || st->out_end)) {
      st->deferred = false;
      resume = true;
    }
  }
  if (rst) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  } else if (submit_head) {
    nghttp2_data_provider prd{};
    prd.read_callback = ReadData;
    nghttp2_submit_response(session_, st->id, nv.nva.data(), nv.nva.size(), end_now ? nullptr : &prd);
    st->head_sent = true;
  } else if (resume) {
    nghttp2_session_resume_data(session_, st->id);
  }
  if (flush) Flush();
}

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (hd->type != NGHTTP2_HEADERS) return 0;
  c->header_bytes_ = 0;
  if (!c->server_ || (hd->stream_id & 1) == 0) return 0;
  if (!c->PeerStreamIdOk(hd->stream_id)) {
    // Below an id already used and never opened: that idle stream was closed by the newer one.
    nghttp2_session_terminate_session(c->session_, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  if (c->going_away_ && hd->stream_id > c->refused_up_to_) {
    c->refused_up_to_ = hd->stream_id;
    c->refuse_.push_back(hd->stream_id);
  }
  return 0;
}

bool H2Conn::PeerStreamIdOk(int32_t id) {
  if (id > last_peer_id_) {
    if (id > last_peer_id_ + 2) {
      if (skipped_.size() == kSkippedRanges) skipped_.pop_front();
      skipped_.emplace_back(last_peer_id_ + 2, id - 2);
    }
    last_peer_id_ = id;
    return true;
  }
  for (const auto& [lo, hi] : skipped_) {
    if (id >= lo && id <= hi) return false;
  }
  return true;
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (c->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (c->going_away_ && frame->hd.stream_id > c->goaway_last_id_) return 0;  // refused after this read
    auto st = std::make_shared<StreamState>();
    st->id = frame->hd.stream_id;
    c->streams_[st->id] = st;
    ++c->idle_gen_;
    c->Wire(st);
  }
  if (auto st = c->Find(frame->hd.stream_id)) st->building.clear();
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  // Past the bound the rest of the block is only decoded (HPACK state), not kept; the
  // stream is refused once the block has ended.
  c->header_bytes_ += namelen + valuelen + 32;
  if (c->header_bytes_ > kMaxHeaderBytes) return 0;
  auto st = c->Find(frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method")
      st->method = v;
    else if (n == ":path")
      st->path = v;
    else if (n == ":authority")
      st->authority = v;
    else if (n == ":scheme")
      st->scheme = v;
    else if (n == ":status")
      st->method = v;  // client side: the status, parsed below
    return 0;
  }
  st->building.Add(n, v);
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (frame->hd.type == NGHTTP2_GOAWAY) c->maybe_usable_ = false;
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && c->on_client_settings) {
    std::exchange(c->on_client_settings, nullptr)();
  }
  auto st = c->Find(frame->hd.stream_id);
  if (!st) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && c->header_bytes_ > kMaxHeaderBytes) {
    c->RefuseHeaders(st, frame->headers.cat == NGHTTP2_HCAT_REQUEST, end);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (c->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      {
        std::lock_guard lock(st->mu);
        st->in_header = std::move(st->building);
        st->building.clear();
        if (end) st->in_end = true;
      }
      if (c->on_request && c->on_request(st, c->threaded_) == Admission::kRefused) {
        nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      c->Signal(st);
      return 0;
    }
    c->Signal(st);
    std::lock_guard lock(st->mu);
    // The first HEADERS of a response, or (nghttp2 files it under HCAT_HEADERS) the final
    // head after interim 1xx ones; a block after the head holds trailers.
    if (!c->server_ && !st->head_in &&
        (frame->headers.cat == NGHTTP2_HCAT_RESPONSE || frame->headers.cat == NGHTTP2_HCAT_HEADERS)) {
      int status = std::atoi(st->method.c_str());
      if (status >= 100 && status < 200) return 0;  // informational: the real head follows
      st->head_in = true;
      st->in_status = status;
      st->in_header = std::move(st->building);
    } else {
      st->in_trailer = std::move(st->building);
    }
    st->building.clear();
    if (end) st->in_end = true;
    Notify(*st);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_DATA && end) {
    {
      std::lock_guard lock(st->mu);
      st->in_end = true;
    }
    c->Wake(st);
    c->Signal(st);
  }
  return 0;
}

void H2Conn::RefuseHeaders(const std::shared_ptr<StreamState>& st, bool request, bool end) {
  {
    std::lock_guard lock(st->mu);
    st->building.clear();
    if (end) st->in_end = true;
    if (server_ && request) {
      // Answered without a handler; the reply's end resets a request still sending.
      st->out_status = 431;
      st->head_committed = true;
      st->out_end = true;
    }
  }
  if (server_ && request) {
    Reconcile(st, false);
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, server_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_CANCEL);
  std::lock_guard lock(st->mu);
  CloseLocked(*st, Error(Sprintf("http2: header list larger than %d bytes", kMaxHeaderBytes), ErrorKind::kNetwork));
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  if (!c->server_ || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = c->Find(frame->hd.stream_id);
  if (!st) return 0;
  bool peer_open;
  {
    std::lock_guard lock(st->mu);
    peer_open = !st->in_end;
  }
  // The reply is complete while the peer still sends: reset with NO_ERROR so the stream
  // ends (the peer reads that as the end of its stream).
  if (peer_open) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto st = c->Find(stream_id);
  if (!st) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  st->unconsumed += len;
  {
    std::lock_guard lock(st->mu);
    st->in_chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  c->Wake(st);
  c->Signal(st);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto st = c->Find(stream_id);
  if (!st) return 0;
  c->streams_.erase(stream_id);
  if (st->unconsumed > 0) nghttp2_session_consume_connection(session, st->unconsumed);
  st->unconsumed = 0;
  std::optional<Error> err;
  if (error_code != NGHTTP2_NO_ERROR) {
    err = Error(Sprintf("stream error: stream ID %d; %s", stream_id, nghttp2_http2_strerror(error_code)),
                ErrorKind::kNetwork, static_cast<int>(error_code));
  }
  bool fell;
  {
    std::lock_guard lock(st->mu);
    if (!c->server_ && !st->head_in && !err) {
      err = Error("http2: stream closed before the response head", ErrorKind::kNetwork);
    }
    CloseLocked(*st, err);
    fell = c->Uncount(*st, st->counted);
  }
  if (fell) c->WakeRoomWaiters();
  c->after_.push_back([st] { st->cancel_ctx(); });
  c->Signal(st);
  c->ArmIdle();
  if (c->server_ && c->going_away_ && c->streams_.empty()) c->ArmDrain();
  return 0;
}

ssize_t H2Conn::ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                         nghttp2_data_source*, void* ud) {
  auto* c = static_cast<H2Conn*>(ud);
  auto st = c->Find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool fell = false;
  const ssize_t rv = c->ReadDataLocked(session, *st, buf, length, data_flags, fell);
  if (fell) c->WakeRoomWaiters();
  return rv;
}

ssize_t H2Conn::ReadDataLocked(nghttp2_session* session, StreamState& st, uint8_t* buf, size_t length,
                               uint32_t* data_flags, bool& fell) {
  const int32_t stream_id = st.id;
  std::lock_guard lock(st.mu);
  size_t n = std::min(length, st.out.size());
  if (n > 0) {
    std::memcpy(buf, st.out.data(), n);
    st.out.consume(n);
    fell = Uncount(st, n);
    if (st.out.size() < kWriteHighWater) Notify(st);
  }
  if (st.out.empty() && st.out_end) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st.out_trailer.empty()) {
      NvList nv;
      nv.AddHeaders(st.out_trailer);
      nv.Fix();
      if (nghttp2_submit_trailer(session, stream_id, nv.nva.data(), nv.nva.size()) == 0) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

bool H2Conn::Uncount(StreamState& st, size_t n) {
  n = std::min(n, st.counted);
  if (n == 0 || !st.conn_unsent) return false;
  st.counted -= n;
  const size_t before = st.conn_unsent->fetch_sub(n);
  return before >= kConnectionUnsent && before - n < kConnectionUnsent;
}

void H2Conn::WakeRoomWaiters() {
  for (auto& [id, st] : streams_) {
    std::lock_guard lock(st->mu);
    if (st->room_wait) Wake(st);
  }
}

}  // namespace platform::http::detail

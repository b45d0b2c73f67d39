#pragma once
// H2Conn: one HTTP/2 connection (server or client side) driven by nghttp2 on a strand.
// A read loop feeds the session, a write loop sends what it produces. Streams are
// StreamState objects shared with handler and caller threads, which ask for attention
// through StreamState::kick.
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/detail/poller.h"
#include "platform/http/detail/stream.h"
#include "platform/http/detail/transport.h"

namespace platform::http::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// Concurrency: the session and the connection's state are guarded by one mutex, so the
// thread that has something to send (a handler, a caller, the reader) runs the session and
// writes the socket itself when no write is in flight; only a write that would block goes
// through the reactor. On a plain socket every read is a non-blocking recv under the mutex
// (so bytes reach the session in order). A server connection is always being read: the
// poller reports the socket readable, a poller thread takes in what arrived, hands it to
// the streams, sends what they answered in one write, and arms the socket again. A client
// connection is read by a thread that waits for a message on one of its streams (one at a
// time, see Wait) or else by the poller. TLS reads, timers and closing run on the strand.
// Context cancellations, stream signals (StreamState::on_input) and the closed hook run
// after the mutex is released; what those signals write is sent together at the end of
// the read turn.
// Server: how a request was taken on (see H2Conn::on_request).
enum class Admission { kAsync, kThreaded, kRefused };

// Server: streams of one connection whose handlers run on (or wait for) a handler thread
// at once; a request past it is refused with REFUSED_STREAM.
inline constexpr uint32_t kMaxThreadedStreams = 100;

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Strand strand, std::unique_ptr<Transport> transport, bool server, std::chrono::milliseconds idle_timeout);
  ~H2Conn();

  // Server: called (with the connection locked) when a request's head has arrived, with
  // the count of the connection's streams whose handler has not returned (see
  // StreamState::handler_slots); a refused stream is reset with REFUSED_STREAM.
  std::function<Admission(const std::shared_ptr<StreamState>&, const std::shared_ptr<std::atomic<int>>& threaded)>
      on_request;
  // Server, before Start: SETTINGS_MAX_CONCURRENT_STREAMS.
  uint32_t max_concurrent_streams = 4096;
  // Called once the connection has ended (unlocked).
  std::function<void()> on_closed;
  // Server after an h2c upgrade: called (with the connection locked) once, when the
  // client's first SETTINGS has arrived.
  std::function<void()> on_client_settings;

  // Sends the settings and starts reading. `initial` holds bytes already read from the
  // transport (a server's peeked preface). Any thread.
  void Start(std::string initial);
  // Server, before Start: takes over an HTTP/1.1 connection whose request asked for
  // "Upgrade: h2c"; that request becomes stream 1 (its reply goes there).
  Status Upgrade(const std::string& settings, bool head_request, const std::shared_ptr<StreamState>& st);
  // Client, any thread: opens a stream for the request head in `st` (method, path, scheme,
  // authority, out_header); `has_body`: the body follows through WriteBody. A connection
  // that has begun to close fails the stream with REFUSED_STREAM (nothing reached the
  // server). False, with `st` untouched, when its own idle time-out closed the connection:
  // the caller opens the stream on another.
  bool Submit(const std::shared_ptr<StreamState>& st, bool has_body);
  // Any thread: false once the connection closes or goes away (a hint; Submit decides).
  bool MaybeUsable() const { return maybe_usable_.load(std::memory_order_acquire); }
  // Any thread: refuses new streams (a stream the peer opens past the announced last one
  // is reset with REFUSED_STREAM) and keeps reading; closes once the open streams have
  // ended (5 s at most) and the peer has closed its side (1 s at most).
  void Goaway();
  // Any thread: closes at once when no stream is open, else as Goaway.
  void CloseWhenIdle();
  const Strand& strand() const { return strand_; }
  Transport& transport() { return *transport_; }

 private:
  class Lock;
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                      void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadData(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
  // ReadData for `st` (found): `fell` is set when its bytes let the unsent total fall.
  ssize_t ReadDataLocked(nghttp2_session* session, StreamState& st, uint8_t* buf, size_t length, uint32_t* data_flags,
                         bool& fell);

  // Server: notes a HEADERS frame's stream id; false for an id below one already used
  // that was never opened (a connection error).
  bool PeerStreamIdOk(int32_t id);
  // Plain sockets: waits for `st` (with its mutex held through `slock`) until ready().
  void Wait(StreamState& st, std::unique_lock<std::mutex>& slock, const std::function<bool()>& ready);
  // The calling thread reads the connection until ready(); false when another one does.
  bool ReadSelf(StreamState& st, std::unique_lock<std::mutex>& slock, const std::function<bool()>& ready);
  void OnReadable(error_code ec);

  // All below with mu_ held.
  asio::awaitable<void> ReadLoop(std::string initial);
  bool Feed(const char* data, size_t n);
  void RefuseLate(const char* data, size_t n);
  bool ReadAvailable();
  void ArmRead();
  void Reconcile(const std::shared_ptr<StreamState>& st, bool flush = true);
  // A header block past kMaxHeaderBytes has ended: a request is answered 431, any other
  // block resets its stream.
  void RefuseHeaders(const std::shared_ptr<StreamState>& st, bool request, bool end);
  // Has the stream's on_input called once the mutex is released.
  void Signal(const std::shared_ptr<StreamState>& st);
  // Wakes the threads waiting on `st`, which the caller changed under its mutex (released
  // by now). A server holds the wake-up until the connection is released, so the woken
  // handler does not meet the lock of the turn that fed it.
  void Wake(const std::shared_ptr<StreamState>& st);
  // After GOAWAY with no stream left: close when the peer does, or after a grace.
  void ArmDrain();
  // Runs deferred work with mu_ released; what it writes on this connection is sent in
  // one flush afterwards.
  void RunAfter(std::vector<std::function<void()>> after);
  void Flush();
  void GoawayLocked();
  void AbortLocked(const Error& why);
  bool UsableLocked() const;
  void Wire(const std::shared_ptr<StreamState>& st);
  // Arms the idle time-out: a server connection with no open stream for that long is
  // closed (GOAWAY), unless bytes wait unread on its socket.
  void ArmIdle();
  // Plain sockets: bytes have arrived that nobody has read yet.
  bool InputPending() const;
  std::shared_ptr<StreamState> Find(int32_t id) const;
  // Takes the stream's bytes out of the connection's unsent total (`st->mu` held by the
  // caller); true when that let the total fall below the bound.
  bool Uncount(StreamState& st, size_t n);
  // Wakes the writers waiting for the connection's unsent total to fall (no stream's
  // mutex held).
  void WakeRoomWaiters();

  Strand strand_;
  std::unique_ptr<Transport> transport_;
  const int fd_;  // the socket for direct writes; -1 when writes must go through the transport
  bool server_;
  std::chrono::milliseconds idle_timeout_;
  bool idle_closed_ = false;  // a client connection closed by its idle time-out

  std::mutex mu_;
  std::vector<std::function<void()>> after_;         // run once mu_ is released
  std::vector<std::shared_ptr<StreamState>> woken_;  // notified once mu_ is released
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  std::string out_;       // bytes being written
  bool writing_ = false;  // a write through the reactor is in flight; out_ belongs to it
  uint64_t idle_gen_ = 0;
  bool closed_ = false;
  bool going_away_ = false;
  int32_t goaway_last_id_ = 0;   // the last stream id announced in our GOAWAY
  int32_t refused_up_to_ = 0;    // streams past goaway_last_id_ refused so far
  std::vector<int32_t> refuse_;  // streams opened past it, to reset after this read
  size_t header_bytes_ = 0;      // the header block being received, as a header list counts it
  // Server: the newest stream id the peer used, and the ids it passed over (ranges, the
  // newest kSkippedRanges of them).
  static constexpr size_t kSkippedRanges = 16;
  int32_t last_peer_id_ = 0;
  std::deque<std::pair<int32_t, int32_t>> skipped_;
  bool drain_armed_ = false;
  // Once nghttp2 reads no more (our GOAWAY sent, no stream left), frames are followed by
  // hand so that a stream the peer opens meanwhile is still refused (RefuseLate).
  std::string late_head_;  // a frame header's first bytes
  size_t late_skip_ = 0;   // payload bytes of the current frame still to pass over
  std::string late_out_;   // RST_STREAM frames to send
  std::atomic<bool> maybe_usable_{true};
  asio::steady_timer idle_;  // strand only

  // Plain-socket reading.
  int wake_fd_ = -1;  // an eventfd that wakes a thread reading for a stream
  // kDirect: a waiting thread is the connection's reader; kParked: meanwhile the reactor
  // found the socket readable and left it to that thread, which re-arms it when it stops.
  static constexpr unsigned kDirect = 1, kParked = 2;
  std::atomic<unsigned> read_state_{0};
  std::atomic<int> waiters_{0};           // threads waiting for one of the streams
  std::atomic<bool> rearm_later_{false};  // the poller is to arm reading in a moment
  std::atomic<bool> poller_idle_{false};  // nobody reads and the poller is not armed
  std::atomic<bool> in_turn_{false};      // server: a poller thread is feeding the streams
  std::vector<char> rbuf_;

  // Server: handlers running or queued for this connection's streams (decremented by the
  // handler threads), and the bytes its streams hold unsent.
  std::shared_ptr<std::atomic<int>> threaded_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<size_t>> unsent_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace platform::http::detail

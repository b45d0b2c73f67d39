/*
 * Plays the client end of a gRPC stream over nghttp2 on a unix socket. Open, Send and CloseSend
 * only change stream buffers and session state; the bytes leave when Run, the thread's loop, calls
 * Flush at the end of a pass. Received bytes go the other way, through the session into OnData,
 * OnHeader and OnClose, which cut them into messages and report to the callbacks. The session and
 * the stream map have no lock, so once the thread runs they belong to it, and other threads hand
 * work over through Post.
 */
#include "internal/envoy/ext_proc/testing/envoy_side.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace qx::envoy::ext_proc::testing {

// Between threads only `posted` (under `mu`), `stop` and the `wake` descriptor are shared while
// the loop runs. The rest is touched by the constructor before the thread starts, by the thread,
// and by the destructor after the join.
struct EnvoySide::Impl {
  Callbacks cb;
  int fd = -1;
  // An eventfd: writing to it ends the loop's poll early.
  int wake = -1;
  nghttp2_session* session = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::function<void()>> posted;

  struct Stream {
    std::string out;  // framed bytes to send
    bool out_end = false;
    // True while nghttp2 has stopped asking for this stream's data. It asks again only after
    // nghttp2_session_resume_data, so whoever adds bytes or ends the stream must clear this and
    // resume.
    bool deferred = false;
    std::string in;  // bytes short of a whole frame
    std::string grpc_status;
  };
  std::map<int32_t, Stream> streams;
  std::string wbuf;  // bytes the socket did not take yet

  // nghttp2 calls this from Flush when it can send DATA for the stream, with `length` already
  // limited by flow control. Bytes handed over leave `out`, so a long message goes out over
  // several calls.
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    auto it = im->streams.find(id);
    if (it == im->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    size_t n = std::min(length, s.out.size());
    std::memcpy(buf, s.out.data(), n);
    s.out.erase(0, n);
    // Tested before the empty case below: an ended stream with nothing left must send its end
    // mark, even with zero bytes, and not be deferred.
    if (s.out.empty() && s.out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // DATA chunks need not match message bounds, so bytes gather in `in` and each whole frame is cut
  // off the front. A frame is a flag byte, a four-byte big-endian length and the payload: length
  // bytes 0 0 1 2 give n = 258, so the frame takes 263 bytes. With fewer present the loop stops
  // and the rest waits for the next chunk.
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    auto it = im->streams.find(id);
    if (it == im->streams.end()) return 0;
    std::string& in = it->second.in;
    in.append(reinterpret_cast<const char*>(data), len);
    size_t off = 0;
    while (in.size() - off >= 5) {
      uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(in[off + 1])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(in[off + 2])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(in[off + 3])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(in[off + 4]));
      if (in.size() - off - 5 < n) break;
      std::string payload = in.substr(off + 5, n);
      off += 5 + n;
      if (im->cb.on_message) im->cb.on_message(id, std::move(payload));
      it = im->streams.find(id);  // the callback may have touched the map
      // If the callback removed the stream, `in` refers to a destroyed string and must not be
      // touched again.
      if (it == im->streams.end()) return 0;
    }
    it->second.in.erase(0, off);
    return 0;
  }

  // Trailers come through the same callback as ordinary headers, so the status is picked by name
  // alone and kept until OnClose reports it.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) != "grpc-status") return 0;
    auto it = im->streams.find(frame->hd.stream_id);
    if (it != im->streams.end()) it->second.grpc_status.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }

  // The status is moved out and the entry erased before the callback runs, so a Send or CloseSend
  // on this id from inside on_close finds no stream and does nothing.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* im = static_cast<Impl*>(ud);
    auto it = im->streams.find(id);
    if (it == im->streams.end()) return 0;
    std::string status = std::move(it->second.grpc_status);
    im->streams.erase(it);
    if (im->cb.on_close) im->cb.on_close(id, status, code);
    return 0;
  }

  // Sends what the session has; false once the socket failed.
  bool Flush() {
    for (;;) {
      // New bytes are taken from the session only once the old ones are gone. The session counts
      // what it returned as sent, so a remainder must be kept and go out first, in order.
      if (wbuf.empty()) {
        for (;;) {
          const uint8_t* data;
          ssize_t n = nghttp2_session_mem_send(session, &data);
          if (n <= 0) break;
          wbuf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          // Small frames are gathered into one send, up to about 256 KiB a round.
          if (wbuf.size() >= 256 * 1024) break;
        }
        if (wbuf.empty()) return true;
      }
      ssize_t n = ::send(fd, wbuf.data(), wbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        wbuf.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A full socket is not a failure: the rest stays in `wbuf`, and Run polls for POLLOUT to
      // continue.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void Run() {
    std::vector<char> buf(256 * 1024);
    while (!stop.load()) {
      // POLLOUT is asked for only while bytes are left over, since an idle socket is nearly always
      // writable and the poll would return at once every time.
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (wbuf.empty() ? 0 : POLLOUT)), 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        // Reading resets the eventfd's counter; otherwise the next poll would return immediately.
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(mu);
        // Taken out under the lock but run without it, so a posted function may itself call Post;
        // what it adds runs in a later pass.
        fns.swap(posted);
      }
      for (auto& fn : fns) fn();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) {
            if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf.data()), static_cast<size_t>(n)) < 0) {
              return;
            }
            // A short read means the socket was drained for now. Bytes arriving later make the
            // next poll return.
            if (static_cast<size_t>(n) < buf.size()) break;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n < 0 && errno == EINTR) continue;
          // The server closed: every open stream ends.
          while (!streams.empty()) OnClose(session, streams.begin()->first, NGHTTP2_CONNECT_ERROR, this);
          return;
        }
      }
      // Comes after both the posted functions and the reads, so messages queued by either, and the
      // session's own replies such as window updates, go out in this pass.
      if (!Flush()) return;
    }
  }
};

// When the connection fails, `fd` stays -1, the session stays null and no thread starts; ok() and
// the destructor rely on these values.
EnvoySide::EnvoySide(const std::string& socket_path, Callbacks callbacks) : impl_(std::make_unique<Impl>()) {
  impl_->cb = std::move(callbacks);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  int one = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  impl_->fd = fd;
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::OnData);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::OnClose);
  nghttp2_session_client_new(&impl_->session, cbs, impl_.get());
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(cbs);
  // Each stream gets a 1 MiB receive window. The zero limit concerns streams opened by the server,
  // not those from Open.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers streams only; the window shared by the whole connection has to be
  // raised separately, here to 64 MiB.
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  impl_->Flush();
  impl_->thread = std::thread([im = impl_.get()] { im->Run(); });
}

// The thread must be joined before the session and descriptors it uses are released. `stop` is set
// before the wake-up, so the woken loop sees it without waiting out its 100 ms poll. Because of
// the join, this must not run on the connection's own thread.
EnvoySide::~EnvoySide() {
  impl_->stop = true;
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->session) nghttp2_session_del(impl_->session);
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool EnvoySide::ok() const { return impl_->fd >= 0; }

void EnvoySide::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->posted.push_back(std::move(fn));
  }
  // Written after the push, so the woken thread finds the function in the list.
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

int EnvoySide::Open() {
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv nva[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":authority", "ext_proc"),
      nv(":path", "/envoy.service.ext_proc.v3.ExternalProcessor/Process"),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
  };
  nghttp2_data_provider prd{};
  prd.read_callback = Impl::ReadData;
  // Only queues the request. ReadData first runs in a later Flush, by which time the entry below
  // exists; it would otherwise fail the stream.
  int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva, 6, &prd, nullptr);
  if (id > 0) impl_->streams[id];
  return id;
}

// Queues one framed message; an unknown or closed stream drops it silently. The prefix is a zero
// flag (not compressed) and the big-endian length: a 258-byte payload gets 0 0 0 1 2.
void EnvoySide::Send(int stream, const std::string& payload) {
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return;
  std::string& out = it->second.out;
  uint32_t n = static_cast<uint32_t>(payload.size());
  const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  out.append(prefix, 5);
  out.append(payload);
  if (it->second.deferred) {
    it->second.deferred = false;
    nghttp2_session_resume_data(impl_->session, stream);
  }
}

// Bytes already queued still go out first. A deferred stream is resumed although it has no data,
// so that ReadData is called once more and can set the end mark. No Send should follow.
void EnvoySide::CloseSend(int stream) {
  auto it = impl_->streams.find(stream);
  if (it == impl_->streams.end()) return;
  it->second.out_end = true;
  if (it->second.deferred) {
    it->second.deferred = false;
    nghttp2_session_resume_data(impl_->session, stream);
  }
}

}  // namespace qx::envoy::ext_proc::testing

/*
 * Plays the client end of one HTTP/2 connection on a unix socket, with nghttp2 keeping the
 * protocol state and the code here moving the bytes. Requests and resets wait inside the session
 * until Send drains it to the socket. Pump alternates Send with a read and feeds what arrives to
 * nghttp2, which then runs the static callbacks that fill `streams` and the connection flags.
 * There is no lock: state changes while the owner's thread is inside a call, so results are read
 * between calls.
 */
#include "platform/http/testing/h2peer.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::http::testing {

// Nested in H2Peer so that it reaches `bodies_`; `ud` is the `this` handed to
// nghttp2_session_client_new2.
struct H2Peer::Callbacks {
  static H2Peer& Of(void* ud) { return *static_cast<H2Peer*>(ud); }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      // A later ":status" overwrites an earlier one: 103 followed by 200 leaves 200.
      Of(ud).streams[f->hd.stream_id].status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    Of(ud).streams[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* ud) {
    auto& s = Of(ud).streams[id];
    s.closed = true;
    s.error = error;
    Of(ud).bodies_.erase(id);
    return 0;
  }
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* f, void* ud) {
    // An ACK only confirms the settings sent from here and carries no values of the server.
    if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      Of(ud).max_concurrent = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    if (f->hd.type == NGHTTP2_GOAWAY) Of(ud).goaway = true;
    return 0;
  }
  // nghttp2 calls this while Send runs. With `length` 16384 a body of 20000 bytes goes out as
  // 16384 and then 3616 bytes, the second with the EOF flag; an empty body sets the flag on the
  // first call.
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    auto it = Of(ud).bodies_.find(id);
    if (it == Of(ud).bodies_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& [data, off] = it->second;
    size_t n = std::min(length, data->size() - off);
    std::memcpy(buf, data->data() + off, n);
    off += n;
    if (off == data->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// A failed connect is only recorded, so check connected() first. The SETTINGS frame is queued here
// and leaves with the first Send.
H2Peer::H2Peer(const std::string& socket_path, uint32_t window) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::OnFrame);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // The value holds until the server's SETTINGS replace it, so a burst beyond the server's limit
  // must leave before Pump reads them.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1 << 20);  // send what the test asks for
  nghttp2_session_client_new2(&session_, cb, this, opt);
  // The session has copied both the options and the callbacks, so they can go.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
}

H2Peer::~H2Peer() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

int32_t H2Peer::Request(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& header, const std::string* body) {
  // Pseudo-header fields must precede the regular ones. nghttp2 copies names and values during the
  // submit, so these vectors may end with the call.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "x"}, {":path", path}};
  for (const auto& [k, v] : header) fields.emplace_back(k, v);
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
  if (id > 0) {
    // Creates the entry at once, so that Count also sees requests still without an answer.
    streams[id];
    if (body) bodies_[id] = {body, 0};
  }
  return id;
}

void H2Peer::Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

void H2Peer::Send() {
  for (;;) {
    const uint8_t* data;
    // `data` belongs to the session and holds until the next call, hence the inner loop writes the
    // whole chunk first, partial writes included.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    for (ssize_t sent = 0; sent < n;) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that ends the
      // process.
      ssize_t w = ::send(fd_, data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
        eof = true;
        return;
      }
      sent += w;
    }
  }
}

bool H2Peer::Pump(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done() && !eof) {
    // Sending comes before waiting: the server may be holding back until it gets a queued request,
    // a SETTINGS ACK or a window update.
    Send();
    // The time left is computed anew on each round, so `wait` bounds the whole call and not a
    // single poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      break;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) eof = true;
  }
  // Reading the last bytes may have queued replies; they leave before the final verdict.
  Send();
  return done();
}

int H2Peer::Count(const std::function<bool(const Stream&)>& pred) const {
  int n = 0;
  for (const auto& [id, s] : streams) n += pred(s) ? 1 : 0;
  return n;
}

bool Answered(const H2Peer::Stream& s) { return s.closed && s.error == 0 && s.status == 200; }
bool Refused(const H2Peer::Stream& s) { return s.closed && s.error == NGHTTP2_REFUSED_STREAM; }

}  // namespace platform::http::testing

#pragma once
// H2Peer: a raw HTTP/2 client (nghttp2) on a unix socket, run by the test's own thread:
// requests and resets queue and leave with Send (as many as asked for, whatever the server
// allows); Pump reads what the server sends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

struct nghttp2_session;

namespace platform::http::testing {

class H2Peer {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error = 0;  // the RST_STREAM code that ended it
  };

  // `window`: SETTINGS_INITIAL_WINDOW_SIZE (0: the server may send no body byte).
  explicit H2Peer(const std::string& socket_path, uint32_t window = 65535);
  ~H2Peer();
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;
  bool connected() const { return connected_; }

  // Queues a request; returns its stream id. A body, when given, follows the head; it
  // must stay in place until the stream has ended.
  int32_t Request(const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& header = {}, const std::string* body = nullptr);
  int32_t Get(const std::string& path) { return Request("GET", path); }
  void Reset(int32_t id);
  // Sends what is queued.
  void Send();
  // Reads until `done()` holds, `wait` has passed or the server closed; returns done().
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds wait);
  int Count(const std::function<bool(const Stream&)>& pred) const;

  std::map<int32_t, Stream> streams;
  uint32_t max_concurrent = 0;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS, once known
  bool goaway = false;
  bool eof = false;  // the server closed, or a write failed

 private:
  struct Callbacks;
  friend struct Callbacks;

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::pair<const std::string*, size_t>> bodies_;  // request bodies being sent, and how far
};

// An answer with status 200 that ended cleanly; a stream the server refused.
bool Answered(const H2Peer::Stream& s);
bool Refused(const H2Peer::Stream& s);

}  // namespace platform::http::testing

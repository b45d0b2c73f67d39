#pragma once
// Pendrel: gRPC over platform::http. A service method is an ordinary HTTP handler
// registered on a Router under its full path ("/pkg.Service/Method"); the four adapters
// below turn a typed function into that handler. Messages are protobuf messages
// (google::protobuf::MessageLite) or raw byte strings (std::string).
//
// Frame: 1 byte compression flag (always 0), 4 bytes big-endian length, the message.
// Received messages are bounded at kMaxReceiveBytes; a longer announced length is refused
// before anything is allocated.
//
// Errors: a gRPC status error ("an Error") is a platform::Error of kind kGrpc whose code
// is the status and whose text is its cause's text. Only an error that is itself an Error
// carries a code: one that merely wraps one counts as a plain error (status 13).
//
// Threads: handler functions run on the HTTP server's thread for their exchange and may
// block. CallUnary blocks its caller. A stream's Send and Receive are not synchronised.
// A bidirectional stream served with HandleBidiAsync holds no thread while it waits: its
// StreamSteps are handed each message as it arrives (see there).
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "pendrel/codes/codes.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"

namespace google::protobuf {
class MessageLite;
}

namespace pendrel {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using HeaderMap = platform::http::Headers;

inline constexpr size_t kMaxReceiveBytes = 64 << 20;

// ---- Errors ----

// An Error with the code; its text is the cause's text.
Error NewError(const Error& cause, codes::Code code);
// True when `err` is itself an Error (not merely a wrapper of one).
bool IsError(const Error& err);
// The code of an Error, else 13.
codes::Code ErrorCode(const Error& err);
// An Error whose text is Name(code).
Error ErrorForCode(codes::Code code);
// From "Grpc-Status" and "Grpc-Message": none for an absent, empty or "0" status.
std::optional<Error> ErrorForTrailer(const HeaderMap& trailer);
// From the response head's "Grpc-Status": absent or empty 0, a number that number, else 17.
codes::Code CodeFromResponse(const HeaderMap& response_header);
// The end-of-stream error (text "EOF"); callers test for it to end their loops.
bool IsEof(const Error& err);
Error EOFError();

// ---- Messages ----

template <class M>
struct Request {
  M Msg{};
  HeaderMap Trailer;
};
template <class M>
struct Response {
  M Msg{};
  HeaderMap Trailer;
};
template <class M>
Request<M> NewRequest(M msg) {
  return Request<M>{std::move(msg), {}};
}
template <class M>
Response<M> NewResponse(M msg) {
  return Response<M>{std::move(msg), {}};
}

namespace detail {
using ReadFn = std::function<Result<size_t>(std::span<char>)>;
Status FrameMessage(const google::protobuf::MessageLite& msg, std::string* frame);
void FrameRaw(std::string_view bytes, std::string* frame);
Error UnsupportedType(const std::type_info& type);
Status ReadFrame(const ReadFn& read, std::string* payload);
Status DecodeMessage(std::string_view payload, google::protobuf::MessageLite* msg);

template <class M>
Status Frame(const M& msg, std::string* frame) {
  if constexpr (std::is_base_of_v<google::protobuf::MessageLite, M>) {
    return FrameMessage(msg, frame);
  } else if constexpr (std::is_same_v<M, std::string>) {
    FrameRaw(msg, frame);
    return {};
  } else {
    return std::unexpected(UnsupportedType(typeid(M)));
  }
}

template <class M>
Status Decode(std::string_view payload, M* msg) {
  if constexpr (std::is_base_of_v<google::protobuf::MessageLite, M>) {
    return DecodeMessage(payload, msg);
  } else if constexpr (std::is_same_v<M, std::string>) {
    msg->assign(payload);
    return {};
  } else {
    return std::unexpected(UnsupportedType(typeid(M)));
  }
}
// As above; a string message takes the payload over.
template <class M>
Status Decode(std::string& payload, M* msg) {
  if constexpr (std::is_same_v<M, std::string>) {
    *msg = std::move(payload);
    return {};
  } else {
    return Decode(std::string_view(payload), msg);
  }
}
}  // namespace detail

// ---- Framing ----

// Writes one frame in one write and flushes it. `writer` has Write(string_view) -> Status
// (a ResponseWriter or an http::ClientStream) and optionally Flush().
template <class Writer, class M>
Status Send(Writer& writer, const M& msg) {
  std::string frame;
  if (auto s = detail::Frame(msg, &frame); !s) return s;
  if (auto s = writer.Write(frame); !s) return s;
  if constexpr (requires { writer.Flush(); }) return writer.Flush();
  return {};
}

// Reads one frame into `msg`. `reader` has Read(span<char>) -> Result<size_t> (a Request
// or an http::ClientStream).
template <class Reader, class M>
Status Receive(Reader& reader, M* msg) {
  std::string payload;
  if (auto s = detail::ReadFrame([&reader](std::span<char> b) { return reader.Read(b); }, &payload); !s) return s;
  return detail::Decode(payload, msg);
}

// Sets the reply's status trailers: "Grpc-Status" "0" with no error; else the code
// (ErrorCode) and "Grpc-Message" with the error's text.
void WriteTrailer(platform::http::ResponseWriter& w, const std::optional<Error>& err);
inline void WriteTrailer(platform::http::ResponseWriter& w, const Status& s) {
  WriteTrailer(w, s ? std::nullopt : std::optional<Error>(s.error()));
}

// ---- Server streams (live for one exchange, owned by the adapter) ----

template <class Req, class Resp>
class BidiStream {
 public:
  BidiStream(platform::http::Request& reader, platform::http::ResponseWriter& writer)
      : reader_(reader), writer_(writer) {}
  Result<Req> Receive() {
    Req msg{};
    if (auto s = pendrel::Receive(reader_, &msg); !s) return std::unexpected(s.error());
    return msg;
  }
  Status Send(const Resp& msg) { return pendrel::Send(writer_, msg); }

 private:
  platform::http::Request& reader_;
  platform::http::ResponseWriter& writer_;
};

template <class Req>
class ClientStream {
 public:
  explicit ClientStream(platform::http::Request& reader) : reader_(reader) {}
  Result<Req> Receive() {
    Req msg{};
    if (auto s = pendrel::Receive(reader_, &msg); !s) return std::unexpected(s.error());
    return msg;
  }

 private:
  platform::http::Request& reader_;
};

template <class Resp>
class ServerStream {
 public:
  explicit ServerStream(platform::http::ResponseWriter& writer) : writer_(writer) {}
  Status Send(const Resp& msg) { return pendrel::Send(writer_, msg); }

 private:
  platform::http::ResponseWriter& writer_;
};

// ---- Handler functions and adapters ----

template <class Req, class Resp>
using UnaryFunction = std::function<Result<Response<Resp>>(const Context&, const Request<Req>&)>;
template <class Req, class Resp>
using ClientStreamingFunction = std::function<Result<Response<Resp>>(const Context&, ClientStream<Req>&)>;
template <class Req, class Resp>
using ServerStreamingFunction = std::function<Status(const Context&, const Request<Req>&, ServerStream<Resp>&)>;
template <class Req, class Resp>
using BidiStreamingFunction = std::function<Status(const Context&, BidiStream<Req, Resp>&)>;

namespace detail {
void StartReply(platform::http::ResponseWriter& w);
template <class Resp>
void SendReply(platform::http::ResponseWriter& w, const Result<Response<Resp>>& res) {
  if (!res) return WriteTrailer(w, res.error());
  WriteTrailer(w, pendrel::Send(w, res->Msg));
}
}  // namespace detail

template <class Req, class Resp>
platform::http::Handler HandleUnary(UnaryFunction<Req, Resp> fn) {
  return [fn = std::move(fn)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    detail::StartReply(w);
    Request<Req> req;
    if (auto s = pendrel::Receive(r, &req.Msg); !s) return WriteTrailer(w, s);
    detail::SendReply<Resp>(w, fn(r.context(), req));
  };
}

template <class Req, class Resp>
platform::http::Handler HandleClientStreaming(ClientStreamingFunction<Req, Resp> fn) {
  return [fn = std::move(fn)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    detail::StartReply(w);
    ClientStream<Req> stream(r);
    detail::SendReply<Resp>(w, fn(r.context(), stream));
  };
}

template <class Req, class Resp>
platform::http::Handler HandleServerStreaming(ServerStreamingFunction<Req, Resp> fn) {
  return [fn = std::move(fn)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    detail::StartReply(w);
    Request<Req> req;
    if (auto s = pendrel::Receive(r, &req.Msg); !s) return WriteTrailer(w, s);
    ServerStream<Resp> stream(w);
    WriteTrailer(w, fn(r.context(), req, stream));
  };
}

template <class Req, class Resp>
platform::http::Handler HandleBidiStreaming(BidiStreamingFunction<Req, Resp> fn) {
  return [fn = std::move(fn)](platform::http::Request& r, platform::http::ResponseWriter& w) {
    detail::StartReply(w);
    BidiStream<Req, Resp> stream(r, w);
    WriteTrailer(w, fn(r.context(), stream));
  };
}

// ---- Bidirectional streams served without a thread ----

// The sending side of such a stream: Send queues the framed message and returns at once.
template <class Resp>
class AsyncBidiStream {
 public:
  explicit AsyncBidiStream(platform::http::AsyncExchange& ex) : ex_(ex) {}
  const Context& context() const { return ex_.request().context(); }
  Status Send(const Resp& msg) { return pendrel::Send(ex_.writer(), msg); }

 private:
  platform::http::AsyncExchange& ex_;
};

// One stream's steps. The calls come one at a time, in this order: OnMessage for each
// message as it arrives (MayBlock asked first), then, once, either OnEnd when the
// receiving side ended (the EOF error, or why it failed) or nothing when OnMessage ended
// the stream, and last Close. A call for which MayBlock (EndMayBlock for OnEnd and Close)
// is true runs on the blocking pool (platform::http::RunBlocking), the others on the
// thread that read the message; a stream's later calls may stay on the pool.
template <class Req, class Resp>
class StreamSteps {
 public:
  virtual ~StreamSteps() = default;
  virtual bool MayBlock(const Req& msg) = 0;
  // Answers through `stream`; a value ends the stream with that status.
  virtual std::optional<Status> OnMessage(Req& msg, AsyncBidiStream<Resp>& stream) = 0;
  virtual bool EndMayBlock() = 0;
  // The stream's status.
  virtual Status OnEnd(const Error& err) = 0;
  virtual void Close() {}
};

// Makes the steps of a new stream; called with the request's context on the reading
// thread (it must not block).
template <class Req, class Resp>
using StepsFactory = std::function<std::unique_ptr<StreamSteps<Req, Resp>>(const Context&)>;

namespace detail {
// Hands the payload of each whole frame in `pending` to `each` (which may stop the cut
// with an error) and removes those frames; a bad prefix fails as ReadFrame reports it.
Status CutFrames(std::string& pending, const std::function<Status(std::string_view)>& each);

template <class Req, class Resp>
class AsyncBidi : public std::enable_shared_from_this<AsyncBidi<Req, Resp>> {
 public:
  AsyncBidi(std::shared_ptr<platform::http::AsyncExchange> ex, std::unique_ptr<StreamSteps<Req, Resp>> steps)
      : ex_(std::move(ex)), stream_(*ex_), steps_(std::move(steps)) {}

  // The exchange's callback: takes in what arrived and runs the steps it allows.
  void OnInput() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      Take();
      if (running_) return;  // the running thread sees it
      running_ = true;
    }
    Drain(false);
  }

 private:
  // With mu_ held.
  void Take() {
    if (!in_end_) {
      char buf[16384];
      for (;;) {
        auto n = ex_->TryRead(buf);
        if (!n) {
          in_end_ = true;
          end_err_ = n.error();
          break;
        }
        if (*n == 0) break;
        pending_.append(buf, *n);
      }
    }
    if (in_err_) return;
    auto cut = CutFrames(pending_, [this](std::string_view payload) -> Status {
      Req msg{};
      if (auto s = Decode(payload, &msg); !s) return s;
      queue_.push_back(std::move(msg));
      return {};
    });
    if (!cut) {
      in_err_ = cut.error();
    } else if (in_end_) {
      if (!IsEof(*end_err_)) {
        in_err_ = NewError(*end_err_, codes::InvalidArgument);
      } else if (pending_.size() >= 5) {  // a message cut short
        in_err_ = NewError(Error("unexpected EOF", platform::ErrorKind::kClosed), codes::InvalidArgument);
      } else {
        in_err_ = EOFError();
      }
    }
  }

  // Runs the steps that are due, one at a time; moves to the blocking pool for one that
  // may block.
  void Drain(bool on_pool) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (done_) {
        running_ = false;
        return;
      }
      if (!verdict_ && !queue_.empty()) {
        if (!on_pool && steps_->MayBlock(queue_.front())) return ToPool();
        Req msg = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (auto v = steps_->OnMessage(msg, stream_)) {
          std::lock_guard g(mu_);
          verdict_ = std::move(v);
        }
        continue;
      }
      if (verdict_ || in_err_) {
        if (!on_pool && steps_->EndMayBlock()) return ToPool();
        auto verdict = verdict_;
        auto err = in_err_;
        lock.unlock();
        Status status = verdict ? *verdict : steps_->OnEnd(*err);
        steps_->Close();
        Finish(status);
        continue;
      }
      running_ = false;
      return;
    }
  }

  void ToPool() {
    platform::http::RunBlocking([self = this->shared_from_this()] { self->Drain(true); });
  }

  void Finish(const Status& status) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    WriteTrailer(ex_->writer(), status);
    ex_->Finish();
  }

  std::shared_ptr<platform::http::AsyncExchange> ex_;
  AsyncBidiStream<Resp> stream_;
  std::unique_ptr<StreamSteps<Req, Resp>> steps_;
  std::mutex mu_;
  std::string pending_;    // bytes short of a whole frame
  std::deque<Req> queue_;  // messages not yet handed over
  bool in_end_ = false;    // the receiving side ended (end_err_ says how)
  std::optional<Error> end_err_;
  std::optional<Error> in_err_;    // what OnEnd is told, once the queue is empty
  std::optional<Status> verdict_;  // OnMessage ended the stream
  bool running_ = false;           // a thread runs the steps
  bool done_ = false;
};
}  // namespace detail

template <class Req, class Resp>
platform::http::AsyncHandler HandleBidiAsync(StepsFactory<Req, Resp> factory) {
  return [factory = std::move(factory)](std::shared_ptr<platform::http::AsyncExchange> ex) -> std::function<void()> {
    detail::StartReply(ex->writer());
    auto steps = factory(ex->request().context());
    auto s = std::make_shared<detail::AsyncBidi<Req, Resp>>(std::move(ex), std::move(steps));
    return [s] { s->OnInput(); };
  };
}

// An HTTP server whose only protocol is cleartext HTTP/2 with prior knowledge. The caller
// sets the idle time-out (in `options`) and the listener.
std::unique_ptr<platform::http::Server> NewServer(platform::http::Reactor& reactor, platform::http::Handler handler,
                                                  platform::http::ServerOptions options = {});

// ---- Client ----

struct ClientOptions {
  std::string Address;               // "host:port" or "unix:" + socket path
  bool Insecure = false;             // TLS form: skip the server certificate check
  std::vector<std::string> Headers;  // "Name: value" entries added to every call
  // Injected by tests: TLS trust anchors instead of the system store, and the reactor
  // (the process default when null).
  std::string ca_file;
  platform::http::Reactor* reactor = nullptr;
};

struct Client {
  std::string Host;  // base address, no trailing "/"
  HeaderMap Header;  // default request headers
  std::shared_ptr<platform::http::Client> HttpClient;
  // Closes the transport's idle connections.
  void Close() const;
};

// Address forms, in this order: ending ":443": TLS to "https://" + address (HTTP/2 by
// ALPN); "unix:" + path: cleartext HTTP/2 to that socket, 5 s connect time-out, Host
// "http://socket"; else cleartext HTTP/2 over TCP. Cannot fail.
Client NewClient(const ClientOptions& options);

// A unary call's outcome: a message and a status error may come together.
template <class M>
struct CallResult {
  Response<M> response;
  std::optional<Error> err;
};

namespace detail {
struct RawCall {
  bool have_payload = false;
  std::string payload;
  HeaderMap trailer;
  std::optional<Error> err;   // the status error from the trailers
  std::optional<Error> fail;  // a failure: no response
};
RawCall CallUnaryRaw(const Context& ctx, const Client& client, const std::string& method, std::string frame);
}  // namespace detail

template <class Resp, class Req>
CallResult<Resp> CallUnary(const Context& ctx, const Client& client, const std::string& method,
                           const Request<Req>& req) {
  CallResult<Resp> out;
  std::string frame;
  if (auto s = detail::Frame(req.Msg, &frame); !s) {
    out.err = s.error();
    return out;
  }
  auto raw = detail::CallUnaryRaw(ctx, client, method, std::move(frame));
  if (raw.fail) {
    out.err = raw.fail;
    return out;
  }
  if (raw.have_payload) {
    if (auto s = detail::Decode(raw.payload, &out.response.Msg); !s) {
      out.err = s.error();
      return out;
    }
  }
  out.response.Trailer = std::move(raw.trailer);
  out.err = std::move(raw.err);
  return out;
}

}  // namespace pendrel

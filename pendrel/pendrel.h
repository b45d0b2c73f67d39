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
#include <chrono>
#include <functional>
#include <memory>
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
#include "platform/http/server.h"

namespace google::protobuf { class MessageLite; }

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
bool IsEOF(const Error& err);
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
Request<M> NewRequest(M msg) { return Request<M>{std::move(msg), {}}; }
template <class M>
Response<M> NewResponse(M msg) { return Response<M>{std::move(msg), {}}; }

namespace detail {
using ReadFn = std::function<Result<size_t>(std::span<char>)>;
Status FrameMessage(const google::protobuf::MessageLite& msg, std::string* frame);
void FrameRaw(std::string_view bytes, std::string* frame);
Error UnsupportedType(const std::type_info& type);
Status ReadFrame(const ReadFn& read, std::string* payload);
Status DecodeMessage(const std::string& payload, google::protobuf::MessageLite* msg);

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
Status Decode(std::string& payload, M* msg) {
  if constexpr (std::is_base_of_v<google::protobuf::MessageLite, M>) {
    return DecodeMessage(payload, msg);
  } else if constexpr (std::is_same_v<M, std::string>) {
    *msg = std::move(payload);
    return {};
  } else {
    return std::unexpected(UnsupportedType(typeid(M)));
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
  std::string Host;                  // base address, no trailing "/"
  HeaderMap Header;                  // default request headers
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

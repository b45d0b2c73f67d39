/*
 * Carries gRPC messages over HTTP: builds and splits length-prefixed frames, converts status
 * errors to and from headers and trailers, and runs the client side of a unary call. ReadFrame
 * pulls one frame from a blocking reader, while CutFrames slices frames out of bytes already
 * buffered; both check prefixes with PrefixLength, so the same limits apply. End of stream travels
 * as an error that IsEof recognises, which separates a finished stream from a broken one.
 */
#include "pendrel/pendrel.h"

#include <cxxabi.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/http/reactor.h"

namespace pendrel {

using platform::ErrorKind;
using platform::Sprintf;

// ---- Errors ----

Error NewError(const Error& cause, codes::Code code) {
  return Error::Wrap(cause.message(), cause, ErrorKind::kGrpc, static_cast<int>(code));
}

// The texts are compared because a wrapper can have the same kind: "call: not found" over the
// cause "not found" differs from it, so it is no Error and ErrorCode reports 13.
bool IsError(const Error& err) {
  if (err.kind() != ErrorKind::kGrpc) return false;
  // A wrapper made with %w has a text of its own; an Error repeats its cause's text.
  return err.cause() == nullptr || err.cause()->message() == err.message();
}

codes::Code ErrorCode(const Error& err) {
  return IsError(err) ? static_cast<codes::Code>(err.code()) : codes::Internal;
}

Error ErrorForCode(codes::Code code) { return NewError(Error(codes::Name(code)), code); }

namespace {
// Go's strconv.Atoi for a status: an optional sign and decimal digits.
std::optional<long long> ParseDecimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // Eighteen digits always fit a long long, so strtoll cannot overflow; longer input is refused,
  // leading zeros included.
  if (s.size() - i > 18) return std::nullopt;
  return std::strtoll(s.c_str(), nullptr, 10);
}
}  // namespace

std::optional<Error> ErrorForTrailer(const HeaderMap& trailer) {
  std::string status = trailer.Get("Grpc-Status");
  if (status.empty() || status == "0") return std::nullopt;
  auto n = ParseDecimal(status);
  codes::Code code = n ? static_cast<codes::Code>(*n) : 0;
  return NewError(Error(trailer.Get("Grpc-Message")), code);
}

codes::Code CodeFromResponse(const HeaderMap& response_header) {
  std::string status = response_header.Get("Grpc-Status");
  if (status.empty()) return codes::OK;
  auto n = ParseDecimal(status);
  // A status such as "abc" becomes MaxCode, which Name renders as "Unknown", so it cannot pass for
  // OK.
  return n ? static_cast<codes::Code>(*n) : codes::MaxCode;
}

bool IsEof(const Error& err) { return platform::http::IsEof(err); }
Error EOFError() { return Error("EOF", ErrorKind::kClosed); }

// ---- Framing ----

namespace detail {
namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangled name is malloc'ed, hence the copy and the free; the raw type name serves when
  // demangling fails.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// A length of 300 (0x12c) is written as 0, 0, 0, 1, 44.
void PutPrefix(size_t len, std::string* frame) {
  frame->push_back(0);
  frame->push_back(static_cast<char>((len >> 24) & 0xff));
  frame->push_back(static_cast<char>((len >> 16) & 0xff));
  frame->push_back(static_cast<char>((len >> 8) & 0xff));
  frame->push_back(static_cast<char>(len & 0xff));
}

// Reads exactly buf.size() bytes; `got` tells how many came before a failure.
Status ReadFull(const ReadFn& read, std::span<char> buf, size_t* got) {
  *got = 0;
  while (*got < buf.size()) {
    auto n = read(buf.subspan(*got));
    if (!n) return std::unexpected(n.error());
    *got += *n;
  }
  return {};
}

}  // namespace

// `frame` must come in empty: the prefix is appended, but the resize and the write at offset 5
// count from the start of the string.
Status FrameMessage(const google::protobuf::MessageLite& msg, std::string* frame) {
  size_t len = msg.ByteSizeLong();
  if (len > 0xffffffffu) {
    return std::unexpected(
        NewError(Error(Sprintf("message of %d bytes is too large to frame", len)), codes::ResourceExhausted));
  }
  frame->reserve(5 + len);
  PutPrefix(len, frame);
  frame->resize(5 + len);
  if (!msg.SerializeToArray(frame->data() + 5, static_cast<int>(len))) {
    return std::unexpected(Error(Sprintf("failed to marshal *%s", msg.GetTypeName())));
  }
  return {};
}

void FrameRaw(std::string_view bytes, std::string* frame) {
  frame->reserve(5 + bytes.size());
  PutPrefix(bytes.size(), frame);
  frame->append(bytes);
}

Error UnsupportedType(const std::type_info& type) {
  return NewError(Error(Sprintf("unsupported message type: %s", TypeName(type))), codes::InvalidArgument);
}

namespace {
// The message length a frame's 5-byte prefix announces; a compressed frame or one past
// kMaxReceiveBytes is refused (before anything is allocated for the message).
Result<uint32_t> PrefixLength(const char* prefix) {
  auto flag = static_cast<unsigned char>(prefix[0]);
  if (flag != 0) {
    return std::unexpected(NewError(Error(Sprintf("unsupported compression byte %d", flag)), codes::InvalidArgument));
  }
  // Each byte goes through unsigned char first; where char is signed, a byte of 0x80 or more would
  // otherwise sign-extend and corrupt the higher bits.
  uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(prefix[1])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(prefix[2])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(prefix[3])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(prefix[4]));
  if (len > kMaxReceiveBytes) {
    return std::unexpected(
        NewError(Error(Sprintf("received message larger than max (%d vs. %d)", len, kMaxReceiveBytes)),
                 codes::ResourceExhausted));
  }
  return len;
}
}  // namespace

Status ReadFrame(const ReadFn& read, std::string* payload) {
  // 1. The prefix; an end (or a NO_ERROR reset) before all of it is the end of the stream.
  char prefix[5];
  size_t got = 0;
  if (auto s = ReadFull(read, prefix, &got); !s) {
    if (IsEof(s.error())) return std::unexpected(EOFError());
    return std::unexpected(NewError(s.error(), codes::InvalidArgument));
  }
  // 2. The flag and the length.
  auto len = PrefixLength(prefix);
  if (!len) return std::unexpected(len.error());
  // 3. The message. Room grows with what has arrived, so a length a peer announces
  // without sending the bytes costs at most twice what it sent.
  constexpr size_t kFirstRoom = 64 * 1024;
  payload->clear();
  size_t have = 0;
  while (have < *len) {
    // For a 200000-byte message the room goes 65536, 131072, 200000, each round being filled
    // before the next is allocated. A zero length skips the loop and succeeds with an empty
    // payload.
    const size_t room = std::min<size_t>(*len, std::max(kFirstRoom, 2 * have));
    payload->resize(room);
    if (auto s = ReadFull(read, std::span<char>(payload->data() + have, room - have), &got); !s) {
      // An end inside the message is a failure, unlike the end before a full prefix. It gets its
      // own text and InvalidArgument, so a caller looping until IsEof does not take a truncated
      // message for a finished stream.
      Error cause = IsEof(s.error()) ? Error("unexpected EOF", ErrorKind::kClosed) : s.error();
      return std::unexpected(NewError(cause, codes::InvalidArgument));
    }
    have = room;
  }
  return {};
}

// Consumed frames are counted in `off` and erased once at the end, so the views given to `each`
// hold only during its call. With 12 bytes pending, a 2-byte message takes 7; if the other 5 are a
// prefix announcing 3 more, they stay for the next call. AsyncBidi relies on this: 5 or more bytes
// left at the end of input mean a message cut short.
Status CutFrames(std::string& pending, const std::function<Status(std::string_view)>& each) {
  size_t off = 0;
  Status out;
  while (pending.size() - off >= 5) {
    auto len = PrefixLength(pending.data() + off);
    if (!len) {
      out = std::unexpected(len.error());
      break;
    }
    if (pending.size() - off - 5 < *len) break;
    out = each(std::string_view(pending).substr(off + 5, *len));
    // Advancing before the check removes a frame even when `each` rejects it; a bad prefix, by
    // contrast, stays in `pending`.
    off += 5 + *len;
    if (!out) break;
  }
  pending.erase(0, off);
  return out;
}

// The error is a plain one, so ErrorCode turns it into 13, whereas a framing failure from
// ReadFrame carries a status of its own.
Status DecodeMessage(std::string_view payload, google::protobuf::MessageLite* msg) {
  if (!msg->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(Error(
        Sprintf("failed to unmarshal *%s, %s", msg->GetTypeName(), "proto: cannot parse invalid wire-format data")));
  }
  return {};
}

// The adapters call this before anything is written, since response headers go out ahead of the
// body.
void StartReply(platform::http::ResponseWriter& w) { w.Header().Set("Content-Type", "application/grpc"); }

}  // namespace detail

void WriteTrailer(platform::http::ResponseWriter& w, const std::optional<Error>& err) {
  if (!err) {
    w.Trailer().Set("Grpc-Status", "0");
    return;
  }
  w.Trailer().Set("Grpc-Status", std::to_string(ErrorCode(*err)));
  w.Trailer().Set("Grpc-Message", err->message());
}

std::unique_ptr<platform::http::Server> NewServer(platform::http::Reactor& reactor, platform::http::Handler handler,
                                                  platform::http::ServerOptions options) {
  options.http1 = false;
  return std::make_unique<platform::http::Server>(reactor, std::move(handler), options);
}

// ---- Client ----

namespace {
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

// Copies of a Client share one HttpClient, so this affects them all; a default-constructed Client
// has none and nothing happens.
void Client::Close() const {
  if (HttpClient) HttpClient->CloseIdleConnections();
}

Client NewClient(const ClientOptions& options) {
  platform::http::Reactor& reactor = options.reactor ? *options.reactor : platform::http::Reactor::Default();
  const std::string& addr = options.Address;
  Client c;
  platform::http::ClientOptions http;
  if (addr.size() >= 4 && addr.ends_with(":443")) {
    c.Host = "https://" + addr;
    http.insecure_skip_verify = options.Insecure;
    http.ca_file = options.ca_file;
  } else if (addr.starts_with("unix:")) {
    // The URL needs some host, so a fixed one stands in; the connection itself goes to the path
    // after "unix:".
    c.Host = "http://socket";
    http.unix_socket = addr.substr(5);
    http.connect_timeout = std::chrono::seconds(5);
  } else {
    c.Host = "http://" + addr;
  }
  c.HttpClient = std::make_shared<platform::http::Client>(reactor, http);
  c.Header.Set("Content-Type", "application/grpc");
  c.Header.Set("TE", "trailers");
  for (const auto& entry : options.Headers) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t colon = entry.find(':', start);
      parts.push_back(
          std::string_view(entry).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // An entry must hold exactly one colon: "a: b" splits in two and is kept, while "a" (one part)
    // and "a:b:c" (three) are skipped without an error.
    if (parts.size() != 2) continue;
    c.Header.Add(Trim(parts[0]), Trim(parts[1]));
  }
  return c;
}

namespace detail {

RawCall CallUnaryRaw(const Context& ctx, const Client& client, const std::string& method, std::string frame) {
  RawCall out;
  // 2-3. POST the frame.
  platform::http::ClientRequest req;
  req.method = "POST";
  // Host has no trailing slash, so `method` must begin with one, as in "/pkg.Service/Method".
  req.url = client.Host + method;
  req.header = client.Header;
  // Set again because Header is a public field that callers may have changed since NewClient.
  req.header.Set("Content-Type", "application/grpc");
  req.body = std::move(frame);
  auto resp = client.HttpClient->Do(ctx, req);
  if (!resp) {
    out.fail = resp.error();
    return out;
  }
  auto& stream = **resp;  // closed (reset when unfinished) on every way out
  // 4. A status in the head ends the call with that code's name.
  std::string head_status = stream.header().Get("Grpc-Status");
  if (!head_status.empty() && head_status != "0") {
    out.fail = ErrorForCode(CodeFromResponse(stream.header()));
    return out;
  }
  // 5. One message; the end of the stream leaves it empty.
  auto read = [&stream](std::span<char> b) { return stream.Read(b); };
  // A stream that ends without a message is no failure here: the trailers may still explain why.
  // `have_payload` stays false, which tells that case from an empty message, whose payload is also
  // empty.
  if (auto s = ReadFrame(read, &out.payload); !s) {
    if (!IsEof(s.error())) {
      out.fail = s.error();
      return out;
    }
  } else {
    out.have_payload = true;
  }
  // 6. The rest of the body, so the trailers have arrived.
  char buf[4096];
  // Trailers follow the body, so it must be read to its end first. Bytes after the first message
  // are discarded, and an error other than the end fails the whole call, even if a message was
  // already read.
  for (;;) {
    auto n = stream.Read(buf);
    if (n) continue;
    if (IsEof(n.error())) break;
    out.fail = n.error();
    return out;
  }
  // 7. Message and trailers come back together.
  out.trailer = stream.Trailer();
  // A non-zero status goes in `err`, not `fail`, so CallUnary still decodes and returns a message
  // that came with it.
  out.err = ErrorForTrailer(out.trailer);
  return out;
}

}  // namespace detail
}  // namespace pendrel

#include "internal/ui/screens/traffic_body.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <any>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/encoders/aes/aes.h"
#include "internal/encoders/gzip/gunzip.h"
#include "internal/encoders/protodescriptor/lookup.h"
#include "internal/storage/storage.h"
#include "internal/ui/screens/proxy.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/json/value.h"

namespace qx::ui::screens {

namespace {

namespace pb = google::protobuf;
namespace protodescriptor = encoders::protodescriptor;
using platform::Error;
using platform::Result;
using platform::tui::Cmd;
using platform::tui::Msg;

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";
constexpr size_t kFrameHeaderBytes = 5;  // flag byte and 4-byte big-endian length
// A shown document is at most this long: gzip is inflated up to it and longer renderings
// are cut, so that any stored body costs bounded memory to open.
constexpr size_t kMaxShownBytes = size_t{4} << 20;
// JSON up to this long is parsed (members sorted, numbers as doubles); a longer text is
// only re-indented token by token, which needs no memory beyond its output.
constexpr size_t kMaxParsedBytes = size_t{1} << 20;
// Embedded Any messages a protobuf body may hold to be shown in the JSON mapping.
constexpr int kMaxAnyMessages = 64;

// How often a type URL with the resolver's prefix occurs in the bytes.
int CountTypeUrls(std::string_view bytes) {
  const std::string prefix = std::string(kTypeUrlPrefix) + "/";
  int n = 0;
  for (size_t at = bytes.find(prefix); at != std::string_view::npos; at = bytes.find(prefix, at + prefix.size())) ++n;
  return n;
}

// The headers that decide how a body is read; missing ones are empty.
struct BodyHeaders {
  std::string content_type;
  std::string grpc_encoding;
  std::string content_encoding;
  std::string connect_content_encoding;
};

Error Decoding(std::string what) { return Error(std::move(what), platform::ErrorKind::kInvalidArgument); }

// The stored header text of one direction ({"headers": [{"key", "value", "raw_value"}]},
// raw values in Base64); a later entry with the same key replaces an earlier one.
Result<BodyHeaders> ReadBodyHeaders(std::string_view stored) {
  auto doc = platform::json::Parse(stored);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return BodyHeaders{};
  if (!doc->is_object()) return std::unexpected(Decoding("json: cannot unmarshal stored headers: not an object"));
  BodyHeaders h;
  auto list = doc->find("headers");
  if (list == doc->end() || list->is_null()) return h;
  if (!list->is_array()) return std::unexpected(Decoding("json: cannot unmarshal \"headers\": not an array"));
  for (const auto& entry : *list) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return std::unexpected(Decoding("json: cannot unmarshal a header entry: not an object"));
    auto key = entry.find("key");
    auto raw = entry.find("raw_value");
    if (key != entry.end() && !key->is_null() && !key->is_string()) {
      return std::unexpected(Decoding("json: cannot unmarshal a header key: not a string"));
    }
    std::string value;
    if (raw != entry.end() && !raw->is_null()) {
      if (!raw->is_string()) return std::unexpected(Decoding("json: cannot unmarshal a raw_value: not a string"));
      auto decoded = encoders::aes::Base64Decode(raw->get<std::string>());
      if (!decoded) return std::unexpected(decoded.error());
      value = *std::move(decoded);
    }
    const std::string name = key != entry.end() && key->is_string() ? key->get<std::string>() : "";
    if (name == "content-type") h.content_type = value;
    if (name == "grpc-encoding") h.grpc_encoding = value;
    if (name == "content-encoding") h.content_encoding = value;
    if (name == "connect-content-encoding") h.connect_content_encoding = value;
  }
  return h;
}

// Bytes as decimal numbers in brackets: "[1 2 3]".
std::string ByteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  return out + "]";
}

// Inflates at most `limit` bytes; `cut` tells whether more would have come.
Result<std::string> Gunzip(std::string_view data, size_t limit, bool& cut) {
  auto out = encoders::gzip::GUnzippedBytes(data, limit);
  if (out.error) return std::unexpected(*out.error);
  cut = cut || out.cut;
  return std::move(out.bytes);
}

// `s` cut to at most `limit` bytes, at the start of a UTF-8 sequence; sets `cut` when
// anything was left out.
std::string CutAt(std::string s, size_t limit, bool& cut) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
  cut = true;
  return s;
}

// The line that ends a document shown in part.
std::string CutNote(size_t shown) { return platform::Sprintf("\n… cut: only the first %d bytes are shown", shown); }

}  // namespace

// Compact JSON (as the protobuf printer writes it) with two-space indentation and ": "
// after member names; strings are copied untouched. Iterative; stops once the output
// passes `limit` bytes and then sets `cut`.
std::string IndentCompactJSON(std::string_view compact, size_t limit, bool& cut) {
  std::string out;
  int depth = 0;
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    if (out.size() > limit) break;
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        depth = depth > 0 ? depth - 1 : 0;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return CutAt(std::move(out), limit, cut);
}

namespace {

// A length-delimited value as a quoted text-format string: printable ASCII as is, the
// rest escaped.
std::string QuoteBytes(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += platform::Sprintf("\\%03o", static_cast<unsigned>(c));
        }
    }
  }
  return out + "\"";
}

// Fields the reader does not know, in the text format under their numbers, on one line.
std::string UnknownFields(const pb::UnknownFieldSet& set) {
  std::string out;
  for (int i = 0; i < set.field_count(); ++i) {
    const pb::UnknownField& f = set.field(i);
    if (!out.empty()) out += ' ';
    out += std::to_string(f.number());
    switch (f.type()) {
      case pb::UnknownField::TYPE_VARINT:
        out += ": " + std::to_string(f.varint());
        break;
      case pb::UnknownField::TYPE_FIXED32:
        out += platform::Sprintf(": 0x%08x", f.fixed32());
        break;
      case pb::UnknownField::TYPE_FIXED64:
        out += platform::Sprintf(": 0x%016x", f.fixed64());
        break;
      case pb::UnknownField::TYPE_LENGTH_DELIMITED:
        out += ": " + QuoteBytes(f.length_delimited());
        break;
      case pb::UnknownField::TYPE_GROUP:
        out += " { " + UnknownFields(f.group()) + " }";
        break;
    }
  }
  return out;
}

// One message decoded with no known fields, in the text format on one line.
Result<std::string> UnknownFieldsText(const std::string& bytes) {
  pb::UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) {
    return std::unexpected(Decoding("can't unmarshal message: proto: cannot parse invalid wire-format data"));
  }
  return UnknownFields(fields);
}

// Decodes and renders messages of one type; the type registry for Any fields is read on
// first use.
class MessageRenderer {
 public:
  explicit MessageRenderer(const protodescriptor::MethodMessage& method) : method_(method) {}

  const std::string& FullName() const { return method_.descriptor->full_name(); }

  // "%s %+v" (the decoder's message and the bytes) when the bytes are not such a message.
  platform::Status Decode(const std::string& bytes) {
    std::unique_ptr<pb::Message> message(factory_.GetPrototype(method_.descriptor)->New());
    if (!message->ParseFromString(bytes)) {
      return std::unexpected(
          Decoding(platform::Sprintf("%s %+v", "proto: cannot parse invalid wire-format data", ByteList(bytes))));
    }
    return {};
  }

  // The protobuf JSON mapping: lower camel names, enums by name, defaults left out.
  Result<std::string> Json(const std::string& bytes, bool& cut) {
    if (!resolver_) {
      auto registry = protodescriptor::TypeResolver(storage::DescriptorRows());
      if (!registry) return std::unexpected(registry.error());
      registry_ = *registry;
      resolver_.reset(pb::util::NewTypeResolverForDescriptorPool(std::string(kTypeUrlPrefix), registry_.get()));
    }
    // The JSON mapping renders each embedded Any by recursing, with no bound of its own and
    // a copy of the rest of the message per level; every Any holds one type URL, so their
    // count bounds that depth.
    if (CountTypeUrls(bytes) > kMaxAnyMessages) {
      return std::unexpected(Decoding(platform::Sprintf("proto: more than %d embedded Any messages", kMaxAnyMessages)));
    }
    std::string compact;
    const std::string url = std::string(kTypeUrlPrefix) + "/" + FullName();
    auto status = pb::util::BinaryToJsonString(resolver_.get(), url, bytes, &compact, pb::util::JsonPrintOptions());
    if (!status.ok()) return std::unexpected(Decoding(std::string(status.message().data(), status.message().size())));
    return IndentCompactJSON(compact, kMaxShownBytes, cut);
  }

 private:
  const protodescriptor::MethodMessage& method_;
  pb::DynamicMessageFactory factory_;
  protodescriptor::TypeRegistry registry_;
  std::unique_ptr<pb::util::TypeResolver> resolver_;
};

// One length-prefixed frame taken off the front of `rest`.
struct Frame {
  uint8_t flag = 0;
  std::string message;
};

Result<Frame> NextFrame(std::string_view& rest) {
  if (rest.size() < kFrameHeaderBytes) return std::unexpected(Decoding("message lacks framing bytes"));
  const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
  const uint64_t length = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
  // The declared length may run past the stored body (which is bounded); never read past it.
  if (length > rest.size() - kFrameHeaderBytes) {
    return std::unexpected(Decoding(
        platform::Sprintf("message length %d exceeds the %d bytes left", length, rest.size() - kFrameHeaderBytes)));
  }
  Frame f{p[0], std::string(rest.substr(kFrameHeaderBytes, length))};
  rest.remove_prefix(kFrameHeaderBytes + length);
  return f;
}

// The document to show: bounded, with a last line saying so when it is incomplete.
std::string Shown(std::string s, bool cut) {
  s = CutAt(std::move(s), kMaxShownBytes, cut);
  if (cut) s += CutNote(s.size());
  return s;
}

// Numbers as the double they round to, as a generic JSON decoder holds them.
void NumbersToDoubles(nlohmann::json& root) {
  std::vector<nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::json& v = *todo.back();
    todo.pop_back();
    if (v.is_number_integer()) {
      v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
    } else if (v.is_structured()) {
      for (auto& child : v) todo.push_back(&child);
    }
  }
}

// A JSON object or array indented by two spaces (see nicelyIndentJSON); other text as is.
// A text that is `partial` (cut before) or too long to parse is re-indented token by token.
std::string IndentJSON(std::string_view text, bool partial, bool& cut) {
  if (!partial && text.size() <= kMaxParsedBytes) {
    auto value = platform::json::Parse(text);
    if (!value || !(value->is_object() || value->is_array())) return std::string(text);
    NumbersToDoubles(*value);
    return IndentCompactJSON(platform::json::Write(*value, 0), kMaxShownBytes, cut);
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::string(text);
  return IndentCompactJSON(text, kMaxShownBytes, cut);
}

class BodyDecoder {
 public:
  BodyDecoder(std::string direction, const storage::traffic::Traffic& record, BodyHeaders headers, std::string title,
              bool& cut)
      : direction_(std::move(direction)),
        record_(record),
        h_(std::move(headers)),
        title_(std::move(title)),
        cut_(cut) {}

  Msg Single(const std::string& body);
  Msg Framed(std::string_view body);

 private:
  std::string NoDescriptorTitle() const { return title_ + ": " + h_.content_type + " (no message descriptor)"; }
  std::string TypeTitle(const MessageRenderer& r) const { return title_ + " (" + r.FullName() + ")"; }
  // A compressed frame's message; only gzip is known.
  Result<std::string> Decompress(const std::string& message) {
    if (h_.grpc_encoding == "gzip" || h_.connect_content_encoding == "gzip") {
      return Gunzip(message, kMaxShownBytes, cut_);
    }
    return std::unexpected(Decoding(platform::Sprintf("unknown gRPC encoding: '%s'", h_.grpc_encoding)));
  }
  Msg Streamed(std::string_view body, MessageRenderer& r);
  Msg Unary(std::string_view body, MessageRenderer& r);
  Msg Undescribed(std::string_view body);

  std::string direction_;
  const storage::traffic::Traffic& record_;
  BodyHeaders h_;
  std::string title_;
  bool& cut_;  // some of the body is not shown
};

Msg BodyDecoder::Single(const std::string& body) {
  auto method = protodescriptor::LookupDescriptor(storage::DescriptorRows(), record_.Path, direction_);
  if (!method) return method.error();
  if (method->descriptor == nullptr) {
    auto text = UnknownFieldsText(body);
    if (!text) return text.error();
    return DisplayTextMsg{NoDescriptorTitle(), *std::move(text)};
  }
  if (method->streaming) platform::log::Infof("%s", "TODO: decode streaming body");
  MessageRenderer r(*method);
  if (auto ok = r.Decode(body); !ok) return ok.error();
  auto json = r.Json(body, cut_);
  if (!json) return json.error();
  return DisplayJsonMsg{TypeTitle(r), *std::move(json)};
}

Msg BodyDecoder::Framed(std::string_view body) {
  auto method = protodescriptor::LookupDescriptor(storage::DescriptorRows(), record_.Path, direction_);
  if (!method) return method.error();
  if (method->descriptor == nullptr) return Undescribed(body);
  MessageRenderer r(*method);
  return method->streaming ? Streamed(body, r) : Unary(body, r);
}

// Every frame, one JSON document and a line break each; frames of unknown kinds skipped.
// Frames past what can be shown are not decoded.
Msg BodyDecoder::Streamed(std::string_view rest, MessageRenderer& r) {
  std::string content;
  do {
    if (content.size() >= kMaxShownBytes) {
      cut_ = true;
      break;
    }
    auto frame = NextFrame(rest);
    if (!frame) return frame.error();
    if (frame->flag == 1) {
      auto plain = Decompress(frame->message);
      if (!plain) return plain.error();
      frame->message = *std::move(plain);
    }
    if (frame->flag > 1) continue;
    if (auto ok = r.Decode(frame->message); !ok) return ok.error();
    auto json = r.Json(frame->message, cut_);
    if (!json) return json.error();
    content += *json + "\n";
  } while (!rest.empty());
  return DisplayJsonMsg{TypeTitle(r), std::move(content)};
}

// The first frame only; what follows it is ignored.
Msg BodyDecoder::Unary(std::string_view rest, MessageRenderer& r) {
  auto frame = NextFrame(rest);
  if (!frame) return frame.error();
  if (frame->flag == 1) {
    auto plain = Decompress(frame->message);
    if (!plain) return plain.error();
    frame->message = *std::move(plain);
  }
  if (auto ok = r.Decode(frame->message); !ok) return ok.error();
  auto json = r.Json(frame->message, cut_);
  if (!json) {
    return Decoding(
        platform::Sprintf("JSON rendering failed: %s %+v", json.error().message(), ByteList(frame->message)));
  }
  return DisplayJsonMsg{TypeTitle(r), *std::move(json)};
}

// Frames in the text format, one line each; a trailing frame of a bare header is not shown.
Msg BodyDecoder::Undescribed(std::string_view rest) {
  std::string content;
  while (rest.size() > kFrameHeaderBytes) {
    if (content.size() >= kMaxShownBytes) {
      cut_ = true;
      break;
    }
    auto frame = NextFrame(rest);
    if (!frame) return frame.error();
    if (frame->flag == 1) {
      auto plain = Decompress(frame->message);
      if (!plain) return plain.error();
      frame->message = *std::move(plain);
    }
    if (frame->flag > 1) continue;
    auto text = UnknownFieldsText(frame->message);
    if (!text) return text.error();
    content += *text + "\n";
  }
  return DisplayTextMsg{NoDescriptorTitle(), std::move(content)};
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The document for a body, not yet bounded; sets `cut` when some of the body is left out.
Msg Display(const std::string& direction, const storage::traffic::Traffic& record, std::string body,
            const std::string& title, bool& cut) {
  auto headers = ReadBodyHeaders(direction == "response" ? record.ResponseHeaders : record.RequestHeaders);
  if (!headers) return headers.error();
  if (headers->content_encoding == "gzip") {
    auto plain = Gunzip(body, kMaxShownBytes, cut);
    if (!plain) return plain.error();
    body = *std::move(plain);
  }
  const std::string ct = headers->content_type;
  if (StartsWith(ct, "application/json")) {
    return DisplayJsonMsg{title + " (" + ct + ")", IndentJSON(body, cut, cut)};
  }
  for (std::string_view text : {"text/xml", "text/plain", "text/html", "text/javascript", "image/svg+xml",
                                "application/x-www-form-urlencoded"}) {
    if (StartsWith(ct, text)) return DisplayTextMsg{title + " (" + ct + ")", std::move(body)};
  }
  BodyDecoder decoder(direction, record, *headers, title, cut);
  if (StartsWith(ct, "application/proto")) return decoder.Single(body);
  if (StartsWith(ct, "application/grpc") || StartsWith(ct, "application/connect+proto")) return decoder.Framed(body);
  if (ct.empty()) return DisplayTextMsg{title, body.empty() ? "No content" : std::move(body)};
  // Each byte takes up to four characters.
  const std::string_view listed = std::string_view(body).substr(0, kMaxShownBytes / 4);
  cut = cut || listed.size() < body.size();
  return DisplayTextMsg{title, "unsupported content type: '" + ct + "'\n" + ByteList(listed)};
}

}  // namespace

std::string nicelyIndentJSON(std::string_view text) {
  bool cut = false;
  std::string out = IndentJSON(text, false, cut);
  return cut ? Shown(std::move(out), cut) : out;
}

Cmd DisplayBody(std::string direction, std::shared_ptr<const storage::traffic::Traffic> record, std::string body,
                std::string title) {
  return [direction = std::move(direction), record = std::move(record), body = std::move(body),
          title = std::move(title)]() -> Msg {
    bool cut = false;
    Msg m = Display(direction, *record, body, title, cut);
    if (auto* json = std::any_cast<DisplayJsonMsg>(&m)) json->Content = Shown(std::move(json->Content), cut);
    if (auto* text = std::any_cast<DisplayTextMsg>(&m)) text->Content = Shown(std::move(text->Content), cut);
    return m;
  };
}

}  // namespace qx::ui::screens

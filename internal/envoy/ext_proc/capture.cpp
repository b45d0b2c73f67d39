/*
 * Turns the messages of one proxied request into a traffic record, and holds the small helpers
 * that the stream processors share for headers, answers and addresses. CaptureRequest, the two
 * body methods and CaptureResponse fill cap_ as messages arrive. Record then moves the large texts
 * out of cap_, so it belongs at the end of the stream. TrafficPost splits that record into a
 * telemetry part and a full part and hands them to two queues that may be full. Header values pass
 * through IsMasked before they are turned into text for storage or logs.
 */
#include <arpa/inet.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/system/process/process.h"
#include "internal/telemetry/telemetry.h"
#include "platform/base/log.h"

namespace qx::envoy::ext_proc {

namespace {
// Headers whose values never reach the traffic database.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "set-cookie", "api-key", "proxy-session"};
// Made of characters that PlainJSON accepts, so a masked value does not by itself force the slower
// printer path.
constexpr std::string_view kRedacted = "[redacted]";

// Folds only `key`, so `lower` must already be lower case: "Cookie" matches "cookie". Folding is
// limited to ASCII letters and does not depend on the locale.
bool EqualsLower(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// The entries of `masked` add to the built-in names and cannot lift one of them. They are compared
// as they stand, so they must be given in lower case.
bool IsMasked(std::string_view key, std::span<const std::string> masked) {
  for (auto name : kCredentialHeaders) {
    if (EqualsLower(key, name)) return true;
  }
  for (const auto& name : masked) {
    if (EqualsLower(key, name)) return true;
  }
  return false;
}

// Printable ASCII that the protobuf JSON printer writes unchanged.
bool PlainJSON(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7e). The printer escapes the angle brackets too, which is why they are refused
    // along with the quote and the backslash.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  return true;
}

// HeaderJSON through the protobuf JSON printer, for any header map.
std::string PrintedHeaderJSON(const HeaderMap& headers, std::span<const std::string> masked) {
  // Masking edits the map, so it works on a copy and the caller's message keeps its real values.
  HeaderMap copy = headers;
  for (auto& h : *copy.mutable_headers()) {
    if (!IsMasked(h.key(), masked)) continue;
    // A header can carry its value in either field. If raw_value stayed, the credential would
    // still be printed, as Base64.
    h.clear_raw_value();
    h.set_value(std::string(kRedacted));
  }
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(copy, &out, options);
  // A failure is only logged; the text gathered so far is still returned.
  if (!status.ok()) platform::log::Errorf("Header marshalling error: %s", std::string(status.message()));
  // The printer indents by one space per level; the stored form uses two.
  std::string indented;
  // `start` holds while the loop is in the leading spaces of a line, and each of those is written
  // twice: three spaces become six. Newlines inside values are escaped by the printer, so a real
  // one always begins a new line.
  bool start = true;
  for (char c : out) {
    if (start && c == ' ') indented += ' ';
    start = c == '\n' || (start && c == ' ');
    indented += c;
  }
  while (!indented.empty() && indented.back() == '\n') indented.pop_back();
  return indented;
}

// HeaderJSON written directly, as the printer writes it, when every key and value is plain
// (raw values are Base64 and always are); none otherwise.
std::optional<std::string> PlainHeaderJSON(const HeaderMap& headers, std::span<const std::string> masked) {
  // The printer leaves out an empty repeated field, so there is no "headers" member to write here.
  if (headers.headers().empty()) return "{}";
  std::string out = "{\n  \"headers\": [";
  std::string b64;
  bool first_header = true;
  for (const auto& h : headers.headers()) {
    const bool hidden = IsMasked(h.key(), masked);
    const std::string_view value = hidden ? kRedacted : std::string_view(h.value());
    // Drops the text built so far; HeaderJSON then starts again with the printer.
    if (!PlainJSON(h.key()) || !PlainJSON(value)) return std::nullopt;
    out += first_header ? "\n    {" : ",\n    {";
    first_header = false;
    bool first_field = true;
    // Skips empty text, because the printer omits fields that hold their default. `first_field`
    // decides whether a comma comes before the name, so it changes only when something is written.
    auto field = [&](std::string_view name, std::string_view text) {
      if (text.empty()) return;
      out += first_field ? "\n      \"" : ",\n      \"";
      first_field = false;
      out += name;
      out += "\": \"";
      out += text;
      out += '"';
    };
    field("key", h.key());
    field("value", value);
    if (!hidden && !h.raw_value().empty()) {
      const auto& raw = h.raw_value();
      // Base64 needs four characters for every three bytes or part of them, and EVP_EncodeBlock
      // adds a closing NUL. Seven bytes give 4 * 3 + 1 = 13; the call returns 12, and the second
      // resize cuts the NUL off.
      b64.resize(4 * ((raw.size() + 2) / 3) + 1);
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                    reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
      b64.resize(static_cast<size_t>(n));
      field("raw_value", b64);
    }
    // A header without any written field closes on the same line, as "{}".
    out += first_field ? "}" : "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}
}  // namespace

const std::string& VersionIdentifier() {
  static const std::string* id = new std::string(system::process::Identifier());  // used until the process exits
  return *id;
}

// The first header with exactly this name wins; case is not folded, so pass the lower-case form.
// raw_value is preferred and value is used when it is empty. An absent header and an empty one
// both give "".
std::string getHeaderValue(const HeaderMap* headers, std::string_view name) {
  if (headers == nullptr) return "";
  for (const auto& h : headers->headers()) {
    if (h.key() == name) return h.raw_value().empty() ? h.value() : h.raw_value();
  }
  return "";
}

// Looks in the attribute struct stored under the filter's name. A missing struct, a missing member
// and a member that is not a string all give "".
std::string attributeValue(const ProcessingRequest& req, std::string_view name) {
  auto it = req.attributes().find("envoy.filters.http.ext_proc");
  if (it == req.attributes().end()) return "";
  auto member = it->second.fields().find(std::string(name));
  if (member == it->second.fields().end() || !member->second.has_string_value()) return "";
  return member->second.string_value();
}

// Tries the direct writer first and falls back to the printer. Both must produce the same layout,
// or stored records would differ with the characters in their headers.
std::string HeaderJSON(const HeaderMap* headers, std::span<const std::string> masked) {
  if (headers == nullptr) return "null";
  if (auto plain = PlainHeaderJSON(*headers, masked)) return std::move(*plain);
  return PrintedHeaderJSON(*headers, masked);
}

// The whole text must be a number that fits: "201" gives 201, while "", "7ms", "+7" and an
// overflowing value give 0. A result of 0 therefore does not tell a real zero from unusable text.
int64_t Decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string MessageText(const ProcessingRequest& req) {
  // Masking changes the message, and the one passed in may still be needed, so the copy is edited.
  ProcessingRequest copy = req;
  HeaderMap* headers = nullptr;  // the message's one header map (a oneof member), if any
  switch (copy.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      headers = copy.mutable_request_headers()->mutable_headers();
      break;
    case ProcessingRequest::kResponseHeaders:
      headers = copy.mutable_response_headers()->mutable_headers();
      break;
    case ProcessingRequest::kRequestTrailers:
      headers = copy.mutable_request_trailers()->mutable_trailers();
      break;
    case ProcessingRequest::kResponseTrailers:
      headers = copy.mutable_response_trailers()->mutable_trailers();
      break;
    default:
      break;
  }
  if (headers != nullptr) {
    for (auto& h : *headers->mutable_headers()) {
      // No extra names are passed, so only the built-in credential headers are masked in this
      // text.
      if (!IsMasked(h.key(), {})) continue;
      h.clear_raw_value();
      h.set_value(std::string(kRedacted));
    }
  }
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(copy, &out);
  return out;
}

// Without `overwrite` the action stays at Envoy's default, which appends to a header that already
// exists. Pass true where the new value must replace what the peer sent.
void AddHeader(::envoy::service::ext_proc::v3::HeaderMutation* mutation, std::string_view key, std::string_view value,
               bool overwrite) {
  auto* opt = mutation->add_set_headers();
  opt->mutable_header()->set_key(std::string(key));
  opt->mutable_header()->set_raw_value(std::string(value));
  if (overwrite) opt->set_append_action(::envoy::config::core::v3::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
}

// Makes Envoy answer the request itself with this status and body. The enum's numbers are the HTTP
// codes, so 401 can be cast directly.
ProcessingResponse ImmediateResponse(int status, std::string_view body) {
  ProcessingResponse out;
  auto* imm = out.mutable_immediate_response();
  imm->mutable_status()->set_code(static_cast<::envoy::type::v3::StatusCode>(status));
  imm->set_body(std::string(body));
  return out;
}

// `total` counts every chunk, even after the text is dropped, and never shrinks, so a dropped body
// stays dropped. With 131071 bytes the text is kept; one more byte reaches MaxBodySize and empties
// it.
void CaptureBody(std::string* body, int64_t* total, const std::string& chunk) {
  *total += static_cast<int64_t>(chunk.size());
  if (*total >= MaxBodySize) {
    body->clear();
    // clear() alone keeps the capacity, which a long stream would go on holding.
    body->shrink_to_fit();
  } else {
    body->append(chunk);
  }
}

platform::Result<ProcessingResponse> CapturingProcessor::ProcessRequestBody(const ProcessingRequest& req) {
  const auto& chunk = req.request_body().body();
  platform::log::Debugf("Handler id=%05d ext_proc %s request body (%d bytes)", gid, mode_, chunk.size());
  CaptureBody(&cap_.requestBody, &cap_.requestSize, chunk);
  ProcessingResponse out;
  // Selects the oneof member, so the answer is of the kind that matches the message even though it
  // changes nothing.
  out.mutable_request_body();
  return out;
}

platform::Result<ProcessingResponse> CapturingProcessor::ProcessResponseBody(const ProcessingRequest& req) {
  const auto& chunk = req.response_body().body();
  platform::log::Debugf("Handler id=%05d ext_proc %s response body (%d bytes)", gid, mode_, chunk.size());
  CaptureBody(&cap_.responseBody, &cap_.responseSize, chunk);
  ProcessingResponse out;
  out.mutable_response_body();
  return out;
}

ProcessingResponse CapturingProcessor::ProcessRequestTrailers(const ProcessingRequest&) {
  platform::log::Debugf("Handler id=%05d ext_proc %s request trailers", gid, mode_);
  ProcessingResponse out;
  out.mutable_request_trailers();
  return out;
}

ProcessingResponse CapturingProcessor::ProcessResponseTrailers(const ProcessingRequest&) {
  platform::log::Debugf("Handler id=%05d ext_proc %s response trailers", gid, mode_);
  ProcessingResponse out;
  out.mutable_response_trailers();
  return out;
}

void CapturingProcessor::CaptureRequest(const ProcessingRequest& req) {
  cap_.sourceAddress = attributeValue(req, "source.address");
  cap_.tRequestHeaders = platform::Time::Now();
  cap_.requestHeaders = HeaderJSON(&req.request_headers().headers());
}

// Accepts null headers: the JSON becomes "null" and the numbers 0. Returns the status as text, as
// it was received, while cap_ keeps the parsed number.
std::string CapturingProcessor::CaptureResponse(const HeaderMap* headers) {
  cap_.responseHeaders = HeaderJSON(headers);
  cap_.contentType = getHeaderValue(headers, "content-type");
  std::string status = getHeaderValue(headers, ":status");
  cap_.status = Decimal(status);
  cap_.upstreamServiceTime = Decimal(getHeaderValue(headers, "x-envoy-upstream-service-time"));
  return status;
}

// Moves the header texts and bodies out of cap_, so a second call would not find them again. Api
// and Operation are not set here.
storage::traffic::Traffic CapturingProcessor::Record(int64_t kind) {
  storage::traffic::Traffic t;
  t.Kind = kind;
  t.Time = cap_.tRequestHeaders;
  t.Method = cap_.method;
  t.Path = cap_.path;
  t.Status = cap_.status;
  // The running total, not the length of the stored body: a dropped body still reports its full
  // size.
  t.Size = cap_.responseSize;
  t.Duration = cap_.upstreamServiceTime;
  t.ContentType = cap_.contentType;
  t.SourceAddress = cap_.sourceAddress;
  t.RequestHeaders = std::move(cap_.requestHeaders);
  t.RequestBody = std::move(cap_.requestBody);
  t.ResponseHeaders = std::move(cap_.responseHeaders);
  t.ResponseBody = std::move(cap_.responseBody);
  return t;
}

TrafficPost::TrafficPost(storage::traffic::Traffic record, const std::optional<std::string>& telemetry_api) {
  storage::traffic::Traffic copy;
  copy.Kind = record.Kind;
  copy.Time = record.Time;
  // The override changes the name in the telemetry copy only; the full record keeps its own Api.
  copy.Api = telemetry_api ? *telemetry_api : record.Api;
  copy.Operation = record.Operation;
  copy.Method = record.Method;
  copy.Path = record.Path;
  copy.Status = record.Status;
  copy.Size = record.Size;
  copy.Duration = record.Duration;
  copy.ContentType = record.ContentType;
  copy.SourceAddress = record.SourceAddress;
  telemetry_ = std::move(copy);
  // Must come last, since the copy above reads its fields from `record`.
  record_ = std::move(record);
}

// Returns false when a queue has no room and `may_block` is false. Each part is reset once
// accepted, so a repeated call sends only what is left: if telemetry took its part and the traffic
// queue was full, the next call posts just the full record. With `may_block` the result is always
// true.
bool TrafficPost::Post(bool may_block) {
  if (telemetry_) {
    if (may_block) {
      telemetry::SaveTraffic(std::move(*telemetry_));
    } else if (!telemetry::TrySaveTraffic(*telemetry_)) {
      return false;
    }
    telemetry_.reset();
  }
  if (record_) {
    if (may_block) {
      storage::traffic::SaveTraffic(std::move(*record_));
    } else if (!storage::traffic::TrySaveTraffic(*record_)) {
      return false;
    }
    record_.reset();
  }
  return true;
}

std::optional<std::string> SourceIP(std::string_view source) {
  std::string text(source);
  if (text.starts_with('[')) {
    // "[v6]:port"
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so three characters are taken from index 1.
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // "v4:port"
    text.resize(text.find(':'));
  }
  unsigned char bytes[16];
  char canonical[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, canonical, sizeof canonical)) {
      return std::string(canonical);
    }
  }
  return std::nullopt;
}

}  // namespace qx::envoy::ext_proc

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>

#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/processors.h"
#include "platform/base/log.h"

namespace qx::envoy::ext_proc {

namespace {
// Headers whose values never reach the traffic database.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "set-cookie", "api-key",
                                                   "proxy-session"};
constexpr std::string_view kRedacted = "[redacted]";

bool isMasked(const std::string& key, const std::set<std::string>& masked) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto name : kCredentialHeaders) {
    if (lower == name) return true;
  }
  return masked.contains(lower);
}
}  // namespace

std::string getHeaderValue(const HeaderMap* headers, std::string_view name) {
  if (headers == nullptr) return "";
  for (const auto& h : headers->headers()) {
    if (h.key() == name) return h.raw_value().empty() ? h.value() : h.raw_value();
  }
  return "";
}

std::string attributeValue(const ProcessingRequest& req, std::string_view name) {
  auto it = req.attributes().find("envoy.filters.http.ext_proc");
  if (it == req.attributes().end()) return "";
  auto member = it->second.fields().find(std::string(name));
  if (member == it->second.fields().end() || !member->second.has_string_value()) return "";
  return member->second.string_value();
}

std::string headerJSON(const HeaderMap* headers, const std::set<std::string>& masked) {
  if (headers == nullptr) return "null";
  HeaderMap copy = *headers;
  for (auto& h : *copy.mutable_headers()) {
    if (!isMasked(h.key(), masked)) continue;
    h.clear_raw_value();
    h.set_value(std::string(kRedacted));
  }
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(copy, &out, options);
  if (!status.ok()) platform::log::Errorf("Header marshalling error: %s", std::string(status.message()));
  // The printer indents by one space per level; the stored form uses two.
  std::string indented;
  bool start = true;
  for (char c : out) {
    if (start && c == ' ') indented += ' ';
    start = c == '\n' || (start && c == ' ');
    indented += c;
  }
  while (!indented.empty() && indented.back() == '\n') indented.pop_back();
  return indented;
}

int64_t decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string messageText(const ProcessingRequest& req) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(req, &out);
  return out;
}

void addHeader(::envoy::service::ext_proc::v3::HeaderMutation* mutation, std::string_view key,
               std::string_view value, bool overwrite) {
  auto* opt = mutation->add_set_headers();
  opt->mutable_header()->set_key(std::string(key));
  opt->mutable_header()->set_raw_value(std::string(value));
  if (overwrite) opt->set_append_action(::envoy::config::core::v3::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
}

void captureBody(std::string* body, int64_t* total, const std::string& chunk) {
  *total += static_cast<int64_t>(chunk.size());
  if (*total >= MaxBodySize) {
    body->clear();
    body->shrink_to_fit();
  } else {
    body->append(chunk);
  }
}

}  // namespace qx::envoy::ext_proc

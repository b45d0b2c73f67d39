/*
 * Approves each authorization check without consulting the request. The request matters only for
 * the debug log: it is copied, masked, converted to indented JSON and written out, in that order,
 * so that the text is made from the masked copy.
 */
#include "internal/envoy/ext_authz/ext_authz.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "envoy/service/auth/v3/external_auth.pb.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/http/router.h"

namespace qx::envoy::ext_authz {
namespace {

using ::envoy::service::auth::v3::CheckRequest;
using ::envoy::service::auth::v3::CheckResponse;

constexpr const char* kCheckPath = "/envoy.service.auth.v3.Authorization/Check";

// Credential headers whose values never reach the log.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "set-cookie", "api-key", "proxy-session"};

// Ignores case by lowering the incoming name alone, so entries of the list must be written in
// lower case. "Cookie" matches "cookie", while "cookies" already fails on length. The cast is
// needed because tolower is undefined for negative char values.
bool IsCredential(std::string_view name) {
  for (std::string_view c : kCredentialHeaders) {
    if (name.size() == c.size() && std::equal(name.begin(), name.end(), c.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// The request with the values of credential headers replaced by "[redacted]".
CheckRequest Redacted(const CheckRequest& req) {
  CheckRequest out = req;
  auto* http = out.mutable_attributes()->mutable_request()->mutable_http();
  for (auto& [name, value] : *http->mutable_headers()) {
    if (IsCredential(name)) value = "[redacted]";
  }
  for (auto& h : *http->mutable_header_map()->mutable_headers()) {
    if (!IsCredential(h.key())) continue;
    h.set_value("[redacted]");
    // The raw form is a separate field that could still carry the value after the text form is
    // masked.
    h.clear_raw_value();
  }
  if (!req.has_attributes()) out.clear_attributes();  // an empty request stays empty
  return out;
}

// The request in the protobuf JSON mapping, indented by two spaces; nothing on failure.
std::optional<std::string> IndentedJson(const CheckRequest& req) {
  std::string compact;
  if (!google::protobuf::util::MessageToJsonString(req, &compact).ok()) return std::nullopt;
  // The ordered variant keeps the fields in protobuf's order; the plain json type would sort them
  // by key.
  auto parsed = nlohmann::ordered_json::parse(compact, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed.dump(2);
}

platform::Result<pendrel::Response<CheckResponse>> check(const platform::Context&,
                                                         const pendrel::Request<CheckRequest>& req) {
  // The level is tested first to spare the copy and the conversion when nothing would be written.
  // A failed conversion skips the log line and leaves the answer as it is.
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    if (auto json = IndentedJson(Redacted(req.Msg))) platform::log::Debugf("ext_authz: check called with %s", *json);
  }
  CheckResponse resp;
  resp.mutable_status()->set_code(0);
  resp.mutable_status()->set_message("OK");
  // Touching the field is enough to select the OK branch of the answer.
  resp.mutable_ok_response();  // no headers: the request goes on unchanged
  return pendrel::NewResponse(std::move(resp));
}

}  // namespace

void Install(platform::http::Router& router) {
  router.Handle(kCheckPath, pendrel::HandleUnary<CheckRequest, CheckResponse>(check));
}

}  // namespace qx::envoy::ext_authz

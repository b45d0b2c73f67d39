/*
 * Answers Envoy rate-limit calls from the request alone, with no count kept between calls. Install
 * binds the path to a unary handler, which scans the descriptors and picks the verdict. Both
 * verdicts travel in a successful response, so a refusal is a code in the message and not an RPC
 * error.
 */
#include "internal/envoy/ratelimit/ratelimit.h"

#include "envoy/service/ratelimit/v3/rls.pb.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/http/router.h"

namespace qx::envoy::ratelimit {
namespace {

using ::envoy::service::ratelimit::v3::RateLimitRequest;
using ::envoy::service::ratelimit::v3::RateLimitResponse;

constexpr const char* kShouldRateLimitPath = "/envoy.service.ratelimit.v3.RateLimitService/ShouldRateLimit";

// True when some descriptor entry, in order, is exactly "username" = "banned".
bool Banned(const RateLimitRequest& req) {
  for (const auto& descriptor : req.descriptors()) {
    for (const auto& entry : descriptor.entries()) {
      // Key and value must match within the same entry. The first match ends both loops, and a
      // request without descriptors falls through to false.
      if (entry.key() == "username" && entry.value() == "banned") return true;
    }
  }
  return false;
}

platform::Result<pendrel::Response<RateLimitResponse>> shouldRateLimit(const platform::Context&,
                                                                       const pendrel::Request<RateLimitRequest>& req) {
  // The whole request is rendered as text only when info lines are enabled.
  if (platform::log::Enabled(platform::log::Level::kInfo)) {
    platform::log::Infof("%s %+v", kShouldRateLimitPath, req.Msg.ShortDebugString());
  }
  RateLimitResponse resp;
  if (Banned(req.Msg)) {
    platform::log::Infof("match");
    resp.set_overall_code(RateLimitResponse::OVER_LIMIT);
    resp.set_raw_body("not today");
  } else {
    resp.set_overall_code(RateLimitResponse::OK);
  }
  return pendrel::NewResponse(std::move(resp));
}

}  // namespace

void Install(platform::http::Router& router) {
  router.Handle(kShouldRateLimitPath, pendrel::HandleUnary<RateLimitRequest, RateLimitResponse>(shouldRateLimit));
}

}  // namespace qx::envoy::ratelimit

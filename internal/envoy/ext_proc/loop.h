#pragma once
// Private to this directory: the stream loop shared by every mode.
#include <string_view>

#include "internal/envoy/ext_proc/processors.h"
#include "platform/base/log.h"

namespace qx::envoy::ext_proc {

// Ends a loop whose receive failed: success at the end of the stream, else the error.
platform::Status handleError(const platform::Error& err, std::string_view mode, int64_t gid);

// Answers the first message with ProcessRequestHeaders, then every further message, until
// the stream ends. `P` has the step methods of a processor and a `gid`.
template <class P>
platform::Status runLoop(std::string_view mode, P& p, const ProcessingRequest& first, Stream& stream) {
  auto send = [&](const platform::Result<ProcessingResponse>& answer) -> platform::Status {
    if (!answer) return std::unexpected(answer.error());
    return stream.Send(*answer);
  };
  if (auto s = send(p.ProcessRequestHeaders(first)); !s) return s;
  for (;;) {
    auto msg = stream.Receive();
    if (!msg) return handleError(msg.error(), mode, p.gid);
    platform::Result<ProcessingResponse> answer;
    switch (msg->request_case()) {
      case ProcessingRequest::kRequestBody: answer = p.ProcessRequestBody(*msg); break;
      case ProcessingRequest::kResponseHeaders: answer = p.ProcessResponseHeaders(*msg); break;
      case ProcessingRequest::kResponseBody: answer = p.ProcessResponseBody(*msg); break;
      case ProcessingRequest::kRequestTrailers: answer = p.ProcessRequestTrailers(*msg); break;
      case ProcessingRequest::kResponseTrailers: answer = p.ProcessResponseTrailers(*msg); break;
      default:
        platform::log::Errorf("%05d %s unrecognized %s", p.gid, std::string(mode), messageText(*msg));
        return {};
    }
    if (auto s = send(answer); !s) return s;
  }
}

}  // namespace qx::envoy::ext_proc

#pragma once
// Private to this directory: a processor's steps as the state of one stream, shared by
// every mode. Each message is answered by the step for its kind as it arrives.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/envoy/ext_proc/processors.h"
#include "platform/base/log.h"

namespace qx::envoy::ext_proc {

// Ends a stream whose receiving side ended: success at the end of the stream, else the error.
platform::Status handleError(const platform::Error& err, std::string_view mode, int64_t gid);

// `P` has the step methods of a processor and a `gid`, and SaveTraffic when it records the
// exchange (run once the stream has ended). The first message goes to
// ProcessRequestHeaders. With `blocking`, the header steps and the end run on the
// blocking pool (lookups, secret resolution, token renewal, the key service, a full
// traffic queue); body and trailer steps only capture and run where the message was read.
template <class P>
class ProcessorSteps : public StreamSteps {
 public:
  template <class... Args>
  ProcessorSteps(std::string_view mode, bool blocking, Args&&... args)
      : mode_(mode), blocking_(blocking), p_(std::forward<Args>(args)...) {}

  bool MayBlock(const ProcessingRequest& msg) override {
    return blocking_ && (!started_ || msg.has_request_headers() || msg.has_response_headers());
  }
  bool EndMayBlock() override { return blocking_; }

  std::optional<platform::Status> OnMessage(ProcessingRequest& msg, Stream& stream) override {
    platform::Result<ProcessingResponse> answer;
    if (!started_) {
      started_ = true;
      answer = p_.ProcessRequestHeaders(msg);
    } else {
      switch (msg.request_case()) {
        case ProcessingRequest::kRequestBody: answer = p_.ProcessRequestBody(msg); break;
        case ProcessingRequest::kResponseHeaders: answer = p_.ProcessResponseHeaders(msg); break;
        case ProcessingRequest::kResponseBody: answer = p_.ProcessResponseBody(msg); break;
        case ProcessingRequest::kRequestTrailers: answer = p_.ProcessRequestTrailers(msg); break;
        case ProcessingRequest::kResponseTrailers: answer = p_.ProcessResponseTrailers(msg); break;
        default:
          platform::log::Errorf("%05d %s unrecognized %s", p_.gid, mode_, messageText(msg));
          return platform::Status{};
      }
    }
    if (!answer) return platform::Status(std::unexpected(answer.error()));
    if (auto s = stream.Send(*answer); !s) return s;
    return std::nullopt;
  }

  platform::Status OnEnd(const platform::Error& err) override { return handleError(err, mode_, p_.gid); }

  void Close() override {
    if constexpr (requires { p_.SaveTraffic(); }) p_.SaveTraffic();
  }

 private:
  std::string mode_;
  bool blocking_;
  bool started_ = false;
  P p_;
};

}  // namespace qx::envoy::ext_proc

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

// `P` has the step methods of a processor and a `gid`. The first message goes to
// ProcessRequestHeaders. A processor whose header steps may block (they take `may_block`,
// see Step) also has SaveTraffic(may_block), run once the stream has ended. Every step
// first runs where the message was read; a header step or end that cannot finish there
// without blocking (a lookup or secret not cached, a key service, a session, a token
// renewal, a full traffic queue) is run again on the blocking pool. Body and trailer
// steps only capture.
template <class P>
class ProcessorSteps : public StreamSteps {
  static constexpr bool kMayBlock = requires(P & p, const ProcessingRequest& m) { p.ProcessRequestHeaders(m, true); };

 public:
  template <class... Args>
  explicit ProcessorSteps(std::string_view mode, Args&&... args) : mode_(mode), p_(std::forward<Args>(args)...) {}

  // Runs a header step without blocking; the answer waits in ready_ for OnMessage, which
  // comes next on this thread. None: OnMessage runs the step on the pool.
  bool MayBlock(const ProcessingRequest& msg) override {
    if constexpr (kMayBlock) {
      if (!started_) {
        ready_ = p_.ProcessRequestHeaders(msg, false);
      } else if (msg.has_response_headers()) {
        ready_ = p_.ProcessResponseHeaders(msg, false);
      } else {
        return false;
      }
      return !ready_;
    }
    return false;
  }
  // Posts the record without blocking; what is left goes from Close on the pool.
  bool EndMayBlock() override {
    if constexpr (kMayBlock) {
      posted_ = p_.SaveTraffic(false);
      return !posted_;
    }
    return false;
  }

  std::optional<platform::Status> OnMessage(ProcessingRequest& msg, Stream& stream) override {
    platform::Result<ProcessingResponse> answer;
    if (!started_) {
      started_ = true;
      if constexpr (kMayBlock) {
        answer = Take([&] { return p_.ProcessRequestHeaders(msg, true); });
      } else {
        answer = p_.ProcessRequestHeaders(msg);
      }
    } else {
      switch (msg.request_case()) {
        case ProcessingRequest::kRequestBody:
          answer = p_.ProcessRequestBody(msg);
          break;
        case ProcessingRequest::kResponseHeaders:
          if constexpr (kMayBlock) {
            answer = Take([&] { return p_.ProcessResponseHeaders(msg, true); });
          } else {
            answer = p_.ProcessResponseHeaders(msg);
          }
          break;
        case ProcessingRequest::kResponseBody:
          answer = p_.ProcessResponseBody(msg);
          break;
        case ProcessingRequest::kRequestTrailers:
          answer = p_.ProcessRequestTrailers(msg);
          break;
        case ProcessingRequest::kResponseTrailers:
          answer = p_.ProcessResponseTrailers(msg);
          break;
        default:
          platform::log::Errorf("%05d %s unrecognized %s", p_.gid, mode_, MessageText(msg));
          return platform::Status{};
      }
    }
    if (!answer) return platform::Status(std::unexpected(answer.error()));
    if (auto s = stream.Send(*answer); !s) return s;
    return std::nullopt;
  }

  platform::Status OnEnd(const platform::Error& err) override { return handleError(err, mode_, p_.gid); }

  void Close() override {
    if constexpr (kMayBlock) {
      if (!posted_) p_.SaveTraffic(true);
    }
  }

 private:
  // The answer MayBlock made, else `run`'s (a step allowed to block always answers).
  template <class Run>
  platform::Result<ProcessingResponse> Take(Run run) {
    Step step = std::move(ready_);
    ready_.reset();
    if (!step) step = run();
    return std::move(*step);
  }

  std::string mode_;
  bool started_ = false;
  bool posted_ = false;  // the record went without blocking
  Step ready_;
  P p_;
};

}  // namespace qx::envoy::ext_proc

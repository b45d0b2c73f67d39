// One external-processing stream as a processor sees it, against both databases in a temp
// dir holding a calling API (secret header, secret and session queries, operations), a
// serving API (API-key users and basic auth) and an ingress host with a session. Input: a
// mode byte (calling, serving, ingress), then ProcessingRequest messages, each a 2-byte
// big-endian length and its protobuf bytes. The steps run as the stream loop runs them;
// every answer must survive a protobuf round trip (Envoy parses what is sent), and the
// capture must stay within the body bound and hold no stored secret.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/config/names/names.h"
#include "internal/config/session.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/storage/core/core.h"
#include "internal/storage/storage.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/log.h"

namespace ext_proc = qx::envoy::ext_proc;
namespace config = qx::config;
namespace core = qx::storage::core;
using ext_proc::ProcessingRequest;
using ext_proc::ProcessingResponse;

namespace {

std::filesystem::path g_dir;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// "alice" with key "k1", "carol" with password "pw", as {SHA} lines.
constexpr const char* kKeyUsers = "alice:{SHA}oqsZWcHDv6KVsPyQGZN4Jy23a0U=\n";
constexpr const char* kBasicUsers = "carol:{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=\n";

void Store() {
  auto tx = core::ReadWriteConnection(platform::Context::Background(), "fuzz");
  if (!tx) abort();
  core::ReadWriteScope scope(*tx);
  bool ok = core::SaveSecret(*tx, config::Secret{"tok", {}, "T0KEN"}).has_value() &&
            core::SaveSecret(*tx, config::Secret{"qa", {}, "A&B"}).has_value();
  config::CallingApi calling;
  calling.Id = "calling";
  calling.Target = "127.0.0.1:9";
  calling.ApplyHeader = {config::ApplyHeader{.Id = "Authorization", .Secret = "tok"},
                         config::ApplyHeader{.Id = "X-Fixed", .Value = "v"}};
  calling.ApplyQuery = {config::ApplyQuery{"a", {}, "qa"}, config::ApplyQuery{"b", "lit", {}},
                        config::ApplyQuery{"st", {}, "session:github"}, config::ApplyQuery{"m", {}, "nosuch"}};
  calling.Operations = {config::ApiOperation{"byid", {}, "GET", "/v1/items/{id}", {}, {}},
                        config::ApiOperation{"create", {}, "POST", "/v1/items", {}, {}}};
  ok = ok && core::SaveCallingApi(*tx, calling).has_value();
  config::ServingApi serving;
  serving.Id = "serving";
  serving.Backend = "internal:echo";
  serving.RequireAPIKey = config::APIKeyAuth{.Users = kKeyUsers, .Exclude = std::vector<std::string>{"/public"}};
  serving.RequireBasic = config::BasicAuth{kBasicUsers};
  serving.Operations = calling.Operations;
  ok = ok && core::SaveServingApi(*tx, serving).has_value();
  config::IngressHost host;
  host.Id = "example.com";
  host.Backend = "internal:echo";
  ok = ok && core::SaveIngressHost(*tx, host).has_value();
  config::OAuthSession session;
  session.Id = "s1";
  session.OAuthCredentials = {config::OAuthCredential{.Provider = "github", .AccessToken = "SESS10N"}};
  session.ATProtoCredential = config::ATProtoCredential{.Handle = "alice.test", .Did = "did:plc:alice"};
  session.Expires = platform::Time::Now() + std::chrono::hours(24 * 365);
  ok = ok && core::SaveOAuthSession(*tx, session).has_value();
  if (!ok) abort();
}

// An answer as Envoy receives it: serialised and parsed back, it must be the same message.
void CheckAnswer(const ProcessingResponse& answer) {
  std::string bytes;
  if (!answer.SerializeToString(&bytes)) abort();
  ProcessingResponse back;
  if (!back.ParseFromString(bytes) || !google::protobuf::util::MessageDifferencer::Equals(answer, back)) abort();
}

void Check(const platform::Result<ProcessingResponse>& answer) {
  if (answer) CheckAnswer(*answer);
}

// What a processor keeps for the record: bodies within the bound, and no stored secret
// value that the stream did not itself carry.
void CheckCapture(const ext_proc::Capture& cap, std::string_view input) {
  if (cap.requestBody.size() > ext_proc::MaxBodySize || cap.responseBody.size() > ext_proc::MaxBodySize) abort();
  for (std::string_view secret : {"T0KEN", "A&B", "SESS10N"}) {
    if (input.find(secret) != std::string_view::npos) continue;
    for (const std::string* field : {&cap.path, &cap.requestHeaders, &cap.requestBody, &cap.responseHeaders,
                                     &cap.responseBody, &cap.contentType, &cap.sourceAddress}) {
      if (field->find(secret) != std::string::npos) abort();
    }
  }
}

// A header step as the stream loop runs it: first without blocking, and when that gives
// no answer, again allowed to block.
template <class Step>
platform::Result<ProcessingResponse> Twice(Step step) {
  auto answer = step(false);
  if (!answer) answer = step(true);
  if (!answer) abort();  // a step allowed to block always answers
  return std::move(*answer);
}

// The stream loop: the first message to ProcessRequestHeaders, then one step per message
// until a step fails or a message fits no step; the record is posted at the end.
template <class P>
void Run(P& p, const std::vector<ProcessingRequest>& msgs, std::string_view input) {
  struct Saver {
    P& p;
    std::string_view input;
    ~Saver() {
      CheckCapture(p.cap_, input);
      if (!p.SaveTraffic(false)) p.SaveTraffic(true);
    }
  } saver{p, input};
  auto first = Twice([&](bool may_block) { return p.ProcessRequestHeaders(msgs[0], may_block); });
  Check(first);
  if (!first) return;
  for (size_t i = 1; i < msgs.size(); i++) {
    const auto& m = msgs[i];
    platform::Result<ProcessingResponse> answer;
    switch (m.request_case()) {
      case ProcessingRequest::kRequestBody:
        answer = p.ProcessRequestBody(m);
        break;
      case ProcessingRequest::kResponseHeaders:
        answer = Twice([&](bool may_block) { return p.ProcessResponseHeaders(m, may_block); });
        break;
      case ProcessingRequest::kResponseBody:
        answer = p.ProcessResponseBody(m);
        break;
      case ProcessingRequest::kRequestTrailers:
        answer = p.ProcessRequestTrailers(m);
        break;
      case ProcessingRequest::kResponseTrailers:
        answer = p.ProcessResponseTrailers(m);
        break;
      default:
        return;
    }
    Check(answer);
    if (!answer) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)platform::log::SetLevelByName("fatal");
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field is logged
  auto dir = std::filesystem::temp_directory_path() / ("qx-ext-proc-fuzz-" + std::to_string(getpid()));
  g_dir = dir;
  std::atexit(RemoveDir);
  std::filesystem::create_directories(dir);
  if (!qx::base::Setup(0, dir.string(), dir.string()) || !core::Setup(nullptr) ||
      !qx::storage::traffic::SetupFile((dir / "traffic.db").string(), nullptr)) {
    abort();
  }
  config::names::Setup({.store = &qx::storage::NamesConfigStore(), .cache = &qx::storage::NamesResolutionCache()});
  Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::vector<ProcessingRequest> msgs;
  for (size_t at = 1; at + 2 <= size && msgs.size() < 16;) {
    size_t len = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    at += 2;
    ProcessingRequest m;
    if (!m.ParseFromArray(data + at, static_cast<int>(len))) break;  // the stream ends with an error here
    msgs.push_back(std::move(m));
    at += len;
  }
  // Only a stream that opens with request headers reaches a processor.
  if (msgs.empty() || !msgs[0].has_request_headers()) return 0;
  const auto ctx = platform::Context::Background();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (mode == 0) {
    ext_proc::CallingProcessor p(1, ctx);
    Run(p, msgs, input);
  } else if (mode == 1) {
    ext_proc::ServingProcessor p(1, ctx);
    Run(p, msgs, input);
  } else {
    ext_proc::IngressProcessor p(1, ctx);
    Run(p, msgs, input);
  }
  return 0;
}

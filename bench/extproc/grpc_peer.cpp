// A reference external processor on C++ gRPC (callback API) that does no work: every
// message is answered at once with the empty response of its kind. extproc_bench starts
// it beside the real controller to measure the same cases against a standard server.
// Usage: extproc_grpc_peer <unix socket path>; prints "ready" once it listens and runs
// until its standard input closes.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"

namespace {

using envoy::service::ext_proc::v3::ExternalProcessor;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

// The empty answer that matches a request's kind.
void Answer(const ProcessingRequest& req, ProcessingResponse& resp) {
  resp.Clear();
  switch (req.request_case()) {
    case ProcessingRequest::kRequestHeaders:
      resp.mutable_request_headers();
      break;
    case ProcessingRequest::kResponseHeaders:
      resp.mutable_response_headers();
      break;
    case ProcessingRequest::kRequestBody:
      resp.mutable_request_body();
      break;
    case ProcessingRequest::kResponseBody:
      resp.mutable_response_body();
      break;
    case ProcessingRequest::kRequestTrailers:
      resp.mutable_request_trailers();
      break;
    case ProcessingRequest::kResponseTrailers:
      resp.mutable_response_trailers();
      break;
    case ProcessingRequest::REQUEST_NOT_SET:
      break;
  }
}

class Stream : public grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse> {
 public:
  Stream() { StartRead(&req_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    Answer(req_, resp_);
    StartWrite(&resp_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    StartRead(&req_);
  }
  void OnDone() override { delete this; }

 private:
  ProcessingRequest req_;
  ProcessingResponse resp_;
};

class Service : public ExternalProcessor::CallbackService {
  grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse>* Process(grpc::CallbackServerContext*) override {
    return new Stream;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <unix socket path>\n", argv[0]);
    return 2;
  }
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "extproc_grpc_peer: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  server->Shutdown();
  return 0;
}

/*
 * Builds the external-processing filter's configuration as one protobuf message returned by value;
 * only the cluster name that carries the gRPC stream varies between calls.
 */
#include "internal/envoy/xds/constructors/ext_proc.h"

namespace qx::envoy::xds::constructors::ext_proc {

::envoy::extensions::filters::http::ext_proc::v3::ExternalProcessor Config(const std::string& cluster) {
  using Mode = ::envoy::extensions::filters::http::ext_proc::v3::ProcessingMode;
  ::envoy::extensions::filters::http::ext_proc::v3::ExternalProcessor p;
  auto* grpc = p.mutable_grpc_service();
  grpc->mutable_envoy_grpc()->set_cluster_name(cluster);
  grpc->mutable_timeout()->set_seconds(60);
  auto* mode = p.mutable_processing_mode();
  mode->set_request_header_mode(Mode::SEND);
  mode->set_response_header_mode(Mode::SEND);
  // Envoy's defaults are NONE for bodies and SKIP for trailers, so without these four settings the
  // processor would see headers only.
  mode->set_request_body_mode(Mode::STREAMED);
  mode->set_response_body_mode(Mode::STREAMED);
  mode->set_request_trailer_mode(Mode::SEND);
  mode->set_response_trailer_mode(Mode::SEND);
  // Lets the processors read the caller's address.
  p.add_request_attributes("source.address");
  // Applies to each message awaiting the processor's answer; unset, Envoy would wait only 200 ms.
  p.mutable_message_timeout()->set_seconds(60);
  // Lets the processors change routing headers such as proxy-upstream.
  p.mutable_mutation_rules()->mutable_allow_all_routing()->set_value(true);
  return p;
}

}  // namespace qx::envoy::xds::constructors::ext_proc

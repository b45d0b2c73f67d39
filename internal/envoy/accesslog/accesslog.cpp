/*
 * Drains a client stream of access-log messages into the program's own log and replies once the
 * peer has finished sending. Install ties the method path to the handler, which carries the log
 * name from message to message and hands both to LogEntries.
 */
#include "internal/envoy/accesslog/accesslog.h"

#include <string>

#include "envoy/service/accesslog/v3/als.pb.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/http/router.h"

namespace qx::envoy::accesslog {
namespace {

using ::envoy::service::accesslog::v3::StreamAccessLogsMessage;
using ::envoy::service::accesslog::v3::StreamAccessLogsResponse;

constexpr const char* kStreamAccessLogsPath = "/envoy.service.accesslog.v3.AccessLogService/StreamAccessLogs";

void LogEntries(const StreamAccessLogsMessage& msg, const std::string& log_name) {
  if (msg.has_http_logs()) {
    // Counts within one message, so the numbers start again at 0 with the next message of the
    // stream.
    int index = 0;
    for (const auto& entry : msg.http_logs().log_entry()) {
      platform::log::Debugf("LOG[%d] %s %s %s", index++, log_name,
                            ::envoy::config::core::v3::RequestMethod_Name(entry.request().request_method()),
                            entry.request().path());
    }
    return;
  }
  // TCP logs, or no entries at all.
  std::string entries = "<nil>";
  if (msg.has_tcp_logs()) entries = msg.tcp_logs().ShortDebugString();
  platform::log::Errorf("unexpected log %+v", entries);
}

platform::Result<pendrel::Response<StreamAccessLogsResponse>> streamAccessLogs(
    const platform::Context&, pendrel::ClientStream<StreamAccessLogsMessage>& stream) {
  // Kept outside the loop so that a message without an identifier inherits the name: identifiers
  // "a", none, "b" log as "a", "a", "b".
  std::string log_name;  // from the latest identifier; empty before the first one
  for (;;) {
    auto msg = stream.Receive();
    if (!msg) {
      // The normal end of the stream also arrives as an error; other errors end the call
      // unanswered and are passed on.
      if (pendrel::IsEof(msg.error())) return pendrel::NewResponse(StreamAccessLogsResponse{});
      return std::unexpected(msg.error());
    }
    if (msg->has_identifier()) log_name = msg->identifier().log_name();
    LogEntries(*msg, log_name);
  }
}

}  // namespace

void Install(platform::http::Router& router) {
  router.Handle(kStreamAccessLogsPath,
                pendrel::HandleClientStreaming<StreamAccessLogsMessage, StreamAccessLogsResponse>(streamAccessLogs));
}

}  // namespace qx::envoy::accesslog

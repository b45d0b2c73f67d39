#pragma once
// The stand-in's runtime form of clusters and listeners: what BuildCluster and
// BuildListener make from the published Envoy v3 messages. A resource that cannot be
// applied (an unknown filter, a bad address, a missing field) is refused with an error
// whose text goes back to the control plane as `error_detail`. Plain data, no I/O; a
// built spec is immutable and shared by the threads that serve requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace envoy::config::cluster::v3 {
class Cluster;
}
namespace envoy::config::listener::v3 {
class Listener;
}

namespace tools::standin {

using platform::Result;
using Millis = std::chrono::milliseconds;

// A socket address or a unix socket ("@name" is an abstract socket).
struct Endpoint {
  bool pipe = false;
  std::string path;  // pipe
  std::string host;  // socket address: IP or DNS name
  uint32_t port = 0;
  std::string String() const { return pipe ? path : host + ":" + std::to_string(port); }
};

struct ClusterSpec {
  std::string name;
  Endpoint endpoint;
  bool dns = false;    // STRICT_DNS / LOGICAL_DNS: the host is a name to resolve
  bool http2 = false;  // explicit HTTP/2 protocol options
  bool tls = false;
  std::string sni;
  std::string ca_file;  // empty with tls: the server certificate is not checked
  // With ca_file: names (exact DNS names, or one IP literal) one of which the certificate
  // must carry; empty: its chain is checked, not its name.
  std::vector<std::string> san_names;
  int tls_min = 0, tls_max = 0;  // TlsParameters.TlsProtocol; 0 (auto): TLS 1.2 for both
  Millis connect_timeout{5000};
  Millis idle_timeout{3600 * 1000};  // HTTP/2 connections without a stream close; 0: never
  // Circuit breakers of the default priority: max_requests bounds the requests and streams
  // open at once, max_retries the retries outstanding, max_connections and
  // max_pending_requests the HTTP/1.1 requests sent and waiting.
  uint32_t max_connections = 1024, max_pending_requests = 1024, max_requests = 1024, max_retries = 3;
  std::string json;  // the resource as received, for the admin interface
};

// One request header change of the header-mutation filter or of an ext_proc answer.
struct HeaderOp {
  bool remove = false;
  std::string key;  // lower case
  std::string value;
  int append_action = 0;  // HeaderValueOption.HeaderAppendAction
};

struct RetrySpec {
  bool set = false;
  std::vector<std::string> on;  // "retriable-4xx", "5xx", ...
  uint32_t num_retries = 1;
  Millis base_interval{25};
  Millis max_interval{250};
};

struct HeaderMatch {
  std::string name;  // lower case
  enum Kind { kPresent, kExact, kPrefix, kSuffix, kContains } kind = kPresent;
  std::string value;
  bool ignore_case = false;
  bool invert = false;
};

struct RouteSpec {
  std::string name;
  bool exact_path = false;  // false: prefix
  std::string match;
  bool case_sensitive = true;
  std::vector<HeaderMatch> headers;
  bool direct = false;
  uint32_t direct_status = 0;
  std::string direct_body;
  std::string cluster;
  std::string prefix_rewrite;
  std::string host_rewrite;
  std::optional<Millis> timeout;  // unset: 15 s; zero: none
  RetrySpec retry;
};

struct VirtualHostSpec {
  std::string name;
  std::vector<std::string> domains;  // lower case
  std::vector<RouteSpec> routes;
  RetrySpec retry;
};

struct Cidr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char addr[16] = {};
  uint32_t prefix_len = 0;
};

struct RbacPolicy {
  bool any_permission = false;
  bool any_principal = false;
  std::vector<Cidr> remote_ip;  // remote_ip and direct_remote_ip alike
};

struct FilterSpec {
  enum Kind { kHeaderMutation, kBasicAuth, kRbac, kExtProc, kRouter } kind = kRouter;
  std::string name;
  // header mutation
  std::vector<HeaderOp> request_ops;
  std::vector<HeaderOp> response_ops;
  // basic auth: user -> SHA-1 digest (raw bytes)
  std::map<std::string, std::string> users;
  std::string forward_username_header;
  // rbac
  bool rbac_deny = false;
  std::map<std::string, RbacPolicy> policies;
  // ext_proc
  std::string grpc_cluster;
  bool failure_mode_allow = false;
  int request_header_mode = 1, response_header_mode = 1;  // ProcessingMode: 1 SEND, 2 SKIP
  int request_body_mode = 0, response_body_mode = 0;      // 0 NONE, 1 STREAMED, 2 BUFFERED
  int request_trailer_mode = 2, response_trailer_mode = 2;
  std::vector<std::string> request_attributes;
  Millis message_timeout{200};
};

// One operator or literal of an access-log format.
struct FormatPart {
  enum Kind {
    kLiteral,
    kStartTime,
    kResponseCode,
    kResponseFlags,
    kReq,
    kResp,
    kProtocol,
    kBytesReceived,
    kBytesSent,
    kDuration,
    kDownstreamRemoteAddress,
    kDownstreamRemoteAddressNoPort,
    kUpstreamHost,
    kUpstreamCluster,
    kRequestDuration,
    kResponseDuration,
    kRouteName
  } kind = kLiteral;
  std::string text;    // literal text, or the first header name (lower case)
  std::string alt;     // the header after "?"
  size_t max_len = 0;  // 0: whole value
};

struct AccessLogSpec {
  std::string name;
  std::string path;
  std::vector<FormatPart> format;
};

struct LocalReplyMapper {
  int op = 0;  // ComparisonFilter.Op: 0 EQ, 1 GE, 2 LE
  uint32_t value = 0;
  std::optional<uint32_t> status_code;
  std::optional<std::string> body;
};

struct TlsCert {
  std::string chain_pem;
  std::string key_pem;
};

struct ListenerSpec {
  std::string name;
  Endpoint address;
  bool tls = false;
  std::vector<TlsCert> certs;
  std::vector<std::string> alpn;  // "h2", "http/1.1"
  bool use_remote_address = false;
  uint32_t xff_num_trusted_hops = 0;
  bool skip_xff_append = false;
  int headers_with_underscores_action = 0;  // HttpProtocolOptions: 0 ALLOW, 1 REJECT_REQUEST, 2 DROP_HEADER
  std::vector<FilterSpec> filters;
  std::string route_config_name;
  std::vector<VirtualHostSpec> virtual_hosts;
  std::vector<AccessLogSpec> access_logs;
  std::vector<LocalReplyMapper> local_reply;
  std::string json;
};

Result<std::shared_ptr<const ClusterSpec>> BuildCluster(const envoy::config::cluster::v3::Cluster& c);
Result<std::shared_ptr<const ListenerSpec>> BuildListener(const envoy::config::listener::v3::Listener& l);

// Parses an access-log format ("%REQ(:METHOD)% ..."); unknown operators are an error.
Result<std::vector<FormatPart>> ParseFormat(const std::string& format);
// Parses "1.2.3.4" / "::1" with a prefix length.
Result<Cidr> ParseCidr(const std::string& address, uint32_t prefix_len);
// True when `ip` (text) lies in the range.
bool CidrContains(const Cidr& range, const std::string& ip);

// Picks the virtual host for an authority: exact domain, then "*.suffix", "prefix*", "*".
const VirtualHostSpec* SelectVirtualHost(const ListenerSpec& l, const std::string& authority);

}  // namespace tools::standin

#include "tools/standin/model.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "envoy/config/accesslog/v3/accesslog.pb.h"
#include "envoy/config/cluster/v3/cluster.pb.h"
#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/access_loggers/file/v3/file.pb.h"
#include "envoy/extensions/filters/http/basic_auth/v3/basic_auth.pb.h"
#include "envoy/extensions/filters/http/ext_proc/v3/ext_proc.pb.h"
#include "envoy/extensions/filters/http/header_mutation/v3/header_mutation.pb.h"
#include "envoy/extensions/filters/http/rbac/v3/rbac.pb.h"
#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"
#include "platform/base/format.h"

namespace tools::standin {
namespace {

using platform::Fail;
using platform::Sprintf;
namespace cluster = envoy::config::cluster::v3;
namespace core = envoy::config::core::v3;
namespace hcm = envoy::extensions::filters::network::http_connection_manager::v3;
namespace route = envoy::config::route::v3;
namespace tls = envoy::extensions::transport_sockets::tls::v3;

constexpr char kTypePrefix[] = "type.googleapis.com/";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes what follows the last slash, so "prefix/a.b.C" gives "a.b.C". A URL without a slash is
// returned whole.
std::string TypeName(const google::protobuf::Any& any) {
  const std::string& url = any.type_url();
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Compares the type name before decoding, so a wrong type is reported with both the actual and the
// wanted name. A failure of UnpackTo after that means the bytes themselves do not decode. The
// caller may use out only when the returned status is a success.
template <class M>
platform::Status Unpack(const google::protobuf::Any& any, M* out, const std::string& what) {
  if (TypeName(any) != M::descriptor()->full_name()) {
    return Fail(Sprintf("%s: typed_config is %s, want %s", what, TypeName(any), M::descriptor()->full_name()));
  }
  if (!any.UnpackTo(out)) return Fail(Sprintf("%s: cannot decode %s", what, TypeName(any)));
  return {};
}

std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

// Nanoseconds are cut to whole milliseconds, not rounded: 1 s and 500,999,999 ns give 1500, and a
// positive duration below 1 ms gives 0.
Millis ToMillis(const google::protobuf::Duration& d) { return Millis(d.seconds() * 1000 + d.nanos() / 1000000); }

// The return value is the text, so errors travel through st. It is written only on failure:
// callers pass in a fresh status and must test it afterwards, because an empty string can also be
// a valid text. File names, environment variables and an unset source all end in the error.
std::string DataSourceText(const core::DataSource& d, const std::string& what, platform::Status* st) {
  switch (d.specifier_case()) {
    case core::DataSource::kInlineBytes:
      return d.inline_bytes();
    case core::DataSource::kInlineString:
      return d.inline_string();
    default:
      *st = Fail(Sprintf("%s: only inline data sources are supported", what));
      return "";
  }
}

// Accepts a unix socket path or a TCP host with a numeric port. The host is not required to be an
// IP address here, since DNS clusters need names; BuildCluster and BuildListener apply IsIp where
// a literal address is needed.
Result<Endpoint> BuildAddress(const core::Address& a, const std::string& what) {
  Endpoint e;
  if (a.has_pipe()) {
    if (a.pipe().path().empty()) return Fail(Sprintf("%s: pipe address without path", what));
    e.pipe = true;
    e.path = a.pipe().path();
    return e;
  }
  if (!a.has_socket_address()) return Fail(Sprintf("%s: address is missing", what));
  const auto& s = a.socket_address();
  if (s.protocol() != core::SocketAddress::TCP) return Fail(Sprintf("%s: only TCP addresses are supported", what));
  if (s.address().empty()) return Fail(Sprintf("%s: socket address without address", what));
  // Testing the oneof case rather than the value lets an explicit port 0 through, while a named
  // port or a missing one fails.
  if (s.port_specifier_case() != core::SocketAddress::kPortValue) {
    return Fail(Sprintf("%s: socket address needs port_value", what));
  }
  // The protobuf field is 32 bits wide, so values above the TCP range can arrive and have to be
  // stopped here.
  if (s.port_value() > 65535) return Fail(Sprintf("%s: port %d out of range", what, s.port_value()));
  e.host = s.address();
  e.port = s.port_value();
  return e;
}

// The buffer has the 16 bytes of an IPv6 address, the larger of the two results; only the return
// value is used. Host names, bracketed addresses and addresses with a port do not parse.
bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

HeaderOp OpFromOption(const core::HeaderValueOption& o) {
  HeaderOp op;
  op.key = Lower(o.header().key());
  // A raw_value that is not empty wins over value.
  op.value = o.header().raw_value().empty() ? o.header().value() : o.header().raw_value();
  op.append_action = o.append_action();
  // The separate append flag still counts when it is present and false: it replaces append_action
  // with overwriting. When it is true or absent, append_action stands as given.
  if (o.has_append() && !o.append().value()) op.append_action = core::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD;
  return op;
}

// The set flag tells a configured policy from a default RetrySpec. Fields missing from the message
// keep the defaults of RetrySpec.
RetrySpec BuildRetry(const route::RetryPolicy& p) {
  RetrySpec r;
  r.set = true;
  std::string on = p.retry_on();
  size_t pos = 0;
  // Splits the list at commas and trims blanks. For "5xx, reset" (10 characters) the first comma
  // is at 3, giving "5xx"; pos becomes 4 and the rest, " reset", is trimmed to "reset"; pos
  // becomes 11 and the loop ends. The <= makes an empty string run one round, whose empty item is
  // dropped.
  while (pos <= on.size()) {
    auto comma = on.find(',', pos);
    if (comma == std::string::npos) comma = on.size();
    std::string item = on.substr(pos, comma - pos);
    // For an item made of blanks only, find_first_not_of returns npos, and erasing that many
    // characters empties it, so it is dropped below.
    item.erase(0, item.find_first_not_of(' '));
    if (auto e = item.find_last_not_of(' '); e != std::string::npos) item.erase(e + 1);
    if (!item.empty()) r.on.push_back(item);
    pos = comma + 1;
  }
  if (p.has_num_retries()) r.num_retries = p.num_retries().value();
  if (p.has_retry_back_off()) {
    if (p.retry_back_off().has_base_interval()) r.base_interval = ToMillis(p.retry_back_off().base_interval());
    // Without a configured maximum the limit is ten times the base: 25 ms gives 250 ms. The base
    // must be set first, because this line reads it.
    r.max_interval =
        p.retry_back_off().has_max_interval() ? ToMillis(p.retry_back_off().max_interval()) : r.base_interval * 10;
  }
  return r;
}

// Builds one route from its path match, header matches and action. The prefix and the exact path
// share the match field, and exact_path tells them apart; other path matchers, such as regular
// expressions, are refused.
Result<RouteSpec> BuildRoute(const route::Route& r, const std::string& what) {
  RouteSpec out;
  out.name = r.name();
  switch (r.match().path_specifier_case()) {
    case route::RouteMatch::kPrefix:
      out.match = r.match().prefix();
      break;
    case route::RouteMatch::kPath:
      out.match = r.match().path();
      out.exact_path = true;
      break;
    default:
      return Fail(Sprintf("%s: route match needs prefix or path", what));
  }
  // The wrapper message tells an explicit false from an absent field, which leaves the default of
  // RouteSpec.
  if (r.match().has_case_sensitive()) out.case_sensitive = r.match().case_sensitive().value();
  for (const auto& h : r.match().headers()) {
    HeaderMatch m;
    m.name = Lower(h.name());
    m.invert = h.invert_match();
    if (h.has_string_match()) {
      const auto& s = h.string_match();
      m.ignore_case = s.ignore_case();
      switch (s.match_pattern_case()) {
        case envoy::type::matcher::v3::StringMatcher::kExact:
          m.kind = HeaderMatch::kExact;
          m.value = s.exact();
          break;
        case envoy::type::matcher::v3::StringMatcher::kPrefix:
          m.kind = HeaderMatch::kPrefix;
          m.value = s.prefix();
          break;
        case envoy::type::matcher::v3::StringMatcher::kSuffix:
          m.kind = HeaderMatch::kSuffix;
          m.value = s.suffix();
          break;
        case envoy::type::matcher::v3::StringMatcher::kContains:
          m.kind = HeaderMatch::kContains;
          m.value = s.contains();
          break;
        default:
          return Fail(Sprintf("%s: header matcher %s has no pattern", what, h.name()));
      }
    }
    out.headers.push_back(std::move(m));
  }
  if (r.has_direct_response()) {
    out.direct = true;
    out.direct_status = r.direct_response().status();
    // Informational 1xx codes are refused as well, since a direct response has to be a final one.
    if (out.direct_status < 200 || out.direct_status > 599) {
      return Fail(Sprintf("%s: direct_response status %d out of range", what, out.direct_status));
    }
    platform::Status st;
    if (r.direct_response().has_body()) out.direct_body = DataSourceText(r.direct_response().body(), what, &st);
    if (!st) return std::unexpected(st.error());
  } else if (r.has_route()) {
    const auto& a = r.route();
    // Only a fixed cluster name is accepted, so weighted clusters and clusters chosen by a header
    // fail. The name is just recorded; whether such a cluster exists is not checked here.
    if (a.cluster_specifier_case() != route::RouteAction::kCluster || a.cluster().empty()) {
      return Fail(Sprintf("%s: route action needs a cluster", what));
    }
    out.cluster = a.cluster();
    out.prefix_rewrite = a.prefix_rewrite();
    out.host_rewrite = a.host_rewrite_literal();
    // An explicit timeout of 0 s is stored as 0, while an absent one leaves the default of
    // RouteSpec.
    if (a.has_timeout()) out.timeout = ToMillis(a.timeout());
    if (a.has_retry_policy()) out.retry = BuildRetry(a.retry_policy());
  } else {
    return Fail(Sprintf("%s: route has no action", what));
  }
  return out;
}

// Chooses the branch by the type inside typed_config, not by the filter's name, which only labels
// the spec and the errors. Each branch sets kind and fills the fields that belong to it; the rest
// of FilterSpec keeps its defaults. A new filter type needs a branch here, because a type without
// one makes the whole listener fail.
Result<FilterSpec> BuildHttpFilter(const hcm::HttpFilter& f) {
  FilterSpec out;
  out.name = f.name();
  const std::string what = Sprintf("http filter %q", f.name());
  if (!f.has_typed_config()) return Fail(Sprintf("%s: typed_config is missing", what));
  const std::string type = TypeName(f.typed_config());
  if (type == "envoy.extensions.filters.http.router.v3.Router") {
    out.kind = FilterSpec::kRouter;
  } else if (type == "envoy.extensions.filters.http.header_mutation.v3.HeaderMutation") {
    envoy::extensions::filters::http::header_mutation::v3::HeaderMutation m;
    if (auto s = Unpack(f.typed_config(), &m, what); !s) return std::unexpected(s.error());
    out.kind = FilterSpec::kHeaderMutation;
    // Shared by the request and response lists. Operations are appended in the order of the
    // configuration, so an order that matters to the result is kept. An entry must either append a
    // header with a key or name a header to remove.
    auto add = [&](const auto& list, std::vector<HeaderOp>& ops) -> platform::Status {
      for (const auto& mu : list) {
        if (mu.has_append()) {
          if (mu.append().header().key().empty()) return Fail(Sprintf("%s: header mutation without key", what));
          ops.push_back(OpFromOption(mu.append()));
        } else if (!mu.remove().empty()) {
          ops.push_back(HeaderOp{.remove = true, .key = Lower(mu.remove())});
        } else {
          return Fail(Sprintf("%s: empty header mutation", what));
        }
      }
      return {};
    };
    if (auto s = add(m.mutations().request_mutations(), out.request_ops); !s) return std::unexpected(s.error());
    if (auto s = add(m.mutations().response_mutations(), out.response_ops); !s) return std::unexpected(s.error());
  } else if (type == "envoy.extensions.filters.http.basic_auth.v3.BasicAuth") {
    envoy::extensions::filters::http::basic_auth::v3::BasicAuth b;
    if (auto s = Unpack(f.typed_config(), &b, what); !s) return std::unexpected(s.error());
    out.kind = FilterSpec::kBasicAuth;
    out.forward_username_header = Lower(b.forward_username_header());
    platform::Status st;
    std::string users = DataSourceText(b.users(), what, &st);
    if (!st) return std::unexpected(st.error());
    size_t pos = 0;
    // Reads htpasswd lines of the form user:{SHA}digest, ended by \n or \r\n; the last one needs
    // no line end. Empty lines are skipped, and a later line for the same user replaces the
    // earlier digest.
    while (pos < users.size()) {
      auto nl = users.find('\n', pos);
      if (nl == std::string::npos) nl = users.size();
      std::string line = users.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos || line.compare(colon + 1, 5, "{SHA}") != 0) {
        return Fail(Sprintf("%s: unsupported htpasswd format: please use {SHA}", what));
      }
      // Skips the colon and the five characters of "{SHA}": with the user "ann" the colon is at 3
      // and the digest starts at 9. The comparison above has made sure that these characters
      // exist.
      std::string b64 = line.substr(colon + 6);
      std::string raw(b64.size(), '\0');
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                              reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      // A SHA-1 digest has 20 bytes, which base64 writes as 28 characters including one "=".
      // EVP_DecodeBlock counts the padding as a zero byte and returns 28 / 4 * 3 = 21, so the test
      // asks for at least 20 and the resize cuts the extra byte. Undecodable text returns -1 and a
      // digest of 24 characters returns 18; both fail here.
      if (n < 20) return Fail(Sprintf("%s: bad SHA digest for user %s", what, line.substr(0, colon)));
      raw.resize(20);
      out.users[line.substr(0, colon)] = raw;
    }
    if (out.users.empty()) return Fail(Sprintf("%s: no users", what));
  } else if (type == "envoy.extensions.filters.http.rbac.v3.RBAC") {
    envoy::extensions::filters::http::rbac::v3::RBAC r;
    if (auto s = Unpack(f.typed_config(), &r, what); !s) return std::unexpected(s.error());
    out.kind = FilterSpec::kRbac;
    // With LOG refused, ALLOW and DENY remain, and the single flag rbac_deny can hold the action.
    if (r.rules().action() == envoy::config::rbac::v3::RBAC::LOG)
      return Fail(Sprintf("%s: action LOG is not supported", what));
    out.rbac_deny = r.rules().action() == envoy::config::rbac::v3::RBAC::DENY;
    for (const auto& [name, p] : r.rules().policies()) {
      RbacPolicy pol;
      for (const auto& perm : p.permissions()) {
        if (perm.rule_case() != envoy::config::rbac::v3::Permission::kAny) {
          return Fail(Sprintf("%s: policy %s: only the permission any is supported", what, name));
        }
        // The field is a bool, so "any: false" must not count as a match for everything. The flag
        // stays true once one permission has set it; principals below work the same way.
        pol.any_permission = pol.any_permission || perm.any();
      }
      for (const auto& pr : p.principals()) {
        if (pr.has_remote_ip() || pr.has_direct_remote_ip()) {
          const auto& c = pr.has_remote_ip() ? pr.remote_ip() : pr.direct_remote_ip();
          // An absent prefix_len is passed as 0xffffffff, which ParseCidr turns into the full
          // length of the address family, so the range is a single address. An explicit 0 stays 0
          // and covers the whole family.
          auto cidr = ParseCidr(c.address_prefix(), c.has_prefix_len() ? c.prefix_len().value() : 0xffffffff);
          if (!cidr) return Fail(Sprintf("%s: policy %s: %s", what, name, cidr.error().message()));
          pol.remote_ip.push_back(*cidr);
        } else if (pr.identifier_case() == envoy::config::rbac::v3::Principal::kAny) {
          pol.any_principal = pol.any_principal || pr.any();
        } else {
          return Fail(Sprintf("%s: policy %s: unsupported principal", what, name));
        }
      }
      out.policies[name] = std::move(pol);
    }
  } else if (type == "envoy.extensions.filters.http.ext_proc.v3.ExternalProcessor") {
    envoy::extensions::filters::http::ext_proc::v3::ExternalProcessor e;
    if (auto s = Unpack(f.typed_config(), &e, what); !s) return std::unexpected(s.error());
    out.kind = FilterSpec::kExtProc;
    if (!e.grpc_service().has_envoy_grpc() || e.grpc_service().envoy_grpc().cluster_name().empty()) {
      return Fail(Sprintf("%s: grpc_service.envoy_grpc.cluster_name is missing", what));
    }
    out.grpc_cluster = e.grpc_service().envoy_grpc().cluster_name();
    out.failure_mode_allow = e.failure_mode_allow();
    const auto& m = e.processing_mode();
    // 0 is the API's DEFAULT mode and is resolved here, so later code sees a definite mode:
    // headers become 1 (SEND) and trailers 2 (SKIP). Other values pass through unchanged.
    auto header_mode = [](int v, int dflt) { return v == 0 ? dflt : v; };
    out.request_header_mode = header_mode(m.request_header_mode(), 1);
    out.response_header_mode = header_mode(m.response_header_mode(), 1);
    out.request_trailer_mode = header_mode(m.request_trailer_mode(), 2);
    out.response_trailer_mode = header_mode(m.response_trailer_mode(), 2);
    out.request_body_mode = m.request_body_mode();
    out.response_body_mode = m.response_body_mode();
    // Modes 0 to 2 (NONE, STREAMED, BUFFERED) are accepted. The message shows the larger of the
    // two modes, which is certain to be one that failed the test.
    if (out.request_body_mode > 2 || out.response_body_mode > 2) {
      return Fail(
          Sprintf("%s: body mode %d is not supported", what, std::max(out.request_body_mode, out.response_body_mode)));
    }
    out.request_attributes.assign(e.request_attributes().begin(), e.request_attributes().end());
    if (e.has_message_timeout()) out.message_timeout = ToMillis(e.message_timeout());
  } else {
    // JWT authentication, JSON-to-gRPC transcoding and everything else: never ignored.
    return Fail(Sprintf("%s: filter type %s is not implemented by this envoy stand-in", what, type));
  }
  return out;
}

Result<AccessLogSpec> BuildAccessLog(const envoy::config::accesslog::v3::AccessLog& a) {
  const std::string what = Sprintf("access log %q", a.name());
  envoy::extensions::access_loggers::file::v3::FileAccessLog f;
  if (!a.has_typed_config()) return Fail(Sprintf("%s: typed_config is missing", what));
  if (auto s = Unpack(a.typed_config(), &f, what); !s) return std::unexpected(s.error());
  if (f.path().empty()) return Fail(Sprintf("%s: path is missing", what));
  AccessLogSpec out;
  out.name = a.name();
  out.path = f.path();
  // This format applies when the entry has no log_format. It passes through ParseFormat like a
  // configured one, so each operator in it must stay supported there.
  std::string format =
      "[%START_TIME%] \"%REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% %PROTOCOL%\" %RESPONSE_CODE% "
      "%RESPONSE_FLAGS% %BYTES_RECEIVED% %BYTES_SENT% %DURATION% %RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% "
      "\"%REQ(X-FORWARDED-FOR)%\" \"%REQ(USER-AGENT)%\" \"%REQ(X-REQUEST-ID)%\" \"%REQ(:AUTHORITY)%\" "
      "\"%UPSTREAM_HOST%\"\n";
  if (f.has_log_format()) {
    const auto& lf = f.log_format();
    platform::Status st;
    // A text_format_source is tried first, then the plain text_format; JSON formats end in the
    // error. The status is tested before parsing, so a source that cannot be read is reported as
    // such and not as an empty format.
    if (lf.has_text_format_source())
      format = DataSourceText(lf.text_format_source(), what, &st);
    else if (lf.format_case() == core::SubstitutionFormatString::kTextFormat)
      format = lf.text_format();
    else
      return Fail(Sprintf("%s: only text formats are supported", what));
    if (!st) return std::unexpected(st.error());
  }
  // Parsing happens while the listener is built, so an unknown operator rejects the configuration
  // instead of showing up when the first line is logged.
  auto parts = ParseFormat(format);
  if (!parts) return Fail(Sprintf("%s: %s", what, parts.error().message()));
  out.format = std::move(*parts);
  return out;
}

// Returns the certificates and appends the protocol names to alpn. The names are added only after
// all certificates have been accepted, so alpn is untouched on failure.
Result<std::vector<TlsCert>> BuildDownstreamTls(const core::TransportSocket& ts, std::vector<std::string>* alpn) {
  tls::DownstreamTlsContext ctx;
  if (auto s = Unpack(ts.typed_config(), &ctx, "transport socket"); !s) return std::unexpected(s.error());
  std::vector<TlsCert> certs;
  for (const auto& c : ctx.common_tls_context().tls_certificates()) {
    platform::Status st;
    TlsCert t{DataSourceText(c.certificate_chain(), "tls certificate", &st), ""};
    // The key is read only if the chain was read without error; st therefore still holds the first
    // error when it is tested.
    if (st) t.key_pem = DataSourceText(c.private_key(), "tls private key", &st);
    if (!st) return std::unexpected(st.error());
    if (t.chain_pem.empty() || t.key_pem.empty()) return Fail("tls certificate: chain or key is empty");
    certs.push_back(std::move(t));
  }
  if (certs.empty()) return Fail("transport socket: DownstreamTlsContext has no certificates");
  for (const auto& entry : ctx.common_tls_context().alpn_protocols()) {
    size_t pos = 0;
    // One entry may hold several names separated by commas: "h2,http/1.1" gives "h2" from
    // positions 0 to 2 and then "http/1.1" from position 3. Empty pieces are dropped, but blanks
    // are not trimmed.
    while (pos <= entry.size()) {
      auto comma = entry.find(',', pos);
      if (comma == std::string::npos) comma = entry.size();
      if (comma > pos) alpn->push_back(entry.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  return certs;
}

}  // namespace

// Checks and converts one cluster. The result is a shared pointer to a const spec, so several
// holders can keep it and none of them can change it through that pointer. Limits and timeouts
// missing from the message keep the defaults of ClusterSpec.
Result<std::shared_ptr<const ClusterSpec>> BuildCluster(const cluster::Cluster& c) {
  auto out = std::make_shared<ClusterSpec>();
  out->name = c.name();
  const std::string what = Sprintf("cluster %q", c.name());
  if (c.name().empty()) return Fail("cluster: name is missing");
  if (c.type() != cluster::Cluster::STATIC && c.type() != cluster::Cluster::STRICT_DNS &&
      c.type() != cluster::Cluster::LOGICAL_DNS) {
    return Fail(
        Sprintf("%s: discovery type %s is not supported", what, cluster::Cluster::DiscoveryType_Name(c.type())));
  }
  out->dns = c.type() != cluster::Cluster::STATIC;
  if (c.has_connect_timeout()) out->connect_timeout = ToMillis(c.connect_timeout());
  const auto& la = c.load_assignment();
  // Only the first endpoint of the first locality is used, so these sizes must be checked before
  // the indexed accesses below.
  if (la.endpoints_size() == 0 || la.endpoints(0).lb_endpoints_size() == 0 ||
      !la.endpoints(0).lb_endpoints(0).has_endpoint()) {
    return Fail(Sprintf("%s: load_assignment has no endpoint", what));
  }
  auto ep = BuildAddress(la.endpoints(0).lb_endpoints(0).endpoint().address(), what);
  if (!ep) return std::unexpected(ep.error());
  out->endpoint = *ep;
  // A STATIC cluster is never resolved, so its host has to be a literal address. Unix socket paths
  // and the two DNS types are exempt.
  if (!out->endpoint.pipe && !out->dns && !IsIp(out->endpoint.host)) {
    return Fail(Sprintf("%s: static cluster address %s is not an IP address", what, out->endpoint.host));
  }
  for (const auto& [key, any] : c.typed_extension_protocol_options()) {
    if (key != "envoy.extensions.upstreams.http.v3.HttpProtocolOptions") {
      return Fail(Sprintf("%s: protocol options %s are not supported", what, key));
    }
    envoy::extensions::upstreams::http::v3::HttpProtocolOptions o;
    if (auto s = Unpack(any, &o, what); !s) return std::unexpected(s.error());
    // HTTP/2 is chosen only by an explicit_http_config that holds http2_protocol_options; any
    // other form of these options leaves http2 false.
    out->http2 = o.has_explicit_http_config() && o.explicit_http_config().has_http2_protocol_options();
    if (o.common_http_protocol_options().has_idle_timeout()) {
      out->idle_timeout = ToMillis(o.common_http_protocol_options().idle_timeout());
    }
  }
  // The first thresholds of the default priority; unset limits keep Envoy's defaults.
  for (const auto& t : c.circuit_breakers().thresholds()) {
    // Entries for other priorities are passed over, and the break below keeps a second default
    // entry from overriding the first.
    if (t.priority() != core::RoutingPriority::DEFAULT) continue;
    if (t.has_max_connections()) out->max_connections = t.max_connections().value();
    if (t.has_max_pending_requests()) out->max_pending_requests = t.max_pending_requests().value();
    if (t.has_max_requests()) out->max_requests = t.max_requests().value();
    if (t.has_max_retries()) out->max_retries = t.max_retries().value();
    break;
  }
  if (c.has_transport_socket()) {
    tls::UpstreamTlsContext t;
    if (auto s = Unpack(c.transport_socket().typed_config(), &t, what); !s) return std::unexpected(s.error());
    out->tls = true;
    out->sni = t.sni();
    const auto& v = t.common_tls_context().validation_context();
    if (v.has_trusted_ca()) {
      // Here the source must be a file name, the opposite of DataSourceText, which takes only
      // inline data: the spec stores the path and not the contents.
      if (v.trusted_ca().specifier_case() != core::DataSource::kFilename) {
        return Fail(Sprintf("%s: trusted_ca must name a file", what));
      }
      out->ca_file = v.trusted_ca().filename();
    }
    int ips = 0;
    for (const auto& m : v.match_typed_subject_alt_names()) {
      const bool dns = m.san_type() == tls::SubjectAltNameMatcher::DNS;
      if ((!dns && m.san_type() != tls::SubjectAltNameMatcher::IP_ADDRESS) ||
          m.matcher().match_pattern_case() != envoy::type::matcher::v3::StringMatcher::kExact) {
        return Fail(Sprintf("%s: only exact DNS and IP_ADDRESS subject alt name matchers are supported", what));
      }
      // The counter is raised only for IP_ADDRESS matchers, because a DNS matcher ends the
      // condition at its first half. Two DNS names and one address pass; a second address fails.
      if (!dns && ++ips > 1) return Fail(Sprintf("%s: at most one IP_ADDRESS matcher is supported", what));
      out->san_names.push_back(m.matcher().exact());
    }
    const auto& p = t.common_tls_context().tls_params();
    out->tls_min = p.tls_minimum_protocol_version();
    out->tls_max = p.tls_maximum_protocol_version();
  }
  // Stores the entire message, including fields that the conversion above does not read, under the
  // field names of the .proto files.
  out->json = ToJson(c);
  return std::shared_ptr<const ClusterSpec>(std::move(out));
}

// Checks and converts one listener with its single HTTP connection manager. Errors from the
// filter, access log and certificate helpers are prefixed with the listener's name; BuildAddress
// and BuildRoute receive that name and put it in themselves. Nothing is returned until each part
// has been accepted, so a caller never sees a half-built spec.
Result<std::shared_ptr<const ListenerSpec>> BuildListener(const envoy::config::listener::v3::Listener& l) {
  auto out = std::make_shared<ListenerSpec>();
  out->name = l.name();
  const std::string what = Sprintf("listener %q", l.name());
  if (l.name().empty()) return Fail("listener: name is missing");
  auto addr = BuildAddress(l.address(), what);
  if (!addr) return std::unexpected(addr.error());
  // A listener binds to its address without any name resolution, so a host name is refused here.
  if (!addr->pipe && !IsIp(addr->host)) return Fail(Sprintf("%s: malformed IP address: %s", what, addr->host));
  out->address = *addr;
  if (l.filter_chains_size() != 1) return Fail(Sprintf("%s: exactly one filter chain is supported", what));
  const auto& chain = l.filter_chains(0);
  if (chain.filters_size() != 1) return Fail(Sprintf("%s: the filter chain must hold one network filter", what));
  const auto& nf = chain.filters(0);
  if (TypeName(nf.typed_config()) != hcm::HttpConnectionManager::descriptor()->full_name()) {
    return Fail(Sprintf("%s: network filter %q is not implemented by this envoy stand-in", what, nf.name()));
  }
  hcm::HttpConnectionManager m;
  if (auto s = Unpack(nf.typed_config(), &m, what); !s) return std::unexpected(s.error());
  if (chain.has_transport_socket()) {
    auto certs = BuildDownstreamTls(chain.transport_socket(), &out->alpn);
    if (!certs) return Fail(Sprintf("%s: %s", what, certs.error().message()));
    out->tls = true;
    out->certs = std::move(*certs);
  }
  // The field is a wrapper message: both absent and explicitly false give false.
  out->use_remote_address = m.has_use_remote_address() && m.use_remote_address().value();
  out->xff_num_trusted_hops = m.xff_num_trusted_hops();
  out->skip_xff_append = m.skip_xff_append();
  out->headers_with_underscores_action = m.common_http_protocol_options().headers_with_underscores_action();
  if (m.route_specifier_case() != hcm::HttpConnectionManager::kRouteConfig) {
    return Fail(Sprintf("%s: only an inline route_config is supported", what));
  }
  bool router = false;
  for (const auto& f : m.http_filters()) {
    // This test comes before the one for disabled filters, so even a disabled filter after the
    // router is an error. A disabled router does not count as the router: the loop skips it, and
    // without another one the check after the loop fails.
    if (router) return Fail(Sprintf("%s: the router filter must be the last http filter", what));
    if (f.disabled()) continue;
    auto spec = BuildHttpFilter(f);
    if (!spec) return Fail(Sprintf("%s: %s", what, spec.error().message()));
    router = spec->kind == FilterSpec::kRouter;
    out->filters.push_back(std::move(*spec));
  }
  if (!router) return Fail(Sprintf("%s: the http filters do not end with the router", what));
  out->route_config_name = m.route_config().name();
  for (const auto& vh : m.route_config().virtual_hosts()) {
    VirtualHostSpec v;
    v.name = vh.name();
    if (vh.domains_size() == 0) return Fail(Sprintf("%s: virtual host %q has no domains", what, vh.name()));
    // Lowercased once here, because SelectVirtualHost lowercases only the authority and then
    // compares byte by byte.
    for (const auto& d : vh.domains()) v.domains.push_back(Lower(d));
    // Kept apart from the retry policy of a route, which BuildRoute stores in the RouteSpec; this
    // function does not merge the two.
    if (vh.has_retry_policy()) v.retry = BuildRetry(vh.retry_policy());
    for (const auto& r : vh.routes()) {
      auto rs = BuildRoute(r, Sprintf("%s: virtual host %q", what, vh.name()));
      if (!rs) return std::unexpected(rs.error());
      v.routes.push_back(std::move(*rs));
    }
    out->virtual_hosts.push_back(std::move(v));
  }
  for (const auto& a : m.access_log()) {
    auto al = BuildAccessLog(a);
    if (!al) return Fail(Sprintf("%s: %s", what, al.error().message()));
    out->access_logs.push_back(std::move(*al));
  }
  for (const auto& mapper : m.local_reply_config().mappers()) {
    LocalReplyMapper lr;
    if (!mapper.filter().has_status_code_filter()) {
      return Fail(Sprintf("%s: local reply mapper needs a status_code_filter", what));
    }
    // A mapper is reduced to one comparison of the status code with a number. The number is the
    // default_value of the runtime setting; its runtime key is not consulted.
    const auto& cmp = mapper.filter().status_code_filter().comparison();
    lr.op = cmp.op();
    lr.value = cmp.value().default_value();
    // Status code and body are separate, optional replacements: a mapper may set either, both or
    // neither.
    if (mapper.has_status_code()) lr.status_code = mapper.status_code().value();
    if (mapper.has_body()) {
      platform::Status st;
      lr.body = DataSourceText(mapper.body(), what, &st);
      if (!st) return std::unexpected(st.error());
    }
    out->local_reply.push_back(std::move(lr));
  }
  out->json = ToJson(l);
  return std::shared_ptr<const ListenerSpec>(std::move(out));
}

// Splits a log format into literal texts and operators, in the order in which they are to be
// printed. "100%% %PROTOCOL%" gives two parts: the literal "100% " and the protocol operator. Any
// operator that is not known makes the whole format fail, and an empty format gives an empty list.
Result<std::vector<FormatPart>> ParseFormat(const std::string& format) {
  struct Simple {
    const char* name;
    FormatPart::Kind kind;
  };
  static const Simple kSimple[] = {
      {"START_TIME", FormatPart::kStartTime},
      {"RESPONSE_CODE", FormatPart::kResponseCode},
      {"RESPONSE_FLAGS", FormatPart::kResponseFlags},
      {"PROTOCOL", FormatPart::kProtocol},
      {"BYTES_RECEIVED", FormatPart::kBytesReceived},
      {"BYTES_SENT", FormatPart::kBytesSent},
      {"DURATION", FormatPart::kDuration},
      {"DOWNSTREAM_REMOTE_ADDRESS", FormatPart::kDownstreamRemoteAddress},
      {"DOWNSTREAM_REMOTE_ADDRESS_WITHOUT_PORT", FormatPart::kDownstreamRemoteAddressNoPort},
      {"UPSTREAM_HOST", FormatPart::kUpstreamHost},
      {"UPSTREAM_CLUSTER", FormatPart::kUpstreamCluster},
      {"REQUEST_DURATION", FormatPart::kRequestDuration},
      {"RESPONSE_DURATION", FormatPart::kResponseDuration},
      {"ROUTE_NAME", FormatPart::kRouteName}};
  std::vector<FormatPart> parts;
  std::string literal;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      literal += format[i++];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {  // "%%" is a literal "%"
      literal += '%';
      i += 2;
      continue;
    }
    auto end = format.find('%', i + 1);
    // A single "%" opens an operator, so one without a partner is an error; the message gives its
    // offset in the format.
    if (end == std::string::npos) return Fail(Sprintf("unterminated operator at offset %d", i));
    std::string op = format.substr(i + 1, end - i - 1);
    i = end + 1;
    // Text collected so far must become a part before the operator does, or the output order would
    // change. A moved-from string has an unspecified value, so the clear that follows is needed
    // before it is filled again.
    if (!literal.empty()) parts.push_back(FormatPart{.text = std::move(literal)});
    literal.clear();
    FormatPart p;
    bool found = false;
    for (const auto& s : kSimple) {
      // The whole operator text must match, so START_TIME with an argument in parentheses is not
      // accepted by this table.
      if (op == s.name) {
        p.kind = s.kind;
        found = true;
      }
    }
    if (!found && (op.starts_with("REQ(") || op.starts_with("RESP("))) {
      p.kind = op.starts_with("REQ(") ? FormatPart::kReq : FormatPart::kResp;
      // Both prefixes include the opening parenthesis, so it is certain to be found; only the
      // closing one can be missing.
      auto open = op.find('('), close = op.find(')');
      if (close == std::string::npos) return Fail(Sprintf("malformed operator %s", op));
      std::string arg = op.substr(open + 1, close - open - 1);
      // A "?" separates the header from its alternative: REQ(X-ENVOY-ORIGINAL-PATH?:PATH) gives
      // the text "x-envoy-original-path" and the alternative ":path".
      if (auto q = arg.find('?'); q != std::string::npos) {
        p.alt = Lower(arg.substr(q + 1));
        arg = arg.substr(0, q);
      }
      p.text = Lower(arg);
      if (close + 1 < op.size()) {
        // Only a length may follow the closing parenthesis: REQ(X-REQUEST-ID):8 gives a max_len of
        // 8. The pointer skips both the parenthesis and the colon. Without a suffix max_len keeps
        // its default.
        if (op[close + 1] != ':') return Fail(Sprintf("malformed operator %s", op));
        p.max_len = std::strtoul(op.c_str() + close + 2, nullptr, 10);
      }
      found = true;
    }
    if (!found) return Fail(Sprintf("access log operator %%%s%% is not implemented by this envoy stand-in", op));
    parts.push_back(std::move(p));
  }
  // Text after the last operator, such as the final line break, has no operator behind it to flush
  // it, so it is added here.
  if (!literal.empty()) parts.push_back(FormatPart{.text = std::move(literal)});
  return parts;
}

// Tries IPv4 first and IPv6 second, and stores the address in network byte order as inet_pton
// writes it. A prefix_len of 0xffffffff means that none was given and becomes 32 or 128. Other
// values are checked against the family's width, and CidrContains depends on that bound to stay
// inside its arrays. Host bits need not be zero, since the comparison masks them on both sides.
Result<Cidr> ParseCidr(const std::string& address, uint32_t prefix_len) {
  Cidr c;
  if (inet_pton(AF_INET, address.c_str(), c.addr) == 1) {
    c.family = AF_INET;
    c.prefix_len = prefix_len == 0xffffffff ? 32 : prefix_len;
    if (c.prefix_len > 32) return Fail(Sprintf("prefix length %d out of range for %s", prefix_len, address));
  } else if (inet_pton(AF_INET6, address.c_str(), c.addr) == 1) {
    c.family = AF_INET6;
    c.prefix_len = prefix_len == 0xffffffff ? 128 : prefix_len;
    if (c.prefix_len > 128) return Fail(Sprintf("prefix length %d out of range for %s", prefix_len, address));
  } else {
    return Fail(Sprintf("malformed IP address: %s", address));
  }
  return c;
}

// Tells whether the address lies in the range. The families must be equal, so an IPv4 address
// never matches an IPv6 range, not even when the IPv6 form maps IPv4 addresses.
bool CidrContains(const Cidr& range, const std::string& ip) {
  unsigned char a[16];
  int family =
      inet_pton(AF_INET, ip.c_str(), a) == 1 ? AF_INET : (inet_pton(AF_INET6, ip.c_str(), a) == 1 ? AF_INET6 : 0);
  if (family != range.family) return false;
  uint32_t bits = range.prefix_len;
  // Compares byte by byte while prefix bits remain. For a prefix of 20 bits, bytes 0 and 1 are
  // compared in full, and byte 2 with the 4 bits left under the mask 0xff << 4, cut to 0xf0; byte
  // 3 is not looked at. A prefix of 0 skips the loop and matches every address of the family.
  for (int i = 0; bits > 0; ++i) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (range.addr[i] & mask)) return false;
    bits = bits >= 8 ? bits - 8 : 0;
  }
  return true;
}

// Finds the virtual host for an authority in three passes: an exact domain, the longest wildcard,
// then "*". The authority is compared as given apart from case, so a port in it is part of the
// text. The result points into the listener's spec and is valid only as long as that spec lives;
// it is null when nothing matches.
const VirtualHostSpec* SelectVirtualHost(const ListenerSpec& l, const std::string& authority) {
  const std::string host = Lower(authority);
  for (const auto& v : l.virtual_hosts) {
    for (const auto& d : v.domains)
      if (d == host) return &v;
  }
  // Wildcards: the longest suffix or prefix wins; "*" last.
  const VirtualHostSpec* best = nullptr;
  size_t best_len = 0;
  for (const auto& v : l.virtual_hosts) {
    for (const auto& d : v.domains) {
      // Leaves "*" to the last pass. Without this it would count as a wildcard with an empty
      // suffix.
      if (d.size() < 2) continue;
      // The size test makes the star stand for at least one character: "*.example.com" matches
      // "a.example.com" but not ".example.com". For that host "*.a.example.com" does not match,
      // while for "b.a.example.com" both do and the longer pattern wins. Lengths are compared with
      // a strict >, so of two equally long patterns the first in configuration order is kept.
      if (d.front() == '*' && host.size() > d.size() - 1 && host.ends_with(d.substr(1)) && d.size() > best_len) {
        best = &v;
        best_len = d.size();
      } else if (d.back() == '*' && host.size() > d.size() - 1 && host.starts_with(d.substr(0, d.size() - 1)) &&
                 d.size() > best_len) {
        best = &v;
        best_len = d.size();
      }
    }
  }
  if (best) return best;
  for (const auto& v : l.virtual_hosts) {
    for (const auto& d : v.domains)
      if (d == "*") return &v;
  }
  return nullptr;
}

}  // namespace tools::standin

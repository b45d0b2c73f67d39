#pragma once
// The configuration entities: the records every subsystem passes around, as they appear
// in HCL files and in the configuration database.
//
// Field names are the system's own. Types: text std::string; optional values
// std::optional (absent differs from empty); port uint32_t; integer int64_t; flag bool.
// Each field's comment gives its HCL name and its stored JSON key with the key's rule:
//   always        written even when empty
//   omit-absent   left out when the optional value is absent
//   omit-empty    left out when the text or list is empty
//   null-absent   written as null when the optional value is absent
// The JSON form itself is in json.h; the HCL names as data in schema.h.
// An `Id` is the HCL block label, the database key and the suffix of Envoy resource names.
//
// Where a field has the name of its record type (CallingApi::ApplyHeader,
// ServingApi::GrpcJsonTranscoder, IngressHost::ATProtoClient), the member's type is
// written with its namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::config {

// SSH user admitted by public key. Table "users"; HCL block `user` (label).
struct User {
  std::string Id;                   // label; json "id" always
  std::optional<std::string> Name;  // hcl "name"; json "name" omit-absent
  std::string PublicKey;            // hcl "public_key", required; json "public_key" omit-empty
  bool operator==(const User&) const = default;
};

// TLS credentials of one ingress host; Id is the host name ("qx" holds the program's own
// certificate authority). Table "certificates"; HCL block `certificate` (label).
struct Certificate {
  std::string Id;                         // label; json "id" always
  std::optional<std::string> Name;        // hcl "name"; json "name" omit-absent
  std::optional<std::string> Domain;      // hcl "domain"; json "domain" omit-absent
  std::optional<std::string> Authority;   // hcl "authority"; json "authority" omit-absent
  std::optional<std::string> PrivateKey;  // hcl "private_key"; json "private_key" omit-absent (PEM)
  std::string Contents;                   // hcl "contents", required; json "contents" always (PEM chain)
  bool operator==(const Certificate&) const = default;
};

// An ACME account. Table "acmeproviders"; HCL block `acme_provider` (label).
struct ACMEProvider {
  std::string Id;                    // label; json "id" always
  std::optional<std::string> Name;   // hcl "name"; json "name" omit-absent
  std::optional<std::string> Email;  // hcl "email"; json "email" omit-absent
  bool operator==(const ACMEProvider&) const = default;
};

// A named secret value. Table "secrets"; HCL block `secret` (label).
struct Secret {
  std::string Id;                   // label; json "id" always
  std::optional<std::string> Name;  // hcl "name"; json "name" omit-absent
  std::string Value;                // hcl "value", required; json "value" always
  bool operator==(const Secret&) const = default;
};

// A header that a calling API or one of its operations adds. HCL block `apply_header` (label).
struct ApplyHeader {
  std::string Id;                                  // label (header name); json "id" always
  std::optional<std::string> Value;                // hcl "value"; json "value" omit-absent
  std::optional<std::string> Secret;               // hcl "secret"; json "secret" omit-absent
  std::optional<std::string> ServiceAccount;       // hcl "service_account"; json "service_account" omit-absent
  std::optional<std::vector<std::string>> Scopes;  // hcl "scopes"; json "scopes" omit-absent
  bool operator==(const ApplyHeader&) const = default;
};

// A query parameter that a calling API adds. HCL block `apply_query` (label).
struct ApplyQuery {
  std::string Id;                     // label (parameter name); json "id" omit-empty (the only such id)
  std::optional<std::string> Value;   // hcl "value"; json "value" omit-absent
  std::optional<std::string> Secret;  // hcl "secret"; json "secret" omit-absent
  bool operator==(const ApplyQuery&) const = default;
};

// The caller-token check of a calling API. HCL block `require_jwt` (no label, at most one).
struct JwtAuth {
  std::optional<std::string> JwksUrl;  // hcl "jwks_url"; json "jwks_url" null-absent
  bool operator==(const JwtAuth&) const = default;
};

// One operation of a calling or serving API. HCL block `operation` (label).
struct ApiOperation {
  std::string Id;                                       // label; json "id" always
  std::optional<std::string> Name;                      // hcl "name"; json "name" omit-absent
  std::string Method;                                   // hcl "method", required; json "method" omit-empty
  std::string Path;                                     // hcl "path", required; json "path" omit-empty
  std::optional<std::string> Description;               // hcl "description"; json "description" omit-absent
  std::vector<::qx::config::ApplyHeader> ApplyHeaders;  // hcl `apply_header` blocks; json "apply_headers" omit-empty
  bool operator==(const ApiOperation&) const = default;
};

// A remote API reached in Calling mode. Table "callingapis"; HCL block `calling` (label).
struct CallingApi {
  std::string Id;                                      // label; json "id" always
  std::optional<std::string> Name;                     // hcl "name"; json "name" omit-absent
  std::string Target;                                  // hcl "target", required; json "target" omit-empty
  std::optional<bool> Insecure;                        // hcl "insecure"; json "insecure" omit-absent
  std::optional<uint32_t> Port;                        // hcl "port"; json "port" omit-absent
  std::optional<std::string> Protocol;                 // hcl "protocol"; json "protocol" omit-absent
  std::vector<::qx::config::ApplyHeader> ApplyHeader;  // hcl `apply_header` blocks; json "apply_headers" omit-empty
  std::vector<::qx::config::ApplyQuery> ApplyQuery;    // hcl `apply_query` blocks; json "apply_queries" omit-empty
  std::optional<JwtAuth> RequireJwt;                   // hcl `require_jwt` block; json "require_jwt" omit-absent
  std::vector<ApiOperation> Operations;                // hcl `operation` blocks; json "operations" omit-empty
  bool operator==(const CallingApi&) const = default;
};

// Basic authentication of a serving API. HCL block `require_basic` (no label, at most one).
struct BasicAuth {
  std::optional<std::string> Users;  // hcl "users"; json "users" omit-absent (lines "user:hash")
  bool operator==(const BasicAuth&) const = default;
};

// Handles and DIDs admitted to a serving API. HCL block `require_atproto` (no label, at most one).
struct ATProtoAuth {
  std::optional<std::vector<std::string>> Handles;  // hcl "handles"; json "handles" omit-absent
  std::optional<std::vector<std::string>> Dids;     // hcl "dids"; json "dids" omit-absent
  bool operator==(const ATProtoAuth&) const = default;
};

// The outside key service a serving API consults. HCL block `authority` (no label, at most one).
struct APIKeyAuthority {
  std::optional<std::string> Address;              // hcl "address"; json "address" omit-absent
  std::optional<std::string> ServiceAccount;       // hcl "service_account"; json "service_account" omit-absent
  std::optional<std::vector<std::string>> Scopes;  // hcl "scopes"; json "scopes" omit-absent
  std::optional<std::string> Service;              // hcl "service"; json "service" omit-absent
  bool operator==(const APIKeyAuthority&) const = default;
};

// A serving API's API-key requirement. HCL block `require_apikey` (no label, at most one).
struct APIKeyAuth {
  std::optional<std::string> Users;                 // hcl "users"; json "users" omit-absent (lines "name:hash")
  std::optional<APIKeyAuthority> Authority;         // hcl `authority` block; json "authority" omit-absent
  std::optional<std::vector<std::string>> Exclude;  // hcl "exclude"; json "exclude" omit-absent
  bool operator==(const APIKeyAuth&) const = default;
};

// gRPC services a serving API transcodes from JSON. HCL block `grpc_json` (no label, at most one).
struct GrpcJsonTranscoder {
  // hcl "services", required; json "services" always: null when never set (absent here),
  // [] when set and empty.
  std::optional<std::vector<std::string>> Services;
  bool operator==(const GrpcJsonTranscoder&) const = default;
};

// An application API published in Serving mode. Table "servingapis"; HCL block `serving` (label).
struct ServingApi {
  std::string Id;                             // label; json "id" always
  std::optional<std::string> Name;            // hcl "name"; json "name" omit-absent
  std::string Backend;                        // hcl "backend", required; json "backend" omit-empty
  std::optional<uint32_t> Port;               // hcl "port"; json "port" omit-absent
  std::optional<std::string> Tunnel;          // hcl "tunnel"; json "tunnel" omit-absent
  std::optional<std::string> Protocol;        // hcl "protocol"; json "protocol" omit-absent
  std::optional<BasicAuth> RequireBasic;      // hcl `require_basic`; json "require_basic" omit-absent
  std::optional<ATProtoAuth> RequireATProto;  // hcl `require_atproto`; json "require_atproto" omit-absent
  std::optional<APIKeyAuth> RequireAPIKey;    // hcl `require_apikey`; json "require_apikey" omit-absent
  std::optional<::qx::config::GrpcJsonTranscoder> GrpcJsonTranscoder;  // hcl `grpc_json`; json "grpc_json" omit-absent
  std::vector<ApiOperation> Operations;  // hcl `operation` blocks; json "operations" omit-empty
  bool operator==(const ServingApi&) const = default;
};

// A name and value added to an OAuth2 request. HCL blocks `authorize_parameter`,
// `access_token_parameter` (no label, any number).
struct OAuthClientParameter {
  std::string Name;   // hcl "name", required; json "name" always
  std::string Value;  // hcl "value", required; json "value" always
  bool operator==(const OAuthClientParameter&) const = default;
};

// An OAuth2 sign-in client of an ingress host. HCL block `oauth_client` (label).
struct OAuthClient {
  std::string Id;                          // label; json "id" always
  std::optional<std::string> Name;         // hcl "name"; json "name" omit-absent
  std::optional<std::string> Description;  // hcl "description"; json "description" omit-absent
  std::string ClientID;                    // hcl "client_id", required; json "client_id" omit-empty
  std::string ClientSecret;                // hcl "client_secret", required; json "client_secret" omit-empty
  std::optional<std::string> Server;       // hcl "server"; json "server" omit-absent
  std::string AuthorizeURL;                // hcl "authorize_url", required; json "authorize_url" omit-empty
  std::string AccessTokenURL;              // hcl "access_token_url", required; json "access_token_url" omit-empty
  std::vector<OAuthClientParameter>
      AuthorizeParameters;  // hcl `authorize_parameter` blocks; json "authorize_parameters" omit-empty
  std::vector<OAuthClientParameter>
      AccessTokenParameters;  // hcl `access_token_parameter` blocks; json "access_token_parameters" omit-empty
  std::optional<std::vector<std::string>> Scopes;  // hcl "scopes"; json "scopes" omit-absent
  bool operator==(const OAuthClient&) const = default;
};

// The ATProto sign-in client of an ingress host. HCL block `atproto_client` (no label, at most one).
struct ATProtoClient {
  std::optional<std::string> Name;                 // hcl "name"; json "name" omit-absent
  std::optional<std::vector<std::string>> Scopes;  // hcl "scopes"; json "scopes" omit-absent
  std::optional<int64_t> Local;                    // hcl "local"; json "local" omit-absent (non-zero: loopback port)
  std::optional<std::string> Key;                  // hcl "key"; json "key" omit-absent (private JWK)
  bool operator==(const ATProtoClient&) const = default;
};

// A host name published in Ingress mode; Id is the host name. Table "ingresshosts";
// HCL block `ingress` (label).
struct IngressHost {
  std::string Id;                         // label; json "id" always
  std::optional<std::string> Name;        // hcl "name"; json "name" omit-absent
  std::string Backend;                    // hcl "backend", required; json "backend" omit-empty
  std::optional<std::string> Protocol;    // hcl "protocol"; json "protocol" omit-absent
  std::vector<OAuthClient> OAuthClients;  // hcl `oauth_client` blocks; json "oauth_clients" omit-empty
  std::optional<::qx::config::ATProtoClient>
      ATProtoClient;  // hcl `atproto_client` block; json "atproto_client" omit-absent
  bool operator==(const IngressHost&) const = default;
};

// A blocked source address. Table "blocks"; HCL block `block` (label).
struct Block {
  std::string Id;                          // label (the address); json "id" always
  std::optional<int64_t> PrefixLen;        // hcl "prefix_len"; json "prefix_len" null-absent
  std::optional<std::string> Description;  // hcl "description"; json "description" null-absent
  std::optional<std::string> Created;      // hcl "created"; json "created" null-absent (RFC 3339, local offset)
  bool operator==(const Block&) const = default;
};

// The body of an HCL configuration file. Never stored whole: its attributes map to
// settings, its lists to the entity tables.
struct Config {
  std::optional<std::string> Name;           // hcl "name" (setting "name")
  std::optional<uint32_t> HTTPPort;          // hcl "http_port" (setting "http-port")
  std::optional<uint32_t> HTTPSPort;         // hcl "https_port" (setting "https-port")
  std::optional<uint32_t> SSHPort;           // hcl "ssh_port" (setting "ssh-port")
  std::optional<std::string> HostName;       // hcl "host_name" (setting "host-name")
  std::optional<std::string> HostKey;        // hcl "host_key" (setting "host-key")
  std::optional<std::string> TelemetryHost;  // hcl "telemetry_host" (setting "telemetry-host")
  std::vector<User> Users;                   // hcl `user` blocks
  std::vector<Certificate> Certificates;     // hcl `certificate` blocks
  std::vector<ACMEProvider> ACMEProviders;   // hcl `acme_provider` blocks
  std::vector<Secret> Secrets;               // hcl `secret` blocks
  std::vector<CallingApi> CallingApis;       // hcl `calling` blocks
  std::vector<ServingApi> ServingApis;       // hcl `serving` blocks
  std::vector<IngressHost> IngressHosts;     // hcl `ingress` blocks
  std::vector<Block> Blocks;                 // hcl `block` blocks
  bool operator==(const Config&) const = default;
};

// Functions for optional fields.

// Absent for the empty text, else the text.
std::optional<std::string> PointerToString(std::string_view s);
// Absent for 0, else the integer.
template <class T>
std::optional<T> PointerToInt(T v) {
  if (v == 0) return std::nullopt;
  return v;
}
// The text, or the empty text when absent.
std::string StringValueOrBlank(const std::optional<std::string>& s);
// The text when present and not empty, else the default.
std::string StringValueOrDefault(const std::optional<std::string>& s, std::string_view def);
// The integer, or 0 when absent.
template <class T>
T IntValueOrZero(const std::optional<T>& v) {
  return v.value_or(0);
}
// The integer in decimal ("%d"), or the empty text when absent.
std::string IntValueOrBlank(const std::optional<int64_t>& v);
std::string IntValueOrBlank(const std::optional<uint32_t>& v);

}  // namespace qx::config

/*
 * Constant tables describe the configuration's records field by field: the HCL name, value type,
 * required and optional flags, and the rules for writing and JSON. Small constexpr builders fill
 * the rows, each row table is attached to one Record, and All and Find hand those records out.
 * Nesting is by name: a block field carries the text name of its record, so walking from Config to
 * a nested record means passing that text to Find. The compiler does not check these names, so a
 * renamed record must be changed in both places.
 */
#include "internal/config/schema.h"

namespace qx::config::schema {
namespace {

// Builds a row holding a plain value, so the nested record name stays empty. The JSON name is
// separate from the HCL name because top-level rows pass none. Required comes before optional;
// both are bool, so swapping them still compiles.
constexpr Field Attr(std::string_view name, std::string_view hcl, Type type, bool required, bool optional, Write write,
                     std::string_view json, Json rule) {
  return {name, hcl, Kind::kAttribute, type, required, optional, false, {}, write, json, rule};
}
// Row for a block that may repeat. It is neither required nor optional, since having no blocks is
// simply an empty list. The JSON name is passed separately because it is usually plural: HCL
// apply_header becomes JSON apply_headers.
constexpr Field Blocks(std::string_view name, std::string_view hcl, std::string_view record, std::string_view json) {
  return {name, hcl, Kind::kBlock, Type::kRecord, false, false, true, record, Write::kAlways, json, Json::kOmitEmpty};
}
// Row for a block that appears at most once: optional is set and the repeat flag is clear. Absence
// is therefore a state of its own, which is why the rules are kPresent and kOmitAbsent rather than
// the kAlways and kOmitEmpty of Blocks.
constexpr Field OneBlock(std::string_view name, std::string_view hcl, std::string_view record, std::string_view json) {
  return {name, hcl, Kind::kBlock, Type::kRecord, false, true, false, record, Write::kPresent, json, Json::kOmitAbsent};
}
// Shorthands for the common attribute forms.
constexpr Field OptText(std::string_view name, std::string_view hcl, Json rule = Json::kOmitAbsent) {
  return Attr(name, hcl, Type::kText, false, true, Write::kPresent, hcl, rule);
}
// There are no defaults here, so each required text states its own JSON rule: a user's public_key
// uses kOmitEmpty, while a secret's value uses kAlways.
constexpr Field ReqText(std::string_view name, std::string_view hcl, Write write, Json rule) {
  return Attr(name, hcl, Type::kText, true, false, write, hcl, rule);
}
// The write rule is kNonEmpty, not the kPresent of the other optional shorthands, so a list's
// write rule turns on its content.
constexpr Field OptList(std::string_view name, std::string_view hcl) {
  return Attr(name, hcl, Type::kTextList, false, true, Write::kNonEmpty, hcl, Json::kOmitAbsent);
}
constexpr Field OptPort(std::string_view name, std::string_view hcl) {
  return Attr(name, hcl, Type::kPort, false, true, Write::kPresent, hcl, Json::kOmitAbsent);
}

// The root of the tree. No row here has a JSON name and all use Json::kNone, which is why the
// blocks are spelled out: Blocks would force kOmitEmpty on them.
constexpr Field kConfigFields[] = {
    Attr("Name", "name", Type::kText, false, true, Write::kPresent, {}, Json::kNone),
    Attr("HTTPPort", "http_port", Type::kPort, false, true, Write::kPresent, {}, Json::kNone),
    Attr("HTTPSPort", "https_port", Type::kPort, false, true, Write::kPresent, {}, Json::kNone),
    Attr("SSHPort", "ssh_port", Type::kPort, false, true, Write::kPresent, {}, Json::kNone),
    Attr("HostName", "host_name", Type::kText, false, true, Write::kPresent, {}, Json::kNone),
    Attr("HostKey", "host_key", Type::kText, false, true, Write::kPresent, {}, Json::kNone),
    Attr("TelemetryHost", "telemetry_host", Type::kText, false, true, Write::kPresent, {}, Json::kNone),
    {"Users", "user", Kind::kBlock, Type::kRecord, false, false, true, "User", Write::kAlways, {}, Json::kNone},
    {"Certificates",
     "certificate",
     Kind::kBlock,
     Type::kRecord,
     false,
     false,
     true,
     "Certificate",
     Write::kAlways,
     {},
     Json::kNone},
    {"ACMEProviders",
     "acme_provider",
     Kind::kBlock,
     Type::kRecord,
     false,
     false,
     true,
     "ACMEProvider",
     Write::kAlways,
     {},
     Json::kNone},
    {"Secrets", "secret", Kind::kBlock, Type::kRecord, false, false, true, "Secret", Write::kAlways, {}, Json::kNone},
    {"CallingApis",
     "calling",
     Kind::kBlock,
     Type::kRecord,
     false,
     false,
     true,
     "CallingApi",
     Write::kAlways,
     {},
     Json::kNone},
    {"ServingApis",
     "serving",
     Kind::kBlock,
     Type::kRecord,
     false,
     false,
     true,
     "ServingApi",
     Write::kAlways,
     {},
     Json::kNone},
    {"IngressHosts",
     "ingress",
     Kind::kBlock,
     Type::kRecord,
     false,
     false,
     true,
     "IngressHost",
     Write::kAlways,
     {},
     Json::kNone},
    {"Blocks", "block", Kind::kBlock, Type::kRecord, false, false, true, "Block", Write::kAlways, {}, Json::kNone},
};

// The id is not a row in this or any other table; records that have one declare it in their Record
// entry below.
constexpr Field kUserFields[] = {
    OptText("Name", "name"),
    ReqText("PublicKey", "public_key", Write::kAlways, Json::kOmitEmpty),
};

// Contents uses Json::kAlways, so its key is kept even for empty text, unlike the optional texts
// above it.
constexpr Field kCertificateFields[] = {
    OptText("Name", "name"),
    OptText("Domain", "domain"),
    OptText("Authority", "authority"),
    OptText("PrivateKey", "private_key"),
    ReqText("Contents", "contents", Write::kAlways, Json::kAlways),
};

constexpr Field kACMEProviderFields[] = {
    OptText("Name", "name"),
    OptText("Email", "email"),
};

constexpr Field kSecretFields[] = {
    OptText("Name", "name"),
    ReqText("Value", "value", Write::kAlways, Json::kAlways),
};

// The field is named ApplyHeader here but ApplyHeaders in ApiOperation, though both map to HCL
// apply_header and JSON apply_headers. Code that looks fields up by name must use the right
// spelling for each record. Insecure is spelled out with Attr because its write rule is kTrue,
// which no shorthand gives.
constexpr Field kCallingApiFields[] = {
    OptText("Name", "name"),
    ReqText("Target", "target", Write::kAlways, Json::kOmitEmpty),
    Attr("Insecure", "insecure", Type::kFlag, false, true, Write::kTrue, "insecure", Json::kOmitAbsent),
    OptPort("Port", "port"),
    OptText("Protocol", "protocol"),
    Blocks("ApplyHeader", "apply_header", "ApplyHeader", "apply_headers"),
    Blocks("ApplyQuery", "apply_query", "ApplyQuery", "apply_queries"),
    OneBlock("RequireJwt", "require_jwt", "JwtAuth", "require_jwt"),
    Blocks("Operations", "operation", "ApiOperation", "operations"),
};

// Used by both CallingApi and ApiOperation, so a change here affects headers at both levels.
constexpr Field kApplyHeaderFields[] = {
    OptText("Value", "value"),
    OptText("Secret", "secret"),
    OptText("ServiceAccount", "service_account"),
    OptList("Scopes", "scopes"),
};

constexpr Field kApplyQueryFields[] = {
    OptText("Value", "value"),
    OptText("Secret", "secret"),
};

// Overrides the OptText default: an absent jwks_url is governed by kNullAbsent instead of being
// left out of the JSON.
constexpr Field kJwtAuthFields[] = {
    OptText("JwksUrl", "jwks_url", Json::kNullAbsent),
};

// Shared by the operation blocks of calling and serving APIs, so a new field appears in both.
constexpr Field kApiOperationFields[] = {
    OptText("Name", "name"),
    ReqText("Method", "method", Write::kAlways, Json::kOmitEmpty),
    ReqText("Path", "path", Write::kAlways, Json::kOmitEmpty),
    OptText("Description", "description"),
    Blocks("ApplyHeaders", "apply_header", "ApplyHeader", "apply_headers"),
};

// Field names and record names differ for most single blocks: RequireBasic, for example, nests the
// record BasicAuth. Find needs the latter.
constexpr Field kServingApiFields[] = {
    OptText("Name", "name"),
    ReqText("Backend", "backend", Write::kAlways, Json::kOmitEmpty),
    OptPort("Port", "port"),
    OptText("Tunnel", "tunnel"),
    OptText("Protocol", "protocol"),
    OneBlock("RequireBasic", "require_basic", "BasicAuth", "require_basic"),
    OneBlock("RequireATProto", "require_atproto", "ATProtoAuth", "require_atproto"),
    OneBlock("RequireAPIKey", "require_apikey", "APIKeyAuth", "require_apikey"),
    OneBlock("GrpcJsonTranscoder", "grpc_json", "GrpcJsonTranscoder", "grpc_json"),
    Blocks("Operations", "operation", "ApiOperation", "operations"),
};

constexpr Field kBasicAuthFields[] = {
    OptText("Users", "users"),
};

constexpr Field kATProtoAuthFields[] = {
    OptList("Handles", "handles"),
    OptList("Dids", "dids"),
};

// Users is one text value, not a list, as in BasicAuth. Authority nests one level deeper, giving
// the HCL path serving, require_apikey, authority.
constexpr Field kAPIKeyAuthFields[] = {
    OptText("Users", "users"),
    OneBlock("Authority", "authority", "APIKeyAuthority", "authority"),
    OptList("Exclude", "exclude"),
};

constexpr Field kAPIKeyAuthorityFields[] = {
    OptText("Address", "address"),
    OptText("ServiceAccount", "service_account"),
    OptList("Scopes", "scopes"),
    OptText("Service", "service"),
};

// Services: a list that is null in JSON when never set (std::optional in the record).
constexpr Field kGrpcJsonTranscoderFields[] = {
    Attr("Services", "services", Type::kTextList, true, true, Write::kAlways, "services", Json::kNullAbsent),
};

constexpr Field kIngressHostFields[] = {
    OptText("Name", "name"),
    ReqText("Backend", "backend", Write::kAlways, Json::kOmitEmpty),
    OptText("Protocol", "protocol"),
    Blocks("OAuthClients", "oauth_client", "OAuthClient", "oauth_clients"),
    OneBlock("ATProtoClient", "atproto_client", "ATProtoClient", "atproto_client"),
};

// Both parameter lists use the same OAuthClientParameter record and differ only in their HCL and
// JSON names.
constexpr Field kOAuthClientFields[] = {
    OptText("Name", "name"),
    OptText("Description", "description"),
    ReqText("ClientID", "client_id", Write::kAlways, Json::kOmitEmpty),
    ReqText("ClientSecret", "client_secret", Write::kAlways, Json::kOmitEmpty),
    OptText("Server", "server"),
    ReqText("AuthorizeURL", "authorize_url", Write::kAlways, Json::kOmitEmpty),
    ReqText("AccessTokenURL", "access_token_url", Write::kAlways, Json::kOmitEmpty),
    Blocks("AuthorizeParameters", "authorize_parameter", "OAuthClientParameter", "authorize_parameters"),
    Blocks("AccessTokenParameters", "access_token_parameter", "OAuthClientParameter", "access_token_parameters"),
    OptList("Scopes", "scopes"),
};

constexpr Field kOAuthClientParameterFields[] = {
    ReqText("Name", "name", Write::kAlways, Json::kAlways),
    ReqText("Value", "value", Write::kAlways, Json::kAlways),
};

// Local and Key use Attr for their write rules, kNonZero and kNonEmpty; the optional shorthands
// for ports and text would apply kPresent.
constexpr Field kATProtoClientFields[] = {
    OptText("Name", "name"),
    OptList("Scopes", "scopes"),
    Attr("Local", "local", Type::kInteger, false, true, Write::kNonZero, "local", Json::kOmitAbsent),
    Attr("Key", "key", Type::kText, false, true, Write::kNonEmpty, "key", Json::kOmitAbsent),
};

// All three rows use kNullAbsent, so an unset value is still represented in a block's JSON.
constexpr Field kBlockFields[] = {
    Attr("PrefixLen", "prefix_len", Type::kInteger, false, true, Write::kPresent, "prefix_len", Json::kNullAbsent),
    OptText("Description", "description", Json::kNullAbsent),
    OptText("Created", "created", Json::kNullAbsent),
};

}  // namespace

// Config has neither an id nor a JSON rule, matching its rows, which are all Json::kNone.
const Record kConfig{"Config", false, {}, Json::kNone, kConfigFields};
const Record kUser{"User", true, "id", Json::kAlways, kUserFields};
const Record kCertificate{"Certificate", true, "id", Json::kAlways, kCertificateFields};
const Record kACMEProvider{"ACMEProvider", true, "id", Json::kAlways, kACMEProviderFields};
const Record kSecret{"Secret", true, "id", Json::kAlways, kSecretFields};
const Record kCallingApi{"CallingApi", true, "id", Json::kAlways, kCallingApiFields};
const Record kApplyHeader{"ApplyHeader", true, "id", Json::kAlways, kApplyHeaderFields};
// The only record with an id whose JSON rule is kOmitEmpty; the others with an id use kAlways.
const Record kApplyQuery{"ApplyQuery", true, "id", Json::kOmitEmpty, kApplyQueryFields};
const Record kJwtAuth{"JwtAuth", false, {}, Json::kNone, kJwtAuthFields};
const Record kApiOperation{"ApiOperation", true, "id", Json::kAlways, kApiOperationFields};
const Record kServingApi{"ServingApi", true, "id", Json::kAlways, kServingApiFields};
const Record kBasicAuth{"BasicAuth", false, {}, Json::kNone, kBasicAuthFields};
const Record kATProtoAuth{"ATProtoAuth", false, {}, Json::kNone, kATProtoAuthFields};
const Record kAPIKeyAuth{"APIKeyAuth", false, {}, Json::kNone, kAPIKeyAuthFields};
const Record kAPIKeyAuthority{"APIKeyAuthority", false, {}, Json::kNone, kAPIKeyAuthorityFields};
const Record kGrpcJsonTranscoder{"GrpcJsonTranscoder", false, {}, Json::kNone, kGrpcJsonTranscoderFields};
const Record kIngressHost{"IngressHost", true, "id", Json::kAlways, kIngressHostFields};
const Record kOAuthClient{"OAuthClient", true, "id", Json::kAlways, kOAuthClientFields};
const Record kOAuthClientParameter{"OAuthClientParameter", false, {}, Json::kNone, kOAuthClientParameterFields};
const Record kATProtoClient{"ATProtoClient", false, {}, Json::kNone, kATProtoClientFields};
const Record kBlock{"Block", true, "id", Json::kAlways, kBlockFields};

// The array is static, so the returned span stays valid after the call. The list is kept by hand:
// a Record defined above but not added here is invisible to Find.
std::span<const Record* const> All() {
  static const Record* const kAll[] = {
      &kConfig,      &kUser,         &kCertificate,          &kACMEProvider,
      &kSecret,      &kCallingApi,   &kApplyHeader,          &kApplyQuery,
      &kJwtAuth,     &kApiOperation, &kServingApi,           &kBasicAuth,
      &kATProtoAuth, &kAPIKeyAuth,   &kAPIKeyAuthority,      &kGrpcJsonTranscoder,
      &kIngressHost, &kOAuthClient,  &kOAuthClientParameter, &kATProtoClient,
      &kBlock,
  };
  return kAll;
}

// Linear scan for an exact, case-sensitive match on the record name, not the HCL name.
// Find("ServingApi") returns the eleventh entry, while Find("serving") reaches the end and returns
// null, so callers must check the result.
const Record* Find(std::string_view name) {
  for (const Record* r : All()) {
    if (r->name == name) return r;
  }
  return nullptr;
}

}  // namespace qx::config::schema

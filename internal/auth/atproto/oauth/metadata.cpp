// Decoding of the protected-resource and authorization-server documents and the token
// response, and the metadata checks.
#include <algorithm>

#include "internal/auth/atproto/oauth/decode.h"
#include "internal/auth/atproto/oauth/detail.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "platform/base/format.h"

namespace qx::auth::atproto::oauth {

namespace detail {

namespace {

// Names the JSON type found, the member and the type wanted. For a bad list element, `key` is the
// name of the list.
platform::Status TypeError(const nlohmann::json& v, const char* key, const char* type) {
  return platform::Fail(
      platform::Sprintf("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, type),
      platform::ErrorKind::kInvalidArgument);
}

// Folds absent and null into one answer, nullptr, which the readers take as "leave the field
// alone". The pointer refers into `obj` and is valid only while `obj` lives unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

platform::Result<nlohmann::json> ParseObject(std::string_view text) {
  // The last argument turns exceptions off: a syntax error gives a discarded value, which has to
  // be tested before the value is used.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::Fail("invalid JSON document", platform::ErrorKind::kInvalidArgument);
  // A bare null document thus reads like {}, with each member absent.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    return platform::Fail(platform::Sprintf("json: cannot unmarshal %s into an object", j.type_name()),
                          platform::ErrorKind::kInvalidArgument);
  }
  return j;
}

// The type is checked before the assignment, so on failure the field keeps its earlier value. The
// two bool readers work the same way.
platform::Status read(const nlohmann::json& obj, const char* key, std::string* out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return {};
}

platform::Status read(const nlohmann::json& obj, const char* key, bool* out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return {};
}

// Keeps three states apart: an absent or null member leaves the optional unset, while true and
// false set it. Validate relies on this for require_request_uri_registration.
platform::Status read(const nlohmann::json& obj, const char* key, std::optional<bool>* out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return {};
}

platform::Status read(const nlohmann::json& obj, const char* key, long long* out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return {};
  // The parser stores non-negative integers as unsigned, so they are handled first. The range test
  // must precede the cast: 9223372036854775807 fits, 9223372036854775808 is refused instead of
  // turning negative.
  if (v->is_number_unsigned()) {
    if (v->get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX)) return TypeError(*v, key, "int64");
    *out = static_cast<long long>(v->get<unsigned long long>());
    return {};
  }
  // Only negative integers get past this test. A number written with a fraction or an exponent,
  // such as 3600.0, is a float and fails.
  if (!v->is_number_integer()) return TypeError(*v, key, "int64");
  *out = v->get<long long>();
  return {};
}

// Replaces the list instead of appending to it. Unlike the scalar readers, a failure can leave a
// partial result: ["a", 1] fails with "a" already stored, so callers must drop the target on
// error, as those here do.
platform::Status read(const nlohmann::json& obj, const char* key, std::vector<std::string>* out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  out->clear();
  for (const auto& e : *v) {
    // A null element becomes an empty string, so positions are kept: ["a", null] gives two
    // entries.
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "string");
    out->push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace detail

namespace {

using detail::read;

// Exact, case-sensitive comparison: "es256" does not match "ES256". An empty list contains
// nothing.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives each failed metadata check the same error kind.
platform::Status fail(const char* message) { return platform::Fail(message, platform::ErrorKind::kInvalidArgument); }

}  // namespace

// Checks types only. An absent member keeps the struct's default, and whether the values are
// acceptable is decided later by Validate. On failure the partly filled struct is discarded and
// only the error is returned.
platform::Result<AuthorizationServerMetadata> ParseAuthorizationServerMetadata(std::string_view json) {
  auto j = detail::ParseObject(json);
  if (!j) return std::unexpected(j.error());
  AuthorizationServerMetadata m;
  platform::Status s;
  // Keeps the first failure. The read is an argument and so runs before this test; members after a
  // bad one are still read, but their errors do not replace the first.
  auto step = [&](platform::Status r) {
    if (s && !r) s = std::move(r);
  };
  step(read(*j, "issuer", &m.Issuer));
  step(read(*j, "request_parameter_supported", &m.RequestParameterSupported));
  step(read(*j, "request_uri_parameter_supported", &m.RequestUriParameterSupported));
  step(read(*j, "require_request_uri_registration", &m.RequireRequestUriRegistration));
  step(read(*j, "scopes_supported", &m.ScopesSupported));
  step(read(*j, "subject_types_supported", &m.SubjectTypesSupported));
  step(read(*j, "response_types_supported", &m.ResponseTypesSupported));
  step(read(*j, "response_modes_supported", &m.ResponseModesSupported));
  step(read(*j, "grant_types_supported", &m.GrantTypesSupported));
  step(read(*j, "code_challenge_methods_supported", &m.CodeChallengeMethodsSupported));
  step(read(*j, "ui_locales_supported", &m.UILocalesSupported));
  step(read(*j, "display_values_supported", &m.DisplayValuesSupported));
  step(read(*j, "request_object_signing_alg_values_supported", &m.RequestObjectSigningAlgValuesSupported));
  step(read(*j, "authorization_response_iss_parameter_supported", &m.AuthorizationResponseISSParameterSupported));
  step(read(*j, "request_object_encryption_alg_values_supported", &m.RequestObjectEncryptionAlgValuesSupported));
  step(read(*j, "request_object_encryption_enc_values_supported", &m.RequestObjectEncryptionEncValuesSupported));
  step(read(*j, "jwks_uri", &m.JwksUri));
  step(read(*j, "authorization_endpoint", &m.AuthorizationEndpoint));
  step(read(*j, "token_endpoint", &m.TokenEndpoint));
  step(read(*j, "token_endpoint_auth_methods_supported", &m.TokenEndpointAuthMethodsSupported));
  step(read(*j, "token_endpoint_auth_signing_alg_values_supported", &m.TokenEndpointAuthSigningAlgValuesSupported));
  step(read(*j, "revocation_endpoint", &m.RevocationEndpoint));
  step(read(*j, "introspection_endpoint", &m.IntrospectionEndpoint));
  step(read(*j, "pushed_authorization_request_endpoint", &m.PushedAuthorizationRequestEndpoint));
  step(read(*j, "require_pushed_authorization_requests", &m.RequirePushedAuthorizationRequests));
  step(read(*j, "dpop_signing_alg_values_supported", &m.DpopSigningAlgValuesSupported));
  step(read(*j, "protected_resources", &m.ProtectedResources));
  step(read(*j, "client_id_metadata_document_supported", &m.ClientIDMetadataDocumentSupported));
  if (!s) return std::unexpected(s.error());
  return m;
}

// Writes members under the names that ParseAuthorizationServerMetadata reads, so the text can be
// parsed back into the same values. Empty strings and lists are written too, not left out. A
// member added to the struct has to be added in both functions, or it is lost on the way. The dump
// throws if a string is not valid UTF-8; strings that came from the parser are.
std::string MetadataJson(const AuthorizationServerMetadata& m) {
  nlohmann::ordered_json j;
  j["issuer"] = m.Issuer;
  j["request_parameter_supported"] = m.RequestParameterSupported;
  j["request_uri_parameter_supported"] = m.RequestUriParameterSupported;
  // Left out when unset. Writing false instead would make metadata that passes Validate fail after
  // being read back.
  if (m.RequireRequestUriRegistration) j["require_request_uri_registration"] = *m.RequireRequestUriRegistration;
  j["scopes_supported"] = m.ScopesSupported;
  j["subject_types_supported"] = m.SubjectTypesSupported;
  j["response_types_supported"] = m.ResponseTypesSupported;
  j["response_modes_supported"] = m.ResponseModesSupported;
  j["grant_types_supported"] = m.GrantTypesSupported;
  j["code_challenge_methods_supported"] = m.CodeChallengeMethodsSupported;
  j["ui_locales_supported"] = m.UILocalesSupported;
  j["display_values_supported"] = m.DisplayValuesSupported;
  j["request_object_signing_alg_values_supported"] = m.RequestObjectSigningAlgValuesSupported;
  j["authorization_response_iss_parameter_supported"] = m.AuthorizationResponseISSParameterSupported;
  j["request_object_encryption_alg_values_supported"] = m.RequestObjectEncryptionAlgValuesSupported;
  j["request_object_encryption_enc_values_supported"] = m.RequestObjectEncryptionEncValuesSupported;
  j["jwks_uri"] = m.JwksUri;
  j["authorization_endpoint"] = m.AuthorizationEndpoint;
  j["token_endpoint"] = m.TokenEndpoint;
  j["token_endpoint_auth_methods_supported"] = m.TokenEndpointAuthMethodsSupported;
  j["token_endpoint_auth_signing_alg_values_supported"] = m.TokenEndpointAuthSigningAlgValuesSupported;
  j["revocation_endpoint"] = m.RevocationEndpoint;
  j["introspection_endpoint"] = m.IntrospectionEndpoint;
  j["pushed_authorization_request_endpoint"] = m.PushedAuthorizationRequestEndpoint;
  j["require_pushed_authorization_requests"] = m.RequirePushedAuthorizationRequests;
  j["dpop_signing_alg_values_supported"] = m.DpopSigningAlgValuesSupported;
  j["protected_resources"] = m.ProtectedResources;
  j["client_id_metadata_document_supported"] = m.ClientIDMetadataDocumentSupported;
  return j.dump();
}

// Runs the checks in order and returns the first failure, so only one problem is reported at a
// time. The issuer is tied to the address the document came from first; then come the features
// this client depends on. It changes nothing and makes no requests.
platform::Status AuthorizationServerMetadata::Validate(const Url* metadata_url) const {
  // Tested before anything else because the host comparison below dereferences it.
  if (metadata_url == nullptr) return fail("metadataUrl was nil");
  auto iss = detail::ParseUrl(Issuer);
  if (!iss) return std::unexpected(iss.error());
  // The hosts are compared as exact strings, so a document fetched from one host cannot name
  // another, not even a subdomain, as its issuer.
  if (iss->host != metadata_url->host) return fail("issuer hostname does not match metadata url hostname");
  if (iss->scheme != "https") return fail("issuer url is not https");
  // Even an explicit port counts; the parsed issuer must have none.
  if (!iss->port.empty()) return fail("issuer port is not empty");
  // An issuer with or without the final slash is accepted; any longer path, such as "/auth", is
  // refused.
  if (!iss->path.empty() && iss->path != "/") return fail("issuer path is not /");
  if (!iss->query.empty()) return fail("issuer url params are not empty");
  if (!contains(ResponseTypesSupported, "code")) return fail("`code` is not in response_types_supported");
  if (!contains(GrantTypesSupported, "authorization_code")) {
    return fail("`authorization_code` is not in grant_types_supported");
  }
  if (!contains(GrantTypesSupported, "refresh_token")) return fail("`refresh_token` is not in grant_types_supported");
  if (!contains(CodeChallengeMethodsSupported, "S256")) {
    return fail("`S256` is not in code_challenge_methods_supported");
  }
  // Both this method and private_key_jwt below must be listed; one of them alone is not enough.
  if (!contains(TokenEndpointAuthMethodsSupported, "none")) {
    return fail("`none` is not in token_endpoint_auth_methods_supported");
  }
  if (!contains(TokenEndpointAuthMethodsSupported, "private_key_jwt")) {
    return fail("`private_key_jwt` is not in token_endpoint_auth_methods_supported");
  }
  // ES256 is the algorithm ClientAssertionJwt signs with; the DPoP list further down is checked
  // for the same reason, for the proofs.
  if (!contains(TokenEndpointAuthSigningAlgValuesSupported, "ES256")) {
    return fail("`ES256` is not in token_endpoint_auth_signing_alg_values_supported");
  }
  if (!contains(ScopesSupported, "atproto")) return fail("`atproto` is not in scopes_supported");
  if (!AuthorizationResponseISSParameterSupported)
    return fail("authorization_response_iss_parameter_supported is not true");
  if (PushedAuthorizationRequestEndpoint.empty()) return fail("pushed_authorization_request_endpoint is empty");
  if (!RequirePushedAuthorizationRequests) return fail("require_pushed_authorization_requests is false");
  if (!contains(DpopSigningAlgValuesSupported, "ES256"))
    return fail("`ES256` is not in dpop_signing_alg_values_supported");
  // Unset passes and true passes; only an explicit false is refused. The first test also guards
  // the dereference.
  if (RequireRequestUriRegistration && !*RequireRequestUriRegistration) {
    return fail("require_request_uri_registration present in metadata and was false");
  }
  if (!ClientIDMetadataDocumentSupported) return fail("client_id_metadata_document_supported was false");
  return {};
}

// No member is required here: {} parses into a TokenResponse with its defaults, so an empty access
// token is not an error at this point.
platform::Result<TokenResponse> ParseTokenResponse(std::string_view json) {
  auto j = detail::ParseObject(json);
  if (!j) return std::unexpected(j.error());
  TokenResponse t;
  // The braced list runs all seven reads, left to right, before the loop looks at the first
  // result. The error returned is the first in that order: if access_token and scope both have a
  // wrong type, access_token is reported.
  for (auto s : {read(*j, "dpop_authserver_nonce", &t.DpopAuthNonce), read(*j, "access_token", &t.AccessToken),
                 read(*j, "refresh_token", &t.RefreshToken), read(*j, "expires_in", &t.ExpiresIn),
                 read(*j, "scope", &t.Scope), read(*j, "sub", &t.Sub), read(*j, "token_type", &t.TokenType)}) {
    if (!s) return std::unexpected(s.error());
  }
  return t;
}

}  // namespace qx::auth::atproto::oauth

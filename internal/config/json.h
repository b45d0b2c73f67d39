#pragma once
// The stored JSON form of the configuration entities (config.h) and session records
// (session.h): two-space indentation, keys in field order, the omit and null rules given
// with each field, times as RFC 3339 with fraction. No final line break.
//
//   std::string text = ToJson(api);                  // the text the database stores
//   auto back = FromJson<CallingApi>(text);          // Result<CallingApi>
//
// Reading accepts any valid JSON: unknown keys are ignored, a missing or null key leaves
// the field empty or absent, a top-level null gives an empty record. Errors (kind
// kInvalidArgument): empty text ("unexpected end of JSON input", the text a missing
// database row gives), invalid JSON, a value of the wrong type or out of range (the
// error names the key path).
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace qx::config {

// Writes the record as one JSON value into `w` (for documents that embed records).
void WriteJson(platform::json::Writer& w, const User& v);
void WriteJson(platform::json::Writer& w, const Certificate& v);
void WriteJson(platform::json::Writer& w, const ACMEProvider& v);
void WriteJson(platform::json::Writer& w, const Secret& v);
void WriteJson(platform::json::Writer& w, const ApplyHeader& v);
void WriteJson(platform::json::Writer& w, const ApplyQuery& v);
void WriteJson(platform::json::Writer& w, const JwtAuth& v);
void WriteJson(platform::json::Writer& w, const ApiOperation& v);
void WriteJson(platform::json::Writer& w, const CallingApi& v);
void WriteJson(platform::json::Writer& w, const BasicAuth& v);
void WriteJson(platform::json::Writer& w, const ATProtoAuth& v);
void WriteJson(platform::json::Writer& w, const APIKeyAuthority& v);
void WriteJson(platform::json::Writer& w, const APIKeyAuth& v);
void WriteJson(platform::json::Writer& w, const GrpcJsonTranscoder& v);
void WriteJson(platform::json::Writer& w, const ServingApi& v);
void WriteJson(platform::json::Writer& w, const OAuthClientParameter& v);
void WriteJson(platform::json::Writer& w, const OAuthClient& v);
void WriteJson(platform::json::Writer& w, const ATProtoClient& v);
void WriteJson(platform::json::Writer& w, const IngressHost& v);
void WriteJson(platform::json::Writer& w, const Block& v);
void WriteJson(platform::json::Writer& w, const OAuthCredential& v);
void WriteJson(platform::json::Writer& w, const ATProtoCredential& v);
void WriteJson(platform::json::Writer& w, const OAuthSession& v);

// The stored text of a record.
template <class T>
std::string ToJson(const T& v) {
  platform::json::Writer w;
  WriteJson(w, v);
  return w.Take();
}

// Reads a record from JSON text. Defined for every record type above.
template <class T>
platform::Result<T> FromJson(std::string_view text);

template <>
platform::Result<User> FromJson<User>(std::string_view text);
template <>
platform::Result<Certificate> FromJson<Certificate>(std::string_view text);
template <>
platform::Result<ACMEProvider> FromJson<ACMEProvider>(std::string_view text);
template <>
platform::Result<Secret> FromJson<Secret>(std::string_view text);
template <>
platform::Result<ApplyHeader> FromJson<ApplyHeader>(std::string_view text);
template <>
platform::Result<ApplyQuery> FromJson<ApplyQuery>(std::string_view text);
template <>
platform::Result<JwtAuth> FromJson<JwtAuth>(std::string_view text);
template <>
platform::Result<ApiOperation> FromJson<ApiOperation>(std::string_view text);
template <>
platform::Result<CallingApi> FromJson<CallingApi>(std::string_view text);
template <>
platform::Result<BasicAuth> FromJson<BasicAuth>(std::string_view text);
template <>
platform::Result<ATProtoAuth> FromJson<ATProtoAuth>(std::string_view text);
template <>
platform::Result<APIKeyAuthority> FromJson<APIKeyAuthority>(std::string_view text);
template <>
platform::Result<APIKeyAuth> FromJson<APIKeyAuth>(std::string_view text);
template <>
platform::Result<GrpcJsonTranscoder> FromJson<GrpcJsonTranscoder>(std::string_view text);
template <>
platform::Result<ServingApi> FromJson<ServingApi>(std::string_view text);
template <>
platform::Result<OAuthClientParameter> FromJson<OAuthClientParameter>(std::string_view text);
template <>
platform::Result<OAuthClient> FromJson<OAuthClient>(std::string_view text);
template <>
platform::Result<ATProtoClient> FromJson<ATProtoClient>(std::string_view text);
template <>
platform::Result<IngressHost> FromJson<IngressHost>(std::string_view text);
template <>
platform::Result<Block> FromJson<Block>(std::string_view text);
template <>
platform::Result<OAuthCredential> FromJson<OAuthCredential>(std::string_view text);
template <>
platform::Result<ATProtoCredential> FromJson<ATProtoCredential>(std::string_view text);
template <>
platform::Result<OAuthSession> FromJson<OAuthSession>(std::string_view text);

}  // namespace qx::config

/*
 * Converts the config and session records to JSON and back. Each record has a WriteJson, which
 * emits its members in a fixed order through helpers that settle what happens to empty or absent
 * fields, and a Read, which fetches the same keys through Fields. FromJson enters at Parse, which
 * passes the parsed tree to the record's Read; nested records and lists lead to further Read
 * calls, and the first mismatch is returned. Unknown members are ignored and missing ones are no
 * error, so a key spelled differently on the two sides loses its value silently.
 */
#include "internal/config/json.h"

#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/json/value.h"

namespace qx::config {
namespace {

using platform::Result;
using platform::Status;
using platform::json::Writer;
using J = nlohmann::json;

// ---- writing ----

void Value(Writer& w, const std::string& v) { w.String(v); }
// Text has to arrive as std::string. A string literal would choose this overload, because pointer
// to bool is a standard conversion and beats the one to std::string.
void Value(Writer& w, bool v) { w.Bool(v); }
void Value(Writer& w, uint32_t v) { w.Uint(v); }
void Value(Writer& w, int64_t v) { w.Int(v); }
// Times travel as RFC 3339 text with fractions of a second; the Read for Time parses the same
// format.
void Value(Writer& w, const platform::Time& v) { w.String(v.RFC3339Nano()); }
void Value(Writer& w, const std::vector<std::string>& v) { w.StringList(v); }
// Admits just the types that have a WriteJson, which is how a nested record gets into its parent.
// A field type with neither a matching overload nor a WriteJson fails to compile instead of being
// converted.
template <class T>
requires requires(Writer& w, const T& t) { WriteJson(w, t); }
void Value(Writer& w, const T& v) { WriteJson(w, v); }
// Lists of records come here, and each element goes back through Value to its WriteJson. A list of
// strings takes the overload above, since a plain function wins over a template that matches
// equally well.
template <class T>
void Value(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) Value(w, e);
  w.EndArray();
}

// The key has to go out before its value. The three helpers below come through here whenever they
// have a value to write.
template <class T>
void Always(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Value(w, v);
}
// Text or list left out when empty.
template <class T>
void OmitEmpty(Writer& w, std::string_view key, const T& v) {
  if (!v.empty()) Always(w, key, v);
}
// Checks presence alone: an optional that holds an empty string or an empty list is still written,
// so absent and empty remain distinct after reading back.
template <class T>
void OmitAbsent(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) Always(w, key, *v);
}
// The key appears in the output either way. Fields skips a null member, so null reads back as
// absent.
template <class T>
void NullAbsent(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    Always(w, key, *v);
  } else {
    w.Key(key).Null();
  }
}

// ---- reading ----

// Where a value sits in the document ("operations[2].path"). Made on the stack while
// reading; its text is built only for an error.
struct Path {
  // Points at a Path in a calling function's frame, so a Path must not outlive the call that made
  // its parent.
  const Path* parent = nullptr;
  std::string_view key;  // a member's key, or empty for a list element or the root
  size_t index = 0;      // a list element's position
  // Needed to tell the first list element from the root, as both have an empty key and index 0.
  bool element = false;

  // Recurses to the root first and then adds one step per level: the root gives "", the member
  // "operations" gives "operations", element 2 adds "[2]", and the member "path" adds ".path". The
  // dot is left out when nothing precedes it.
  std::string Str() const {
    std::string out = parent ? parent->Str() : std::string();
    if (element) {
      out += '[' + std::to_string(index) + ']';
    } else if (!key.empty()) {
      if (!out.empty()) out += '.';
      out += key;
    }
    return out;
  }
};

// Names the found type, the place and the wanted type. Text in the member "insecure" gives "json:
// cannot read string insecure into flag".
Status TypeError(std::string_view path, std::string_view want, const J& got) {
  return platform::Fail(platform::Sprintf("json: cannot read %s %s into %s", got.type_name(), path, want),
                        platform::ErrorKind::kInvalidArgument);
}
Status TypeError(const Path& path, std::string_view want, const J& got) { return TypeError(path.Str(), want, got); }

// Record readers, defined below; declared so nested records can read each other.
Status Read(const J& j, const Path& path, User& v);
Status Read(const J& j, const Path& path, Certificate& v);
Status Read(const J& j, const Path& path, ACMEProvider& v);
Status Read(const J& j, const Path& path, Secret& v);
Status Read(const J& j, const Path& path, ApplyHeader& v);
Status Read(const J& j, const Path& path, ApplyQuery& v);
Status Read(const J& j, const Path& path, JwtAuth& v);
Status Read(const J& j, const Path& path, ApiOperation& v);
Status Read(const J& j, const Path& path, CallingApi& v);
Status Read(const J& j, const Path& path, BasicAuth& v);
Status Read(const J& j, const Path& path, ATProtoAuth& v);
Status Read(const J& j, const Path& path, APIKeyAuthority& v);
Status Read(const J& j, const Path& path, APIKeyAuth& v);
Status Read(const J& j, const Path& path, GrpcJsonTranscoder& v);
Status Read(const J& j, const Path& path, ServingApi& v);
Status Read(const J& j, const Path& path, OAuthClientParameter& v);
Status Read(const J& j, const Path& path, OAuthClient& v);
Status Read(const J& j, const Path& path, ATProtoClient& v);
Status Read(const J& j, const Path& path, IngressHost& v);
Status Read(const J& j, const Path& path, Block& v);
Status Read(const J& j, const Path& path, OAuthCredential& v);
Status Read(const J& j, const Path& path, ATProtoCredential& v);
Status Read(const J& j, const Path& path, OAuthSession& v);

// The scalar readers convert nothing between types: the number 5 is not accepted as text, nor the
// text "true" as a flag.
Status Read(const J& j, const Path& path, std::string& out) {
  if (!j.is_string()) return TypeError(path, "text", j);
  out = j.get_ref<const std::string&>();
  return {};
}

Status Read(const J& j, const Path& path, bool& out) {
  if (!j.is_boolean()) return TypeError(path, "flag", j);
  out = j.get<bool>();
  return {};
}

// Accepts a whole number that fits Int and reports all else as a type error, including fractions
// such as 1.5. For uint32_t, 4294967295 passes and 4294967296 is refused. In both failing cases
// out keeps its value.
template <class Int>
Status ReadInt(const J& j, const Path& path, Int& out, std::string_view want) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(v);
      return {};
    }
  } else if (j.is_number_integer()) {
    // nlohmann stores parsed non-negative integers as unsigned, so negative ones end up here. For
    // uint32_t the minimum is 0 and -1 is refused; for int64_t it passes.
    const auto v = j.get<int64_t>();
    if (v >= static_cast<int64_t>(std::numeric_limits<Int>::min())) {
      out = static_cast<Int>(v);
      return {};
    }
  }
  return TypeError(path, want, j);
}

Status Read(const J& j, const Path& path, uint32_t& out) { return ReadInt(j, path, out, "port"); }
Status Read(const J& j, const Path& path, int64_t& out) { return ReadInt(j, path, out, "integer"); }

// Whole numbers are accepted too, so 3600 reads as 3600.0.
Status Read(const J& j, const Path& path, double& out) {
  if (!j.is_number()) return TypeError(path, "number", j);
  out = j.get<double>();
  return {};
}

Status Read(const J& j, const Path& path, platform::Time& out) {
  if (!j.is_string()) return TypeError(path, "time", j);
  auto t = platform::Time::ParseRFC3339(j.get_ref<const std::string&>());
  // The text was a string but not a time, so the time parser's own error is kept as the cause,
  // with the path in front to show which member it came from.
  if (!t) return std::unexpected(platform::Error::Wrap(platform::Sprintf("json: %s", path.Str()), t.error()));
  out = *t;
  return {};
}

// Replaces the contents of out. A null element becomes a default record instead of being dropped,
// so positions are kept: [null, {"id": "a"}] gives two elements, the first of them blank. A bad
// element ends the reading and leaves the earlier ones in out; Parse then discards the whole
// record.
template <class T>
Status Read(const J& j, const Path& path, std::vector<T>& out) {
  if (!j.is_array()) return TypeError(path, "list", j);
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T e{};
    if (!j[i].is_null()) {
      // Lives until the element has been read, long enough for paths built below it to refer to
      // it.
      const Path element{.parent = &path, .index = i, .element = true};
      if (auto s = Read(j[i], element, e); !s) return s;
    }
    out.push_back(std::move(e));
  }
  return {};
}

// Reads the members of one object; a missing or null member leaves its field as it is
// (empty or absent in a new record).
class Fields {
 public:
  // A value that is not an object sets the status at once, which turns the field calls that follow
  // into no-ops. The root has an empty path, so its message says "value": an array there gives
  // "json: cannot read array value into object".
  Fields(const J& j, const Path& path) : j_(j), path_(path) {
    if (!j.is_object()) {
      // Held in a named string because the view passed to TypeError points into it.
      const std::string where = path.Str();
      status_ = TypeError(where.empty() ? std::string_view("value") : std::string_view(where), "object", j);
    }
  }

  // Returns the object itself, so a record's Read is one chain of (key, field) calls ending in
  // status(). Read is chosen by the field's type.
  template <class T>
  Fields& operator()(std::string_view key, T& out) {
    if (const J* m = Member(key)) Apply(*m, key, out);
    return *this;
  }
  // Preferred over the general form for optionals, being the more specialised template. The value
  // is read into a temporary and moved in on success, so a failed read leaves the optional
  // untouched.
  template <class T>
  Fields& operator()(std::string_view key, std::optional<T>& out) {
    if (const J* m = Member(key)) {
      T v{};
      Apply(*m, key, v);
      if (status_) out = std::move(v);
    }
    return *this;
  }

  Status status() const { return status_; }

 private:
  // Null and missing members look the same to callers. After an error it finds nothing, so later
  // fields are skipped and the first error is the one reported.
  const J* Member(std::string_view key) const {
    if (!status_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Extends the path by this member's key for the duration of one Read.
  template <class T>
  void Apply(const J& m, std::string_view key, T& out) {
    const Path member{.parent = &path_, .key = key};
    if (auto s = Read(m, member, out); !s) status_ = s;
  }

  // Both references belong to the caller. A Fields is meant for use within one expression, as the
  // Read functions do, and status() returns a copy that outlives it.
  const J& j_;
  const Path& path_;
  Status status_;
};

// Text that is not valid JSON fails with the parser's error. The JSON value null is accepted and
// gives a default record, in line with null members leaving their fields alone.
template <class T>
Result<T> Parse(std::string_view text) {
  auto j = platform::json::Parse(text);
  if (!j) return std::unexpected(j.error());
  T v{};
  if (j->is_null()) return v;
  // The empty Path is the root. As a temporary it lasts until this Read has returned, and the
  // nested paths point to it.
  if (auto s = Read(*j, Path{}, v); !s) return std::unexpected(s.error());
  return v;
}

}  // namespace

// ---- records ----

void WriteJson(Writer& w, const User& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  // Leaving out an empty key loses nothing, because a missing member leaves the field empty in a
  // new record.
  OmitEmpty(w, "public_key", v.PublicKey);
  w.EndObject();
}
namespace {
// Has to be in the unnamed namespace, like its declaration above. Defined directly in qx::config
// it would be a second function, and calls would become ambiguous. The same holds for the record
// readers below.
Status Read(const J& j, const Path& path, User& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("public_key", v.PublicKey).status();
}
}  // namespace

void WriteJson(Writer& w, const Certificate& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitAbsent(w, "domain", v.Domain);
  OmitAbsent(w, "authority", v.Authority);
  OmitAbsent(w, "private_key", v.PrivateKey);
  // Written even when empty, so consumers find the member in each certificate; for this reader an
  // empty and a missing one are equal.
  Always(w, "contents", v.Contents);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, Certificate& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("domain", v.Domain)("authority", v.Authority)(
             "private_key", v.PrivateKey)("contents", v.Contents)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const ACMEProvider& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitAbsent(w, "email", v.Email);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ACMEProvider& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("email", v.Email).status();
}
}  // namespace

void WriteJson(Writer& w, const Secret& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  Always(w, "value", v.Value);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, Secret& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("value", v.Value).status();
}
}  // namespace

void WriteJson(Writer& w, const ApplyHeader& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "value", v.Value);
  OmitAbsent(w, "secret", v.Secret);
  OmitAbsent(w, "service_account", v.ServiceAccount);
  // A present empty list is kept here, while the HCL writer drops it.
  OmitAbsent(w, "scopes", v.Scopes);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ApplyHeader& v) {
  return Fields(j, path)("id", v.Id)("value", v.Value)("secret", v.Secret)("service_account", v.ServiceAccount)(
             "scopes", v.Scopes)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const ApplyQuery& v) {
  w.BeginObject();
  // The one id in these records that is left out when empty; the others are written regardless.
  OmitEmpty(w, "id", v.Id);
  OmitAbsent(w, "value", v.Value);
  OmitAbsent(w, "secret", v.Secret);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ApplyQuery& v) {
  return Fields(j, path)("id", v.Id)("value", v.Value)("secret", v.Secret).status();
}
}  // namespace

void WriteJson(Writer& w, const JwtAuth& v) {
  w.BeginObject();
  // Without a URL the record becomes {"jwks_url":null}, not an empty object. It still reads back
  // as a present JwtAuth whose URL is absent.
  NullAbsent(w, "jwks_url", v.JwksUrl);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, JwtAuth& v) { return Fields(j, path)("jwks_url", v.JwksUrl).status(); }
}  // namespace

void WriteJson(Writer& w, const ApiOperation& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitEmpty(w, "method", v.Method);
  OmitEmpty(w, "path", v.Path);
  OmitAbsent(w, "description", v.Description);
  // An operation without headers has no such member, and reading gives the empty list again.
  OmitEmpty(w, "apply_headers", v.ApplyHeaders);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ApiOperation& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("method", v.Method)("path", v.Path)("description", v.Description)(
             "apply_headers", v.ApplyHeaders)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const CallingApi& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitEmpty(w, "target", v.Target);
  // A present false is written as false, unlike in the HCL form, where it is dropped.
  OmitAbsent(w, "insecure", v.Insecure);
  OmitAbsent(w, "port", v.Port);
  OmitAbsent(w, "protocol", v.Protocol);
  // List members have plural keys, while the HCL blocks that repeat are singular: apply_header
  // there is apply_headers here.
  OmitEmpty(w, "apply_headers", v.ApplyHeader);
  OmitEmpty(w, "apply_queries", v.ApplyQuery);
  OmitAbsent(w, "require_jwt", v.RequireJwt);
  OmitEmpty(w, "operations", v.Operations);
  w.EndObject();
}
namespace {
// The keys have to match those in WriteJson, but the order of the calls matters just for which of
// several errors is reported.
Status Read(const J& j, const Path& path, CallingApi& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("target", v.Target)("insecure", v.Insecure)("port", v.Port)(
             "protocol", v.Protocol)("apply_headers", v.ApplyHeader)("apply_queries", v.ApplyQuery)(
             "require_jwt", v.RequireJwt)("operations", v.Operations)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const BasicAuth& v) {
  w.BeginObject();
  // With no users the result is {}, which the enclosing record still writes, so the requirement
  // itself survives a round trip.
  OmitAbsent(w, "users", v.Users);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, BasicAuth& v) { return Fields(j, path)("users", v.Users).status(); }
}  // namespace

void WriteJson(Writer& w, const ATProtoAuth& v) {
  w.BeginObject();
  OmitAbsent(w, "handles", v.Handles);
  OmitAbsent(w, "dids", v.Dids);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ATProtoAuth& v) {
  return Fields(j, path)("handles", v.Handles)("dids", v.Dids).status();
}
}  // namespace

void WriteJson(Writer& w, const APIKeyAuthority& v) {
  w.BeginObject();
  OmitAbsent(w, "address", v.Address);
  OmitAbsent(w, "service_account", v.ServiceAccount);
  OmitAbsent(w, "scopes", v.Scopes);
  OmitAbsent(w, "service", v.Service);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, APIKeyAuthority& v) {
  return Fields(j, path)("address", v.Address)("service_account", v.ServiceAccount)("scopes", v.Scopes)("service",
                                                                                                        v.Service)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const APIKeyAuth& v) {
  w.BeginObject();
  OmitAbsent(w, "users", v.Users);
  // A present authority is written as a nested object through its own WriteJson, even if none of
  // its fields are set.
  OmitAbsent(w, "authority", v.Authority);
  OmitAbsent(w, "exclude", v.Exclude);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, APIKeyAuth& v) {
  return Fields(j, path)("users", v.Users)("authority", v.Authority)("exclude", v.Exclude).status();
}
}  // namespace

void WriteJson(Writer& w, const GrpcJsonTranscoder& v) {
  w.BeginObject();
  // Null stands for absent and [] for a present empty list. The HCL form has just [] for both, so
  // this distinction survives in JSON alone.
  NullAbsent(w, "services", v.Services);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, GrpcJsonTranscoder& v) {
  return Fields(j, path)("services", v.Services).status();
}
}  // namespace

void WriteJson(Writer& w, const ServingApi& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitEmpty(w, "backend", v.Backend);
  OmitAbsent(w, "port", v.Port);
  OmitAbsent(w, "tunnel", v.Tunnel);
  OmitAbsent(w, "protocol", v.Protocol);
  // For the three require members and grpc_json, presence alone carries information, so they are
  // omitted when absent and not when their contents are empty.
  OmitAbsent(w, "require_basic", v.RequireBasic);
  OmitAbsent(w, "require_atproto", v.RequireATProto);
  OmitAbsent(w, "require_apikey", v.RequireAPIKey);
  OmitAbsent(w, "grpc_json", v.GrpcJsonTranscoder);
  OmitEmpty(w, "operations", v.Operations);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ServingApi& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("backend", v.Backend)("port", v.Port)("tunnel", v.Tunnel)(
             "protocol", v.Protocol)("require_basic", v.RequireBasic)("require_atproto", v.RequireATProto)(
             "require_apikey", v.RequireAPIKey)("grpc_json", v.GrpcJsonTranscoder)("operations", v.Operations)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const OAuthClientParameter& v) {
  w.BeginObject();
  Always(w, "name", v.Name);
  Always(w, "value", v.Value);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, OAuthClientParameter& v) {
  return Fields(j, path)("name", v.Name)("value", v.Value).status();
}
}  // namespace

void WriteJson(Writer& w, const OAuthClient& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitAbsent(w, "description", v.Description);
  OmitEmpty(w, "client_id", v.ClientID);
  OmitEmpty(w, "client_secret", v.ClientSecret);
  OmitAbsent(w, "server", v.Server);
  OmitEmpty(w, "authorize_url", v.AuthorizeURL);
  OmitEmpty(w, "access_token_url", v.AccessTokenURL);
  // Parameters are an array of name and value objects, not one object keyed by name, which
  // preserves their order and repeated names.
  OmitEmpty(w, "authorize_parameters", v.AuthorizeParameters);
  OmitEmpty(w, "access_token_parameters", v.AccessTokenParameters);
  OmitAbsent(w, "scopes", v.Scopes);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, OAuthClient& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("description", v.Description)("client_id", v.ClientID)(
             "client_secret", v.ClientSecret)("server", v.Server)("authorize_url", v.AuthorizeURL)(
             "access_token_url", v.AccessTokenURL)("authorize_parameters", v.AuthorizeParameters)(
             "access_token_parameters", v.AccessTokenParameters)("scopes", v.Scopes)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const ATProtoClient& v) {
  w.BeginObject();
  OmitAbsent(w, "name", v.Name);
  OmitAbsent(w, "scopes", v.Scopes);
  // A present 0 is written here, whereas the HCL writer treats 0 as unset.
  OmitAbsent(w, "local", v.Local);
  OmitAbsent(w, "key", v.Key);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ATProtoClient& v) {
  return Fields(j, path)("name", v.Name)("scopes", v.Scopes)("local", v.Local)("key", v.Key).status();
}
}  // namespace

void WriteJson(Writer& w, const IngressHost& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  OmitAbsent(w, "name", v.Name);
  OmitEmpty(w, "backend", v.Backend);
  OmitAbsent(w, "protocol", v.Protocol);
  // An error inside a client shows the full way down, as in "oauth_clients[0].client_id", since
  // each level adds its own Path.
  OmitEmpty(w, "oauth_clients", v.OAuthClients);
  OmitAbsent(w, "atproto_client", v.ATProtoClient);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, IngressHost& v) {
  return Fields(j, path)("id", v.Id)("name", v.Name)("backend", v.Backend)("protocol", v.Protocol)(
             "oauth_clients", v.OAuthClients)("atproto_client", v.ATProtoClient)
      .status();
}
}  // namespace

void WriteJson(Writer& w, const Block& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  // All four members appear in each block: one with nothing but an id gives null for prefix_len,
  // description and created.
  NullAbsent(w, "prefix_len", v.PrefixLen);
  NullAbsent(w, "description", v.Description);
  NullAbsent(w, "created", v.Created);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, Block& v) {
  return Fields(j, path)("id", v.Id)("prefix_len", v.PrefixLen)("description", v.Description)("created", v.Created)
      .status();
}
}  // namespace

// This record and the two after it use camel case keys such as accessToken, unlike the snake case
// of the config records. Both sides of the pair have to keep that spelling.
void WriteJson(Writer& w, const OAuthCredential& v) {
  w.BeginObject();
  Always(w, "provider", v.Provider);
  OmitEmpty(w, "client", v.Client);
  OmitEmpty(w, "scope", v.Scope);
  OmitEmpty(w, "accessToken", v.AccessToken);
  OmitEmpty(w, "tokenType", v.TokenType);
  OmitEmpty(w, "identityToken", v.IdentityToken);
  // Written directly because Value has no overload for double; a call with one would be ambiguous
  // between the bool and integer overloads. Zero is left out, as empty text is.
  if (v.ExpiresIn != 0) w.Key("expiresIn").Double(v.ExpiresIn);
  OmitEmpty(w, "refreshToken", v.RefreshToken);
  Always(w, "redirect", v.Redirect);
  Always(w, "created", v.Created);
  Always(w, "updated", v.Updated);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, OAuthCredential& v) {
  return Fields(j, path)("provider", v.Provider)("client", v.Client)("scope", v.Scope)("accessToken", v.AccessToken)(
             "tokenType", v.TokenType)("identityToken", v.IdentityToken)("expiresIn", v.ExpiresIn)(
             "refreshToken", v.RefreshToken)("redirect", v.Redirect)("created", v.Created)("updated", v.Updated)
      .status();
}
}  // namespace

// All members are written, even when empty, so the set of keys does not depend on how much of the
// credential has been filled in.
void WriteJson(Writer& w, const ATProtoCredential& v) {
  w.BeginObject();
  Always(w, "handle", v.Handle);
  Always(w, "did", v.Did);
  Always(w, "issuer", v.Issuer);
  Always(w, "pds", v.Pds);
  Always(w, "state", v.State);
  Always(w, "pkceVerifier", v.PkceVerifier);
  Always(w, "dpopPrivateJwk", v.DpopPrivateJwk);
  Always(w, "dpopAuthNonce", v.DpopAuthNonce);
  Always(w, "dpopAccessNonce", v.DpopAccessNonce);
  Always(w, "accessToken", v.AccessToken);
  Always(w, "refreshToken", v.RefreshToken);
  Always(w, "expiration", v.Expiration);
  Always(w, "redirect", v.Redirect);
  w.EndObject();
}
namespace {
Status Read(const J& j, const Path& path, ATProtoCredential& v) {
  return Fields(j, path)("handle", v.Handle)("did", v.Did)("issuer", v.Issuer)("pds", v.Pds)("state", v.State)(
             "pkceVerifier", v.PkceVerifier)("dpopPrivateJwk", v.DpopPrivateJwk)("dpopAuthNonce", v.DpopAuthNonce)(
             "dpopAccessNonce", v.DpopAccessNonce)("accessToken", v.AccessToken)("refreshToken", v.RefreshToken)(
             "expiration", v.Expiration)("redirect", v.Redirect)
      .status();
}
}  // namespace

// Nests the two credential records above. With no OAuth credentials the list is left out, and the
// single atprotoCredential is an object or is left out.
void WriteJson(Writer& w, const OAuthSession& v) {
  w.BeginObject();
  Always(w, "id", v.Id);
  Always(w, "host", v.Host);
  OmitEmpty(w, "oauthCredentials", v.OAuthCredentials);
  OmitAbsent(w, "atprotoCredential", v.ATProtoCredential);
  Always(w, "created", v.Created);
  Always(w, "updated", v.Updated);
  Always(w, "expires", v.Expires);
  w.EndObject();
}
namespace {
// A malformed time in the second credential is reported at "oauthCredentials[1].created": the list
// reader adds the index and the credential's own Fields adds the key.
Status Read(const J& j, const Path& path, OAuthSession& v) {
  return Fields(j, path)("id", v.Id)("host", v.Host)("oauthCredentials", v.OAuthCredentials)(
             "atprotoCredential", v.ATProtoCredential)("created", v.Created)("updated", v.Updated)("expires", v.Expires)
      .status();
}
}  // namespace

// Defines FromJson for one record as an explicit specialisation that forwards to Parse, which
// stays private to this source. A new record needs a line in the list below as well as its
// WriteJson and Read.
#define QX_CONFIG_FROM_JSON(T)                   \
  template <>                                    \
  Result<T> FromJson<T>(std::string_view text) { \
    return Parse<T>(text);                       \
  }
QX_CONFIG_FROM_JSON(User)
QX_CONFIG_FROM_JSON(Certificate)
QX_CONFIG_FROM_JSON(ACMEProvider)
QX_CONFIG_FROM_JSON(Secret)
QX_CONFIG_FROM_JSON(ApplyHeader)
QX_CONFIG_FROM_JSON(ApplyQuery)
QX_CONFIG_FROM_JSON(JwtAuth)
QX_CONFIG_FROM_JSON(ApiOperation)
QX_CONFIG_FROM_JSON(CallingApi)
QX_CONFIG_FROM_JSON(BasicAuth)
QX_CONFIG_FROM_JSON(ATProtoAuth)
QX_CONFIG_FROM_JSON(APIKeyAuthority)
QX_CONFIG_FROM_JSON(APIKeyAuth)
QX_CONFIG_FROM_JSON(GrpcJsonTranscoder)
QX_CONFIG_FROM_JSON(ServingApi)
QX_CONFIG_FROM_JSON(OAuthClientParameter)
QX_CONFIG_FROM_JSON(OAuthClient)
QX_CONFIG_FROM_JSON(ATProtoClient)
QX_CONFIG_FROM_JSON(IngressHost)
QX_CONFIG_FROM_JSON(Block)
QX_CONFIG_FROM_JSON(OAuthCredential)
QX_CONFIG_FROM_JSON(ATProtoCredential)
QX_CONFIG_FROM_JSON(OAuthSession)
#undef QX_CONFIG_FROM_JSON

}  // namespace qx::config

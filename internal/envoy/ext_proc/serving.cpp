// The serving processor: finds the serving API, names the operation, checks API keys
// (a hashed user list and an outside key service) and ATProto users, and passes the key
// user's name on in "user-name".
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "google/api/apikeys/v2/apikeys.pb.h"
#include "internal/cache/cache.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/loop.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"

namespace qx::envoy::ext_proc {

namespace {

namespace apikeys = ::google::api::apikeys::v2;

// Calls to the key service end after this long, so a silent service cannot hold the
// request (and Envoy's stream) forever.
constexpr auto kKeyServiceTimeout = std::chrono::seconds(10);

platform::Result<std::shared_ptr<const cache::ServingApiRecord>> lookupServingApi(const platform::Context& ctx,
                                                                                  std::string_view id) {
  if (auto cached = cache::GetServingApi(id)) return cached;
  const uint64_t generation = cache::Generation();
  auto rx = storage::core::ReadOnlyConnection(ctx, "ext_proc lookup serving api");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  auto api = storage::core::GetServingApi(*rx, id);
  if (!api) return std::unexpected(api.error());
  return cache::SaveServingApi(id, std::move(*api), generation);
}

// "{SHA}" and the standard Base64 of the key's SHA-1 digest: htpasswd's SHA form.
std::string ShaHash(const std::string& key) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return "{SHA}" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

// The user of the last line of `users` ("name:hash") whose hash equals `hash`; "" when none.
std::string UserForHash(const std::string& users, const std::string& hash) {
  std::string found;
  size_t start = 0;
  while (start <= users.size()) {
    size_t end = users.find('\n', start);
    if (end == std::string::npos) end = users.size();
    const std::string_view line(users.data() + start, end - start);
    const size_t colon = line.find(':');
    // Exactly two parts: one ":" and no other.
    if (colon != std::string_view::npos && line.find(':', colon + 1) == std::string_view::npos &&
        line.substr(colon + 1) == hash) {
      found = std::string(line.substr(0, colon));
    }
    start = end + 1;
  }
  return found;
}

bool Contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// The identity headers an ingress host sets after sign-in are believed only from the local
// hop that carries them: a unix socket (no IP peer) or a loopback address. The serving
// listeners make that hop the connection's peer, never an X-Forwarded-For entry; an empty
// address (no attributes sent) names no hop.
bool TrustsIdentityHeaders(std::string_view source) {
  if (source.empty()) return false;
  if (source.starts_with('/') || source.starts_with('@')) return true;
  auto ip = SourceIP(source);
  if (!ip) return false;
  return ip->starts_with("127.") || *ip == "::1" || ip->starts_with("::ffff:127.");
}

// Basic authentication with a user list puts the checked user's name in "user-name".
bool BasicAuthNamesUser(const config::ServingApi& api) {
  return api.RequireBasic && !api.RequireBasic->Users.value_or("").empty();
}

// A message as protobuf JSON indented by two spaces, for the debug log.
platform::Result<std::string> IndentedJson(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, options);
  if (!status.ok()) return platform::Fail(std::string(status.message()));
  return out;
}

}  // namespace

Step ServingProcessor::ProcessRequestHeaders(const ProcessingRequest& req, bool may_block) {
  const auto* headers = &req.request_headers().headers();
  // 1. The request line, and whether its hop may carry identity headers.
  cap_.path = getHeaderValue(headers, ":path");
  cap_.method = getHeaderValue(headers, ":method");
  username.clear();
  const bool trusted = TrustsIdentityHeaders(attributeValue(req, "source.address"));
  if (!begun_) {
    begun_ = true;
    platform::log::Debugf("Handler id=%05d ext_proc serving request headers %s %s", gid, cap_.method, cap_.path);
  }

  // 2. The API; an unknown one never reaches the application and records nothing.
  if (!api) {
    const std::string id = getHeaderValue(headers, "proxy-api");
    if (!may_block) {
      api = cache::GetServingApi(id);
      if (!api) return std::nullopt;
    } else {
      auto found = lookupServingApi(ctx_, id);
      if (!found) {
        platform::log::Errorf("failed to find serving API configuration %s", id);
        return ImmediateResponse(500);
      }
      api = *found;
    }
  }
  // Only the key service blocks.
  if (!may_block && api->RequireAPIKey) {
    const auto& auth = *api->RequireAPIKey;
    if (auth.Authority && auth.Authority->Address) return std::nullopt;
  }

  // 3. The operation.
  operation = api->operations.Match(cap_.method, cap_.path);

  // 4. API keys.
  if (api->RequireAPIKey) {
    if (auto refused = CheckAPIKey(*api->RequireAPIKey, headers)) return *refused;
  }

  // 5. ATProto users, from identity headers only a local hop may set.
  if (api->RequireATProto) {
    const std::string handle = trusted ? getHeaderValue(headers, "user-handle") : "";
    const std::string did = trusted ? getHeaderValue(headers, "user-did") : "";
    const auto& auth = *api->RequireATProto;
    if (!(Contains(auth.Handles, handle) || Contains(auth.Dids, did))) {
      ProcessingResponse out = ImmediateResponse(303, "please sign in");
      AddHeader(out.mutable_immediate_response()->mutable_headers(), "location", "/@/signin");
      return out;
    }
  }

  // 6. Admitted: capture the request.
  CaptureRequest(req);

  // 7. Pass the key user's name on, replacing whatever the caller sent. From any other
  // hop, the caller's identity headers never reach the application; a name that basic
  // authentication forwarded stays.
  ProcessingResponse out;
  auto* common = out.mutable_request_headers()->mutable_response();
  if (!trusted) {
    auto* mutation = common->mutable_header_mutation();
    mutation->add_remove_headers("user-did");
    mutation->add_remove_headers("user-handle");
    if (username.empty() && !BasicAuthNamesUser(*api)) mutation->add_remove_headers("user-name");
  }
  if (!username.empty()) AddHeader(common->mutable_header_mutation(), "user-name", username, true);
  return out;
}

std::optional<ProcessingResponse> ServingProcessor::CheckAPIKey(const config::APIKeyAuth& auth,
                                                                const HeaderMap* headers) {
  const std::string key = getHeaderValue(headers, "api-key");
  if (auth.Users && !auth.Users->empty()) {
    if (key.empty()) return ImmediateResponse(401);
    username = UserForHash(*auth.Users, ShaHash(key));
    if (username.empty()) return ImmediateResponse(401);
  }
  if (auth.Authority && auth.Authority->Address) {
    platform::log::Debugf("Handler id=%05d ext_proc serving checking %s against key service %s", gid, cap_.path,
                          *auth.Authority->Address);
    // The exclusion list spares only the key service, and only for the exact path.
    if (Contains(auth.Exclude, cap_.path)) return std::nullopt;
    return CheckKeyService(*auth.Authority->Address, key);
  }
  return std::nullopt;
}

std::optional<ProcessingResponse> ServingProcessor::CheckKeyService(const std::string& address,
                                                                    const std::string& key) {
  pendrel::Client client = pendrel::NewClient(pendrel::ClientOptions{.Address = address});
  struct Closer {
    const pendrel::Client& client;
    ~Closer() { client.Close(); }
  } closer{client};
  auto bounded = platform::Context::WithTimeout(ctx_, kKeyServiceTimeout);
  const platform::Context& ctx = bounded.ctx;
  struct Canceller {
    platform::Context::WithCancelResult& bounded;
    ~Canceller() { bounded.cancel(); }
  } canceller{bounded};

  apikeys::LookupKeyRequest lookup;
  lookup.set_key_string(key);
  auto looked = pendrel::CallUnary<apikeys::LookupKeyResponse>(ctx, client, "/google.api.apikeys.v2.ApiKeys/LookupKey",
                                                               pendrel::NewRequest(lookup));
  if (looked.err) {
    platform::log::Debugf("%s", *looked.err);
    return ImmediateResponse(401);
  }
  auto text = IndentedJson(looked.response.Msg);
  if (!text) {
    platform::log::Debugf("%s", text.error());
    return ImmediateResponse(500);
  }
  platform::log::Debugf("%s", *text);

  apikeys::GetKeyRequest get;
  get.set_name(looked.response.Msg.name());
  auto got =
      pendrel::CallUnary<apikeys::Key>(ctx, client, "/google.api.apikeys.v2.ApiKeys/GetKey", pendrel::NewRequest(get));
  if (got.err) {
    platform::log::Debugf("%s", *got.err);
    return ImmediateResponse(500);
  }
  // The key's own string is never logged.
  got.response.Msg.clear_key_string();
  text = IndentedJson(got.response.Msg);
  if (!text) {
    platform::log::Debugf("%s", text.error());
    return ImmediateResponse(500);
  }
  platform::log::Debugf("%s", *text);
  return std::nullopt;
}

Step ServingProcessor::ProcessResponseHeaders(const ProcessingRequest& req, bool) {
  platform::log::Debugf("Handler id=%05d ext_proc serving response headers", gid);
  CaptureResponse(&req.response_headers().headers());
  ProcessingResponse out;
  AddHeader(out.mutable_response_headers()->mutable_response()->mutable_header_mutation(), "proxy-version",
            VersionIdentifier());
  return out;
}

bool ServingProcessor::SaveTraffic(bool may_block) {
  if (!api) return true;
  return Post(may_block, [&] {
    auto t = Record(storage::traffic::TrafficServing);
    t.Api = api->Id;
    t.Operation = operation;
    return TrafficPost(std::move(t), std::nullopt);
  });
}

}  // namespace qx::envoy::ext_proc

/*
 * Turns a handle into a DID, and a DID into the endpoint of its "#atproto_pds" service. Handle
 * asks DNS first and falls back to a well-known file over HTTPS; Service fetches the DID document
 * and searches it. Both fetch through get, which follows redirects itself. The settings are one
 * global behind a mutex, and each step works on its own copy, so a change affects later steps but
 * not a fetch already running.
 */
#include "internal/auth/atproto/resolve/resolve.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

#include "internal/auth/atproto/resolve/settings.h"
#include "internal/auth/atproto/syntax/syntax.h"
#include "platform/base/format.h"
#include "platform/curl/client.h"

namespace qx::auth::atproto::resolve {

namespace {

// Counts redirects followed, not requests: hops 0 to 10 make up to 11 requests, and a redirect in
// the eleventh answer is an error.
constexpr int kMaxRedirects = 10;

// Guards g_settings, which must be reached only through CurrentSettings and SetSettings.
std::mutex g_mu;
Settings g_settings;

// Other 3xx codes, such as 300 and 304, go back to the caller as ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET with redirects followed (at most ten), bounded by the settings' time limit.
platform::Result<platform::curl::Response> get(const platform::Context& ctx, std::string url) {
  // One copy serves all hops, so the limits cannot change halfway through a chain.
  const Settings settings = CurrentSettings();
  platform::curl::Client client({.timeout = settings.timeout, .max_body_bytes = settings.max_body_bytes});
  for (int hop = 0;; ++hop) {
    auto r = client.Get(ctx, url);
    if (!r || !IsRedirect(r->status)) return r;
    const std::string location = r->Get("location");
    // A redirect without a target is returned as it is; both callers then reject it because it is
    // not a 200.
    if (location.empty()) return r;
    if (hop == kMaxRedirects) {
      return platform::Fail(platform::Sprintf("Get %q: stopped after 10 redirects", url),
                            platform::ErrorKind::kNetwork);
    }
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) {
      return platform::Fail(platform::Sprintf("Get %q: bad redirect location %q", url, location),
                            platform::ErrorKind::kNetwork);
    }
    boost::urls::url next;
    if (auto rs = boost::urls::resolve(*base, *ref, next); !rs) {
      return platform::Fail(platform::Sprintf("Get %q: bad redirect location %q", url, location),
                            platform::ErrorKind::kNetwork);
    }
    next.remove_fragment();
    // The new address is also the base for a relative location in the next answer.
    url = std::string(next.buffer());
  }
}

// The DID named by the first TXT record that begins with "did=", up to a further "did=".
std::string DidFromTxt(const std::vector<std::string>& records) {
  for (const auto& r : records) {
    // The first match settles it, even if nothing follows "did=". The empty result then sends
    // Handle on to HTTPS.
    if (!r.starts_with("did=")) continue;
    const std::string rest = r.substr(4);
    // "did=did:plc:abcdid=x" gives "did:plc:abc". With no second marker, find returns npos and
    // substr keeps the whole rest.
    return rest.substr(0, rest.find("did="));
  }
  return "";
}

// The last "serviceEndpoint" whose "id" is exactly "#atproto_pds". Other members are
// ignored; a member of the wrong type fails like a decoding error.
platform::Result<std::string> PdsEndpoint(const nlohmann::json& doc) {
  // A null document is let through and treated like one without services, giving an empty endpoint
  // and no error.
  if (!doc.is_object() && !doc.is_null()) {
    return platform::Fail("json: cannot unmarshal DID document: not an object", platform::ErrorKind::kInvalidArgument);
  }
  std::string endpoint;
  if (!doc.is_object() || !doc.contains("service") || doc["service"].is_null()) return endpoint;
  const auto& services = doc["service"];
  if (!services.is_array()) {
    return platform::Fail("json: cannot unmarshal \"service\": not a list", platform::ErrorKind::kInvalidArgument);
  }
  for (const auto& s : services) {
    if (s.is_null()) continue;
    if (!s.is_object()) {
      return platform::Fail("json: cannot unmarshal a service entry: not an object",
                            platform::ErrorKind::kInvalidArgument);
    }
    // All entries are checked, not just the matching one, so a malformed entry after the match
    // still fails the document. "type" is checked although its value is not used.
    for (const char* key : {"id", "type", "serviceEndpoint"}) {
      if (s.contains(key) && !s[key].is_string() && !s[key].is_null()) {
        return platform::Fail(platform::Sprintf("json: cannot unmarshal %q of a service entry: not a text", key),
                              platform::ErrorKind::kInvalidArgument);
      }
    }
    // The null default covers a missing "id", so s["id"] is read only when it exists.
    if (s.value("id", nlohmann::json()).is_string() && s["id"] == "#atproto_pds") {
      const auto& e = s.value("serviceEndpoint", nlohmann::json());
      // A later match replaces an earlier one, even with nothing: if the second has a null or
      // missing serviceEndpoint, the result is empty.
      endpoint = e.is_string() ? e.get<std::string>() : "";
    }
  }
  return endpoint;
}

}  // namespace

// Returns a copy made under the lock, so callers can use it without holding the mutex.
Settings CurrentSettings() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

// Taken by value and moved in, so the caller's copying happens before the lock is held.
void SetSettings(Settings settings) {
  std::lock_guard lock(g_mu);
  g_settings = std::move(settings);
}

void ResetSettings() { SetSettings(Settings{}); }

platform::Result<std::string> Handle(const platform::Context& ctx, std::string_view handle) {
  // Checked first because the handle becomes part of both a DNS name and a URL.
  if (auto h = syntax::ParseHandle(handle); !h) return std::unexpected(h.error());
  std::string did;
  // A failed lookup is not reported; like a missing record, it leaves did empty and the HTTPS
  // route is tried.
  if (auto records = LookupTXT("_atproto." + std::string(handle))) did = DidFromTxt(*records);
  if (!did.empty()) return did;

  auto r = get(ctx, "https://" + std::string(handle) + "/.well-known/atproto-did");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return platform::Fail("unable to resolve handle", platform::ErrorKind::kNotFound);
  // The body, untrimmed, is the DID.
  if (!syntax::ParseDID(r->body)) return platform::Fail("unable to resolve handle", platform::ErrorKind::kNotFound);
  return std::move(r->body);
}

// The DID's prefix decides where the document is fetched from; both kinds then share the same
// status check, parsing and search.
platform::Result<std::string> Service(const platform::Context& ctx, std::string_view did) {
  std::string url;
  if (did.starts_with("did:plc:")) {
    // The whole DID is the path, so did:plc:abc is fetched from the directory's address plus
    // "/did:plc:abc".
    url = CurrentSettings().plc_directory + "/" + std::string(did);
  } else if (did.starts_with("did:web:")) {
    // Taken literally: a percent-encoded port stays encoded.
    url = "https://" + std::string(did.substr(8)) + "/.well-known/did.json";
  } else {
    return platform::Fail("did was not a supported did type", platform::ErrorKind::kInvalidArgument);
  }
  auto r = get(ctx, url);
  if (!r) return std::unexpected(r.error());
  // The same message covers did:web, where no registry was asked.
  if (r->status != 200) {
    return platform::Fail("could not find identity in plc registry", platform::ErrorKind::kNotFound);
  }
  // One JSON value is read from the body; what follows it is not looked at.
  nlohmann::json doc;
  // Extraction throws on malformed or empty input; catching it here keeps to the Result style of
  // the other failures.
  try {
    std::istringstream in(r->body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(e.what(), platform::ErrorKind::kInvalidArgument);
  }
  auto endpoint = PdsEndpoint(doc);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Empty covers three cases: no service list, no entry with the wanted id, and a matching entry
  // without an endpoint.
  if (endpoint->empty()) {
    return platform::Fail("could not find atproto_pds service in identity services", platform::ErrorKind::kNotFound);
  }
  return std::move(*endpoint);
}

}  // namespace qx::auth::atproto::resolve

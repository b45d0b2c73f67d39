/*
 * Drives certificate issuance over ACME: a signed request carries each step, and the JSON answer
 * supplies the URL for the next. Apart from the directory and nonce reads, all traffic goes
 * through Post, which spends the one stored nonce, signs with the account key and retries when the
 * server refuses the nonce. ReadDirectory must have filled the endpoint URLs first, which
 * Client::New ensures. Obtain then strings together the order, one Authorize per authorization,
 * finalization and the download, with Poll waiting on the server in between under a single shared
 * deadline.
 */
#include "platform/acme/acme.h"

#include <algorithm>
#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/curl/client.h"
#include "platform/jose/ossl.h"
#include "platform/json/value.h"

namespace platform::acme {
namespace {

using jose::ossl::OpensslError;

// Counts retries, not requests: attempts 0 to 4 may go round again and attempt 5 is the last, so
// one Post sends at most six requests.
constexpr int kBadNonceRetries = 5;
constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";

// For answers the client cannot use, as opposed to ProblemError, which reports refusals the server
// states by status code.
Error InvalidAnswer(std::string what) { return Error("acme: " + std::move(what), ErrorKind::kInvalidArgument); }

// Gives an empty string for a missing member, a member of another type, and a `j` that is not an
// object, since find() then returns end(). Callers can therefore pass the null json of a non-JSON
// answer and need only test for empty.
std::string Text(const nlohmann::json& j, const char* member) {
  auto it = j.find(member);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "acme: error: 403 :: urn:...:unauthorized :: detail" from a problem document (RFC 7807).
Error ProblemError(int status, const nlohmann::json& problem, std::string_view body) {
  // An answer that is not a JSON object, such as a proxy's HTML page, leaves the type empty and
  // puts the first 200 bytes of the body in place of the detail. ResolveAccountByKey searches the
  // finished message for the type, so the type has to stay in the text.
  std::string type = problem.is_object() ? Text(problem, "type") : std::string();
  std::string detail = problem.is_object() ? Text(problem, "detail") : std::string(body.substr(0, 200));
  return Error(Sprintf("acme: error: %d :: %s :: %s", status, type, detail), ErrorKind::kPermission, status);
}

// Builds a DER-encoded certificate request signed with `key`. `domains` must not be empty because
// the first one becomes the common name; Obtain checks this before it gets here.
Result<std::string> MakeCsr(const jose::Key& key, const std::vector<std::string>& domains) {
  using jose::ossl::X509ReqPtr;
  X509ReqPtr req(X509_REQ_new());
  if (!req) return std::unexpected(OpensslError("csr"));
  // Version 0 is the encoding of PKCS#10 version 1.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The first -1 lets OpenSSL measure the C string, the second appends the entry at the end of the
  // name, and 0 puts it in a set of its own.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domains[0].c_str()), -1,
                             -1, 0);
  std::string san;
  // Two domains give "DNS:a.example,DNS:b.example". The common name is listed here again, since
  // clients match host names against the alternative names.
  for (const auto& d : domains) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) {
    // Nothing has been pushed yet, so freeing the stack alone is enough.
    sk_X509_EXTENSION_free(exts);
    return std::unexpected(OpensslError("csr: subject alternative names"));
  }
  sk_X509_EXTENSION_push(exts, ext);
  int ok = X509_REQ_add_extensions(req.get(), exts);
  // The extensions were encoded into the request, not handed over, so the stack and its element
  // are freed here. This happens before `ok` is tested so that the failure path frees them too.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // The public key goes in before signing because the signature covers it. X509_REQ_sign returns
  // the signature length, hence the test for <= 0 where the other calls are compared with 1.
  if (ok != 1 || X509_REQ_set_pubkey(req.get(), key.native()) != 1 ||
      X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) {
    return std::unexpected(OpensslError("csr: sign"));
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which must go back through OPENSSL_free
  // once it is copied.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return std::unexpected(OpensslError("csr: encode"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Splits a PEM chain after its first certificate.
std::pair<std::string, std::string> SplitChain(const std::string& pem) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t end = pem.find(kEnd);
  // Without an end marker the whole text counts as the first certificate and the issuer part is
  // empty.
  if (end == std::string::npos) return {pem, {}};
  end += kEnd.size();
  while (end < pem.size() && (pem[end] == '\n' || pem[end] == '\r')) ++end;
  // The line breaks after the marker stay with the first part, so the second starts directly at
  // the next certificate and the two parts joined give the input back unchanged.
  return {pem.substr(0, end), pem.substr(end)};
}

}  // namespace

struct Client::Impl {
  Config config;
  curl::Client http;
  // Null until SetHttp01Provider is called. Obtain checks it once, which is why Authorize uses it
  // without a test.
  Http01Provider* provider = nullptr;
  // Directory.
  std::string new_nonce_url, new_account_url, new_order_url;
  std::string nonce;  // the last Replay-Nonce received, unused so far

  // `http` is initialized from `config`, not from the moved-from `c`, so `config` must stay
  // declared before `http`. The body limit works out at 4 * 1048576 = 4194304 bytes.
  explicit Impl(Config c)
      : config(std::move(c)), http(curl::Options{.timeout = config.http_timeout, .max_body_bytes = 4 << 20}) {}

  struct Answer {
    int status = 0;
    std::string location;
    std::string content_type;
    std::string body;
    nlohmann::json json;  // null unless the body is JSON
  };

  // A response without the header leaves the stored nonce as it was.
  void TakeNonce(const curl::Response& r) {
    if (auto n = r.Get("Replay-Nonce"); !n.empty()) nonce = n;
  }

  // Called only while `nonce` is empty, so a nonce that is non-empty afterwards must have come
  // from this response.
  Status FetchNonce(const Context& ctx) {
    auto r = http.Do(
        ctx, curl::Request{.method = "HEAD", .url = new_nonce_url, .headers = {{"User-Agent", config.user_agent}}});
    if (!r) return std::unexpected(Error::Wrap("acme: get nonce: " + r.error().message(), r.error()));
    TakeNonce(*r);
    if (nonce.empty()) return std::unexpected(InvalidAnswer("server sent no nonce"));
    return {};
  }

  // Turns a response into an Answer and stores its nonce, which is how one request supplies the
  // nonce for the next. The body is moved out of `r`, so the caller must not read it there
  // afterwards.
  Answer Read(curl::Response& r) {
    TakeNonce(r);
    Answer a{r.status, r.Get("Location"), r.Get("Content-Type"), std::move(r.body), nullptr};
    // The substring test covers both "application/json" and "application/problem+json". A body
    // that fails to parse leaves `json` null, and callers find that out through is_object() or an
    // empty Text().
    if (a.content_type.find("json") != std::string::npos) {
      if (auto j = json::Parse(a.body)) a.json = std::move(*j);
    }
    return a;
  }

  // POSTs a JWS to `url`; an empty payload is a POST-as-GET. The account key signs with
  // "jwk" before registration and with the account URL as "kid" afterwards. A refused
  // nonce is retried with the fresh one the refusal carries.
  Result<Answer> Post(const Context& ctx, const std::string& url, std::string_view payload, bool use_jwk,
                      std::string accept = "") {
    // Key and registration are asked of the user on every call, so a registration stored after the
    // client was made takes effect with the next request.
    const jose::Key& key = config.user->GetPrivateKey();
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) {
        if (auto s = FetchNonce(ctx); !s) return std::unexpected(s.error());
      }
      // The exchange empties the stored nonce before anything is sent. A nonce is valid for one
      // request, so even when the transfer fails it cannot be used again; the next round then
      // fetches a new one.
      jose::Header h{.nonce = std::exchange(nonce, std::string()), .url = url};
      if (use_jwk) {
        h.embed_jwk = true;
      } else {
        const Registration* reg = config.user->GetRegistration();
        if (!reg || reg->uri.empty())
          return std::unexpected(Error("acme: the account is not registered", ErrorKind::kInvalidArgument));
        h.kid = reg->uri;
      }
      // Signed anew on each attempt, because the nonce is part of what the signature covers.
      auto body = jose::SignFlattened(key, h, payload);
      if (!body) return std::unexpected(body.error());
      std::vector<curl::Header> headers = {{"Content-Type", "application/jose+json"},
                                           {"User-Agent", config.user_agent}};
      if (!accept.empty()) headers.push_back({"Accept", accept});
      auto r = http.Do(ctx, curl::Request{.method = "POST", .url = url, .headers = std::move(headers), .body = *body});
      if (!r) return std::unexpected(Error::Wrap(Sprintf("acme: post %s: %s", url, r.error().message()), r.error()));
      // Read comes before the status test because error answers carry a nonce as well, and the
      // retry below uses it.
      Answer a = Read(*r);
      if (a.status < 400) return a;
      // Only a refused nonce is retried; other errors go straight to the caller. With `json` null
      // the type is empty and does not match.
      if (Text(a.json, "type") == kBadNonce && attempt < kBadNonceRetries) {
        log::Debugf("acme: nonce refused by %s, retrying", url);
        continue;
      }
      return std::unexpected(ProblemError(a.status, a.json, a.body));
    }
  }

  Status ReadDirectory(const Context& ctx) {
    auto r = http.Get(ctx, config.directory_url, {{"User-Agent", config.user_agent}});
    if (!r) return std::unexpected(Error::Wrap("acme: get directory: " + r.error().message(), r.error()));
    Answer a = Read(*r);
    if (a.status != 200 || !a.json.is_object()) {
      return std::unexpected(Error(Sprintf("acme: get directory %s: status %d", config.directory_url, a.status),
                                   ErrorKind::kInvalidArgument));
    }
    new_nonce_url = Text(a.json, "newNonce");
    new_account_url = Text(a.json, "newAccount");
    new_order_url = Text(a.json, "newOrder");
    if (new_nonce_url.empty() || new_account_url.empty() || new_order_url.empty()) {
      return std::unexpected(InvalidAnswer("directory lacks newNonce, newAccount or newOrder"));
    }
    return {};
  }

  // Shared by Register and ResolveAccountByKey, which differ only in the request object. It signs
  // with the embedded public key because the account URL is not known until this answer arrives in
  // the Location header.
  Result<Registration> Account(const Context& ctx, const nlohmann::json& request) {
    auto a = Post(ctx, new_account_url, request.dump(), /*use_jwk=*/true);
    if (!a) return std::unexpected(a.error());
    if (a->location.empty() || !a->json.is_object()) return std::unexpected(InvalidAnswer("account without location"));
    Registration reg{a->location, Text(a->json, "status"), {}, a->body};
    // The contact list is optional; when it is absent, `reg.contact` stays empty.
    if (auto c = a->json.find("contact"); c != a->json.end() && c->is_array()) {
      for (const auto& v : *c) {
        if (v.is_string()) reg.contact.push_back(v.get<std::string>());
      }
    }
    return reg;
  }

  // Polls `url` (POST-as-GET) until its "status" is one of `done`, "invalid" or the
  // deadline passes; returns the last object.
  Result<nlohmann::json> Poll(const Context& ctx, const std::string& url, std::initializer_list<std::string_view> done,
                              Context::Clock::time_point deadline, const char* what) {
    for (;;) {
      auto a = Post(ctx, url, "", false);
      if (!a) return std::unexpected(a.error());
      if (!a->json.is_object()) return std::unexpected(InvalidAnswer(Sprintf("%s is not a JSON object", what)));
      std::string status = Text(a->json, "status");
      // "invalid" is returned as a success of the poll, since it is a final state too. Callers
      // have to look at the status of the returned object before relying on it.
      if (std::find(done.begin(), done.end(), status) != done.end() || status == "invalid") return std::move(a->json);
      // Gives up when the next wait would end after the deadline: with 0.5 s left and an interval
      // of 1 s it fails at once without sleeping. The test follows the request, so the state is
      // read at least once even if the deadline has already passed.
      if (Context::Clock::now() + config.poll_interval > deadline) {
        return std::unexpected(
            Error(Sprintf("acme: %s %s still %q when the time ran out", what, url, status), ErrorKind::kDeadline));
      }
      // WaitFor returning true means the context ended during the wait, and its error becomes the
      // result.
      if (ctx.WaitFor(config.poll_interval)) return std::unexpected(*ctx.Err());
    }
  }

  Status Authorize(const Context& ctx, const std::string& authz_url, Context::Clock::time_point deadline);
  Result<CertificateResource> Obtain(const Context& ctx, const ObtainRequest& request);
};

// Proves control of one domain. Once Present has succeeded, each path runs through CleanUp, so new
// failure cases after that point should set `result` and not return.
Status Client::Impl::Authorize(const Context& ctx, const std::string& authz_url, Context::Clock::time_point deadline) {
  // 1. Read the authorization; a valid one (reused) needs nothing.
  auto a = Post(ctx, authz_url, "", false);
  if (!a) return std::unexpected(a.error());
  if (!a->json.is_object()) return std::unexpected(InvalidAnswer("authorization is not a JSON object"));
  if (Text(a->json, "status") == "valid") return {};
  // contains() comes first because operator[] on a non-const json object would insert the missing
  // member.
  std::string domain = a->json.contains("identifier") ? Text(a->json["identifier"], "value") : std::string();
  // 2. Find its HTTP-01 challenge.
  const nlohmann::json* challenge = nullptr;
  if (auto cs = a->json.find("challenges"); cs != a->json.end() && cs->is_array()) {
    // `challenge` points into `a->json`, so `a` must stay alive and unchanged while it is used. If
    // several http-01 entries are offered, the last one counts.
    for (const auto& c : *cs) {
      if (c.is_object() && Text(c, "type") == "http-01") challenge = &c;
    }
  }
  if (!challenge)
    return std::unexpected(Error(Sprintf("acme: %s: no http-01 challenge offered", domain), ErrorKind::kPermission));
  std::string token = Text(*challenge, "token");
  std::string url = Text(*challenge, "url");
  // The token becomes a path segment on the responder and the part before the "." in the key
  // authorization, so a "/" or "." inside it would change the meaning of both.
  if (token.empty() || url.empty() || token.find_first_of("/.") != std::string::npos) {
    return std::unexpected(InvalidAnswer("http-01 challenge without a usable token or url"));
  }
  // 3. Present the key authorization, tell the server to validate, poll, withdraw.
  std::string key_auth = token + "." + config.user->GetPrivateKey().Thumbprint();
  if (auto s = provider->Present(domain, token, key_auth); !s) {
    return std::unexpected(
        Error::Wrap(Sprintf("acme: %s: presenting http-01 challenge: %s", domain, s.error().message()), s.error()));
  }
  // Starts out as success and is overwritten by whichever branch fails.
  Status result;
  // The payload is the empty JSON object, which asks the server to begin validating; an empty
  // string would only read the challenge. The post goes to the challenge URL, while the poll
  // watches the authorization.
  if (auto posted = Post(ctx, url, "{}", false); !posted) {
    result = std::unexpected(posted.error());
  } else if (auto done = Poll(ctx, authz_url, {"valid"}, deadline, "authorization"); !done) {
    // Reached on transport errors, refusals, a passed deadline or an ended context.
    result = std::unexpected(done.error());
  } else if (Text(*done, "status") != "valid") {
    std::string detail;
    // The reason for a failed validation sits in the challenge's "error" member, not in the
    // authorization itself.
    for (const auto& c : (*done)["challenges"]) {
      if (c.is_object() && c.contains("error")) detail = Text(c["error"], "detail");
    }
    result =
        std::unexpected(Error(Sprintf("acme: %s: authorization failed: %s", domain, detail), ErrorKind::kPermission));
  }
  provider->CleanUp(domain, token, key_auth);
  return result;
}

Result<CertificateResource> Client::Impl::Obtain(const Context& ctx, const ObtainRequest& request) {
  if (request.domains.empty()) return std::unexpected(Error("acme: no domains to obtain", ErrorKind::kInvalidArgument));
  if (!provider) return std::unexpected(Error("acme: no http-01 provider set", ErrorKind::kInvalidArgument));
  // One deadline covers all authorizations and both order polls. With the default 30 s, two
  // authorizations of 10 s each leave about 10 s for the rest.
  const auto deadline = Context::Clock::now() + config.certificate_timeout;
  // 1. New order.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& d : request.domains) ids.push_back({{"type", "dns"}, {"value", d}});
  auto order = Post(ctx, new_order_url, nlohmann::json{{"identifiers", ids}}.dump(), false);
  if (!order) return std::unexpected(order.error());
  if (order->location.empty() || !order->json.is_object())
    return std::unexpected(InvalidAnswer("order without location"));
  // The order's URL comes only in the Location header of this answer, and both later polls need
  // it.
  const std::string order_url = order->location;
  const std::string finalize_url = Text(order->json, "finalize");
  // 2. Authorizations, one after the other.
  if (auto as = order->json.find("authorizations"); as != order->json.end() && as->is_array()) {
    for (const auto& url : *as) {
      if (!url.is_string()) continue;
      if (auto s = Authorize(ctx, url.get<std::string>(), deadline); !s) return std::unexpected(s.error());
    }
  }
  // 3. Wait until the order is ready, then finalize with a CSR for a new key.
  auto ready = Poll(ctx, order_url, {"ready", "valid"}, deadline, "order");
  if (!ready) return std::unexpected(ready.error());
  // Poll also returns on "invalid", so that has to be sorted out here before a key is generated.
  if (Text(*ready, "status") == "invalid")
    return std::unexpected(Error("acme: order became invalid", ErrorKind::kPermission));
  Result<jose::Key> cert_key = config.certificate_key_type == CertificateKeyType::kEc256 ? jose::Key::GenerateEc256()
                               : config.certificate_key_type == CertificateKeyType::kRsa4096
                                   ? jose::Key::GenerateRsa(4096)
                                   : jose::Key::GenerateRsa(2048);
  if (!cert_key) return std::unexpected(cert_key.error());
  if (Text(*ready, "status") == "ready") {
    auto csr = MakeCsr(*cert_key, request.domains);
    if (!csr) return std::unexpected(csr.error());
    // ACME carries the request as base64url of the DER bytes, without PEM armor.
    auto fin = Post(ctx, finalize_url, nlohmann::json{{"csr", jose::Base64UrlEncode(*csr)}}.dump(), false);
    if (!fin) return std::unexpected(fin.error());
  }
  // 4. Wait for issuance and download the chain.
  auto valid = Poll(ctx, order_url, {"valid"}, deadline, "order");
  if (!valid) return std::unexpected(valid.error());
  std::string cert_url = Text(*valid, "certificate");
  if (Text(*valid, "status") != "valid" || cert_url.empty()) {
    return std::unexpected(Error("acme: order became invalid", ErrorKind::kPermission));
  }
  // The answer's media type does not contain "json", so Read leaves the text in `body` unparsed.
  auto cert = Post(ctx, cert_url, "", false, "application/pem-certificate-chain");
  if (!cert) return std::unexpected(cert.error());
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(InvalidAnswer("certificate download is not PEM"));
  }
  auto [leaf, issuer] = SplitChain(cert->body);
  Result<std::string> key_pem =
      cert_key->type() == jose::KeyType::kRsa ? cert_key->PrivateKeyPkcs1Pem() : cert_key->PrivateKeyPkcs8Pem();
  if (!key_pem) return std::unexpected(key_pem.error());
  log::Infof("acme: certificate for %s issued", request.domains[0]);
  // With `bundle` the certificate field holds the full download, otherwise just the first
  // certificate. The issuer chain is returned separately in both cases.
  return CertificateResource{request.domains[0], cert_url, std::move(*key_pem), request.bundle ? cert->body : leaf,
                             issuer};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Client::~Client() = default;

// Checks the user before `config` is moved away, then reads the directory, so a Client that exists
// has all three endpoint URLs. The constructor is private, which rules out std::make_unique.
Result<std::unique_ptr<Client>> Client::New(const Context& ctx, Config config) {
  if (!config.user) return std::unexpected(Error("acme: no user", ErrorKind::kInvalidArgument));
  if (!config.user->GetPrivateKey().is_private()) {
    return std::unexpected(Error("acme: the account key is not a private key", ErrorKind::kInvalidArgument));
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto s = impl->ReadDirectory(ctx); !s) return std::unexpected(s.error());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::SetHttp01Provider(Http01Provider* provider) { impl_->provider = provider; }

Result<Registration> Client::Register(const Context& ctx, bool terms_agreed) {
  if (!terms_agreed)
    return std::unexpected(Error("acme: the terms of service must be agreed", ErrorKind::kInvalidArgument));
  nlohmann::json req = {{"termsOfServiceAgreed", true}};
  // The braces make a one-element array, as "contact" is a list. Without an e-mail the member is
  // left out.
  if (auto email = impl_->config.user->GetEmail(); !email.empty()) req["contact"] = {"mailto:" + email};
  return impl_->Account(ctx, req);
}

Result<Registration> Client::ResolveAccountByKey(const Context& ctx) {
  auto reg = impl_->Account(ctx, {{"onlyReturnExisting", true}});
  // The server's error type is available only as part of the message that ProblemError composed,
  // so it is recognized by its text and turned into kNotFound.
  if (!reg && reg.error().message().find("accountDoesNotExist") != std::string::npos) {
    return std::unexpected(Error::Wrap(reg.error().message(), reg.error(), ErrorKind::kNotFound));
  }
  return reg;
}

Result<CertificateResource> Client::Obtain(const Context& ctx, const ObtainRequest& request) {
  return impl_->Obtain(ctx, request);
}

}  // namespace platform::acme

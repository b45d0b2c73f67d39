// The pushed authorization request.
#include <nlohmann/json.hpp>

#include "internal/auth/atproto/challenge/challenge.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/json/value.h"

namespace qx::auth::atproto::oauth {

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// The one status taken as success; even a 200 with a usable body ends in ParError.
constexpr int kCreated = 201;
constexpr int kBadRequest = 400;

// post returns one of these for error statuses too, so judging the status is left to
// SendParAuthRequest.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

// Headers A=1 and B=2 give "map[A:[1] B:[2]]", and an empty list gives "map[]". A repeated name is
// printed again, not merged.
std::string HeadersText(const std::vector<platform::curl::Header>& headers) {
  std::string out = "map[";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out += " ";
    out += headers[i].name + ":[" + headers[i].value + "]";
  }
  return out + "]";
}

// The "error" member as text ("" when absent).
std::string ErrorText(const nlohmann::json& body) {
  // Presence is tested before the read because operator[] on a const nlohmann::json must not be
  // given a missing key.
  if (!body.is_object() || !body.contains("error")) return "";
  const auto& e = body["error"];
  // An error that is not text is kept as its JSON form, so {"error":{"a":1}} yields {"a":1}.
  return e.is_string() ? e.get<std::string>() : e.dump();
}

// Serves both a refused request and a 201 whose members are unusable. In the second case nothing
// follows the colon unless the body also has an "error" member.
platform::Error ParError(const nlohmann::json& body) {
  return platform::Error(
      platform::Sprintf("received error from server when submitting par request: %s", ErrorText(body)),
      platform::ErrorKind::kPermission);
}

// POSTs the form with a DPoP proof and decodes the JSON answer; `retry` picks the log texts.
platform::Result<Answer> post(const platform::curl::Client& http, const platform::Context& ctx, const std::string& url,
                              const Form& form, const std::string& proof, bool retry, std::string* nonce_header) {
  std::vector<platform::curl::Header> headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Logged without the proof.
  platform::log::Infof(retry ? "retry request header %+v" : "par request header %+v", HeadersText(headers));
  headers.push_back({"DPoP", proof});
  auto r = http.Do(
      ctx, {.method = "POST", .url = url, .headers = std::move(headers), .body = platform::curl::FormEncode(form)});
  // Only a failed exchange ends here. The caller's retry depends on a 400 coming back as an
  // Answer, so no status is turned into an error in this function.
  if (!r) return std::unexpected(r.error());
  platform::log::Infof(retry ? "retry response %+v" : "PAR response %+v",
                       platform::Sprintf("{Status:%d Header:%s}", r->status, HeadersText(r->headers)));
  // Bounded nesting: the body is written back to the log and read again.
  auto parsed = platform::json::Parse(r->body);
  // This applies whatever the status: a 400 that carries an HTML page fails here and is not
  // retried.
  if (!parsed) return platform::Fail("could not decode par response body", platform::ErrorKind::kInvalidArgument);
  nlohmann::json body = std::move(*parsed);
  platform::log::Infof(retry ? "retry body %+v" : "PAR body %+v", body.dump());
  *nonce_header = r->Get("DPoP-Nonce");
  return Answer{r->status, std::move(body)};
}

}  // namespace

// The result carries what the later code exchange needs: FetchToken sends the verifier as
// code_verifier and builds its first proof with the nonce. Argument checks, random values, the
// assertion, the first proof and the address check all come before the first post, so a failure in
// one of them means the form is not sent.
platform::Result<SendParAuthResponse> Client::SendParAuthRequest(const platform::Context& ctx,
                                                                 const SendParAuthArgs& args) const {
  // 1-3. Metadata, state, PKCE.
  if (args.AuthServerMetadata == nullptr)
    return platform::Fail("nil metadata provided", platform::ErrorKind::kInvalidArgument);
  // The key is dereferenced for each proof below, so null has to be turned away first.
  if (args.DpopPrivateKey == nullptr)
    return platform::Fail("nil dpop key provided", platform::ErrorKind::kInvalidArgument);
  const std::string par_url = args.AuthServerMetadata->PushedAuthorizationRequestEndpoint;
  // 10 random bytes become 20 hex characters.
  auto state = generateToken(10);
  if (!state) return std::unexpected(platform::Errorf("could not generate state token: %w", state.error()));
  // 48 random bytes become 96 hex characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  auto verifier = generateToken(48);
  if (!verifier) return std::unexpected(platform::Errorf("could not generate pkce verifier: %w", verifier.error()));
  // Only the challenge goes into the form. The verifier stays with the caller until the token
  // request reveals it.
  const std::string code_challenge = challenge::GenerateCodeChallenge(*verifier);

  // 4. Client assertion and the first proof (no nonce yet).
  auto assertion = ClientAssertionJwt(args.AuthServerUrl);
  if (!assertion) return std::unexpected(platform::Errorf("error getting client assertion: %w", assertion.error()));
  // A DPoP proof covers the method and target address, so both arguments must match what post
  // sends.
  auto proof = AuthServerDpopJwt("POST", par_url, "", *args.DpopPrivateKey);
  if (!proof) return std::unexpected(platform::Errorf("error getting dpop proof: %w", proof.error()));

  // 5-6. The form; the address is checked and the parameters logged without the assertion.
  Form form = {{"response_type", "code"},
               {"code_challenge", code_challenge},
               {"code_challenge_method", "S256"},
               {"client_id", clientId_},
               {"state", *state},
               {"redirect_uri", redirectUri_},
               {"scope", args.Scope},
               {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"}};
  // An empty hint is left out altogether instead of being sent as a blank field.
  if (!args.LoginHint.empty()) form.emplace_back("login_hint", args.LoginHint);
  if (auto u = isUrlSafeAndParsed(par_url); !u) return std::unexpected(u.error());
  // The level is tested first so that the JSON copy is not built when nobody will see it.
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    nlohmann::json logged = nlohmann::json::object();
    for (const auto& [k, v] : form) logged[k] = v;
    platform::log::Debugf("PAR params %s", logged.dump(2));
  }
  // Must stay below the debug block, which prints every pair the form holds at that point.
  form.emplace_back("client_assertion", *assertion);

  // 7-10. Send; a 400 gets one retry with the nonce it demands.
  std::string nonce_header;
  auto answer = post(*httpClient_, ctx, par_url, form, *proof, false, &nonce_header);
  if (!answer) return std::unexpected(answer.error());
  // Stays empty when the first attempt is not a 400, even if that answer had a DPoP-Nonce header.
  std::string nonce;
  // The "error" text is not consulted here, so a 400 for another reason is also sent once more.
  if (answer->status == kBadRequest) {
    nonce = nonce_header;
    // The nonce is part of the signed proof, so a new proof is needed. The form goes out again
    // unchanged, with the same state, challenge and assertion.
    auto retry_proof = AuthServerDpopJwt("POST", par_url, nonce, *args.DpopPrivateKey);
    if (!retry_proof) return std::unexpected(retry_proof.error());
    answer = post(*httpClient_, ctx, par_url, form, *retry_proof, true, &nonce_header);
    if (!answer) return std::unexpected(answer.error());
  }
  // Judges whichever answer came last, so a second 400 ends here instead of starting a third
  // attempt.
  if (answer->status != kCreated) return std::unexpected(ParError(answer->body));

  // 11-12. The request URI and its lifetime.
  const auto& body = answer->body;
  // Each contains test guards the read after it. Any JSON number will do for expires_in: 60 and
  // 59.5 both pass, while "60" as text does not.
  if (!body.is_object() || !body.contains("expires_in") || !body["expires_in"].is_number() ||
      !body.contains("request_uri") || !body["request_uri"].is_string()) {
    return std::unexpected(ParError(body));
  }
  return SendParAuthResponse{.PkceVerifier = std::move(*verifier),
                             .State = std::move(*state),
                             .DpopAuthNonce = std::move(nonce),
                             .ExpiresIn = body["expires_in"].get<double>(),
                             .RequestUri = body["request_uri"].get<std::string>()};
}

}  // namespace qx::auth::atproto::oauth

/*
 * Reads configuration text in HCL form into a Config. One table of specs ties block and attribute
 * names to the fields of the records, and the decoder walks the parsed body with that table, so a
 * new field becomes readable by adding it there. Read loads a file and hands its text to
 * ReadBytes, which parses, decodes and collects the problems of both steps in one list of
 * diagnostics. A Config comes back when that list is empty; otherwise the caller gets an error
 * built from it.
 */
#include "internal/config/hcl/hcl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/format.h"
#include "platform/hcl/decoder.h"
#include "platform/hcl/parser.h"

namespace qx::config::hcl {
namespace {

using platform::hcl::BodySpec;
using platform::hcl::kRequired;

// The HCL schema of every record, built once.
struct Specs {
  BodySpec<User> user;
  BodySpec<Certificate> certificate;
  BodySpec<ACMEProvider> acme_provider;
  BodySpec<Secret> secret;
  BodySpec<ApplyHeader> apply_header;
  BodySpec<ApplyQuery> apply_query;
  BodySpec<JwtAuth> jwt;
  BodySpec<ApiOperation> operation;
  BodySpec<CallingApi> calling;
  BodySpec<BasicAuth> basic;
  BodySpec<ATProtoAuth> atproto;
  BodySpec<APIKeyAuthority> authority;
  BodySpec<APIKeyAuth> apikey;
  BodySpec<GrpcJsonTranscoder> grpc_json;
  BodySpec<ServingApi> serving;
  BodySpec<OAuthClientParameter> oauth_parameter;
  BodySpec<OAuthClient> oauth_client;
  BodySpec<ATProtoClient> atproto_client;
  BodySpec<IngressHost> ingress;
  BodySpec<Block> block;
  BodySpec<Config> config;

  // Children are filled before the parents that refer to them: apply_header before operation,
  // operation before calling, and all of them before config. Parents receive their children by
  // address, so the specs have to live together in one object that stays where it is. Copying a
  // Specs could leave the parents of the copy pointing into the source.
  Specs() {
    // A block's label goes into Id, while the rest are attributes inside its braces: user "u1" {
    // public_key = "k" } gives Id "u1" and PublicKey "k". The label name "id" is not an attribute
    // in the text.
    user.Label("id", &User::Id).Attr("name", &User::Name).Attr("public_key", &User::PublicKey, kRequired);
    certificate.Label("id", &Certificate::Id)
        .Attr("name", &Certificate::Name)
        .Attr("domain", &Certificate::Domain)
        .Attr("authority", &Certificate::Authority)
        .Attr("private_key", &Certificate::PrivateKey)
        .Attr("contents", &Certificate::Contents, kRequired);
    acme_provider.Label("id", &ACMEProvider::Id).Attr("name", &ACMEProvider::Name).Attr("email", &ACMEProvider::Email);
    secret.Label("id", &Secret::Id).Attr("name", &Secret::Name).Attr("value", &Secret::Value, kRequired);
    apply_header.Label("id", &ApplyHeader::Id)
        .Attr("value", &ApplyHeader::Value)
        .Attr("secret", &ApplyHeader::Secret)
        .Attr("service_account", &ApplyHeader::ServiceAccount)
        .Attr("scopes", &ApplyHeader::Scopes);
    apply_query.Label("id", &ApplyQuery::Id).Attr("value", &ApplyQuery::Value).Attr("secret", &ApplyQuery::Secret);
    jwt.Attr("jwks_url", &JwtAuth::JwksUrl);
    operation.Label("id", &ApiOperation::Id)
        .Attr("name", &ApiOperation::Name)
        .Attr("method", &ApiOperation::Method, kRequired)
        .Attr("path", &ApiOperation::Path, kRequired)
        .Attr("description", &ApiOperation::Description)
        .Blocks("apply_header", &ApiOperation::ApplyHeaders, &apply_header);
    // Blocks collects repeated blocks of one type into a list field, while OptionalBlock fills a
    // field that is either absent or holds one record.
    calling.Label("id", &CallingApi::Id)
        .Attr("name", &CallingApi::Name)
        .Attr("target", &CallingApi::Target, kRequired)
        .Attr("insecure", &CallingApi::Insecure)
        .Attr("port", &CallingApi::Port)
        .Attr("protocol", &CallingApi::Protocol)
        .Blocks("apply_header", &CallingApi::ApplyHeader, &apply_header)
        .Blocks("apply_query", &CallingApi::ApplyQuery, &apply_query)
        .OptionalBlock("require_jwt", &CallingApi::RequireJwt, &jwt)
        .Blocks("operation", &CallingApi::Operations, &operation);
    basic.Attr("users", &BasicAuth::Users);
    atproto.Attr("handles", &ATProtoAuth::Handles).Attr("dids", &ATProtoAuth::Dids);
    authority.Attr("address", &APIKeyAuthority::Address)
        .Attr("service_account", &APIKeyAuthority::ServiceAccount)
        .Attr("scopes", &APIKeyAuthority::Scopes)
        .Attr("service", &APIKeyAuthority::Service);
    apikey.Attr("users", &APIKeyAuth::Users)
        .OptionalBlock("authority", &APIKeyAuth::Authority, &authority)
        .Attr("exclude", &APIKeyAuth::Exclude);
    // Required in the text although the field itself is optional. The writer therefore has to emit
    // the attribute even when the field is absent.
    grpc_json.Attr("services", &GrpcJsonTranscoder::Services, kRequired);
    serving.Label("id", &ServingApi::Id)
        .Attr("name", &ServingApi::Name)
        .Attr("backend", &ServingApi::Backend, kRequired)
        .Attr("port", &ServingApi::Port)
        .Attr("tunnel", &ServingApi::Tunnel)
        .Attr("protocol", &ServingApi::Protocol)
        .OptionalBlock("require_basic", &ServingApi::RequireBasic, &basic)
        .OptionalBlock("require_atproto", &ServingApi::RequireATProto, &atproto)
        .OptionalBlock("require_apikey", &ServingApi::RequireAPIKey, &apikey)
        .OptionalBlock("grpc_json", &ServingApi::GrpcJsonTranscoder, &grpc_json)
        .Blocks("operation", &ServingApi::Operations, &operation);
    // One spec serves two block types of oauth_client, authorize_parameter and
    // access_token_parameter, so a change here affects both.
    oauth_parameter.Attr("name", &OAuthClientParameter::Name, kRequired)
        .Attr("value", &OAuthClientParameter::Value, kRequired);
    oauth_client.Label("id", &OAuthClient::Id)
        .Attr("name", &OAuthClient::Name)
        .Attr("description", &OAuthClient::Description)
        .Attr("client_id", &OAuthClient::ClientID, kRequired)
        .Attr("client_secret", &OAuthClient::ClientSecret, kRequired)
        .Attr("server", &OAuthClient::Server)
        .Attr("authorize_url", &OAuthClient::AuthorizeURL, kRequired)
        .Attr("access_token_url", &OAuthClient::AccessTokenURL, kRequired)
        .Blocks("authorize_parameter", &OAuthClient::AuthorizeParameters, &oauth_parameter)
        .Blocks("access_token_parameter", &OAuthClient::AccessTokenParameters, &oauth_parameter)
        .Attr("scopes", &OAuthClient::Scopes);
    atproto_client.Attr("name", &ATProtoClient::Name)
        .Attr("scopes", &ATProtoClient::Scopes)
        .Attr("local", &ATProtoClient::Local)
        .Attr("key", &ATProtoClient::Key);
    ingress.Label("id", &IngressHost::Id)
        .Attr("name", &IngressHost::Name)
        .Attr("backend", &IngressHost::Backend, kRequired)
        .Attr("protocol", &IngressHost::Protocol)
        .Blocks("oauth_client", &IngressHost::OAuthClients, &oauth_client)
        .OptionalBlock("atproto_client", &IngressHost::ATProtoClient, &atproto_client);
    block.Label("id", &Block::Id)
        .Attr("prefix_len", &Block::PrefixLen)
        .Attr("description", &Block::Description)
        .Attr("created", &Block::Created);
    // The root spec has no label, because it describes the body of the file itself and not a block
    // in it.
    config.Attr("name", &Config::Name)
        .Attr("http_port", &Config::HTTPPort)
        .Attr("https_port", &Config::HTTPSPort)
        .Attr("ssh_port", &Config::SSHPort)
        .Attr("host_name", &Config::HostName)
        .Attr("host_key", &Config::HostKey)
        .Attr("telemetry_host", &Config::TelemetryHost)
        .Blocks("user", &Config::Users, &user)
        .Blocks("certificate", &Config::Certificates, &certificate)
        .Blocks("acme_provider", &Config::ACMEProviders, &acme_provider)
        .Blocks("secret", &Config::Secrets, &secret)
        .Blocks("calling", &Config::CallingApis, &calling)
        .Blocks("serving", &Config::ServingApis, &serving)
        .Blocks("ingress", &Config::IngressHosts, &ingress)
        .Blocks("block", &Config::Blocks, &block);
  }
};

// 0, or the errno of the failed call.
int ReadWholeFile(const std::string& filename, std::string& out) {
  // Text is appended to out, so the caller passes an empty string. After a failed read, out may
  // hold the part read so far.
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived; errno still belongs to this read, so
    // the call is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // Zero means end of file and leaves err at 0; a negative result has already stored its errno.
    // Both leave through the same close.
    if (n <= 0) break;
    // Appends just the n bytes delivered, since a read may return less than the buffer holds. A
    // file of 100000 bytes read in full steps arrives as 65536, then 34464, then 0.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Returns the saved value, not errno, which close may have changed.
  return err;
}

// The local static is built on the first call, and the language makes concurrent first callers
// wait for it. Returning a reference keeps the specs at one address, which the links between them
// need.
const Specs& GetSpecs() {
  static const Specs specs;
  return specs;
}

}  // namespace

// The filename serves to label positions in diagnostics; no file is opened here, so text from any
// source can be passed.
platform::Result<Config> ReadBytes(std::string_view data, std::string_view filename) {
  auto parsed = platform::hcl::Parse(data, filename);
  // Takes the diagnostics out of parsed and leaves its file member in place, as the body is still
  // needed for decoding.
  platform::hcl::Diagnostics diags = std::move(parsed.diagnostics);
  Config config;
  // Runs even when parsing reported problems. Decode adds to the same list, so one error can carry
  // both syntax and schema problems.
  GetSpecs().config.Decode(parsed.file.body, config, diags);
  // Any diagnostic at all discards the partly filled config.
  if (!diags.empty()) return std::unexpected(diags.ToError());
  return config;
}

platform::Result<Config> Read(const std::string& filename) {
  std::string data;
  int err = ReadWholeFile(filename, data);
  // An unreadable file is reported through a diagnostic too, so callers see the same form of
  // message as for bad contents. An empty file is no failure here and goes on to ReadBytes.
  if (err != 0) {
    platform::hcl::Diagnostics diags;
    // There is no place in the text to point at, so the range names the file and has zero
    // positions.
    diags.AddError("Failed to read file", platform::Sprintf("The configuration file %q could not be read.", filename),
                   platform::hcl::Range{filename, {0, 0, 0}, {0, 0, 0}});
    // Keeps the errno error as the cause beneath the readable message, and sets the kind to
    // invalid argument whatever the errno was.
    return std::unexpected(platform::Error::Wrap(diags.Error(), platform::ErrnoError("read " + filename, err),
                                                 platform::ErrorKind::kInvalidArgument));
  }
  return ReadBytes(data, filename);
}

}  // namespace qx::config::hcl

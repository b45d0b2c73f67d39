/*
 * Renders a Config as HCL text and stores it in a file readable by its owner alone. WriteToBytes
 * emits the top-level attributes, then the blocks grouped by type, passing the body of each larger
 * block to a helper that fills it and its nested blocks. Attributes that the reader's schema
 * requires are written even when empty, and optional ones are left out when absent, so that the
 * text can be read back. Names and labels here have to match the specs in the reader. Write
 * renders everything first and then replaces the file's contents.
 */
#include "internal/config/hcl/hcl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hcl/writer.h"

namespace qx::config::hcl {
namespace {

using platform::hcl::BodyWriter;
using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

// Tests presence, not content: an optional holding an empty string is written as "" and stays
// distinct from an absent one.
void TextIfPresent(BodyWriter& b, std::string_view name, const OptText& v) {
  if (v) b.SetString(name, *v);
}
// Absent and empty lists both produce nothing, so a present but empty list reads back as absent.
void ListIfNonEmpty(BodyWriter& b, std::string_view name, const OptList& v) {
  if (v && !v->empty()) b.SetStringList(name, *v);
}

// AppendBlock returns a reference to a body held by the parent; filling it changes the parent's
// output directly, and nothing has to be added afterwards.
void WriteApplyHeader(BodyWriter& parent, const ApplyHeader& h) {
  BodyWriter& b = parent.AppendBlock("apply_header", h.Id);
  TextIfPresent(b, "value", h.Value);
  TextIfPresent(b, "secret", h.Secret);
  TextIfPresent(b, "service_account", h.ServiceAccount);
  ListIfNonEmpty(b, "scopes", h.Scopes);
}

void WriteOperation(BodyWriter& parent, const ApiOperation& op) {
  BodyWriter& b = parent.AppendBlock("operation", op.Id);
  TextIfPresent(b, "name", op.Name);
  // Method and path are required by the schema, so they are written unconditionally; skipping an
  // empty one would make the reader reject the file.
  b.SetString("method", op.Method);
  b.SetString("path", op.Path);
  TextIfPresent(b, "description", op.Description);
  for (const auto& h : op.ApplyHeaders) WriteApplyHeader(b, h);
}

void WriteCalling(BodyWriter& b, const CallingApi& api) {
  TextIfPresent(b, "name", api.Name);
  b.SetString("target", api.Target);
  // False is treated like absent: a present false is left out and reads back as no value. A
  // present port of 0, in contrast, is written.
  if (api.Insecure.value_or(false)) b.SetBool("insecure", true);
  if (api.Port) b.SetInt("port", *api.Port);
  TextIfPresent(b, "protocol", api.Protocol);
  for (const auto& h : api.ApplyHeader) WriteApplyHeader(b, h);
  for (const auto& q : api.ApplyQuery) {
    BodyWriter& qb = b.AppendBlock("apply_query", q.Id);
    TextIfPresent(qb, "value", q.Value);
    TextIfPresent(qb, "secret", q.Secret);
  }
  // The block's presence carries meaning by itself. Without a URL it is still written, empty, so
  // RequireJwt reads back as present. It takes no label, as its spec declares none.
  if (api.RequireJwt) {
    BodyWriter& jb = b.AppendBlock("require_jwt", std::nullopt);
    TextIfPresent(jb, "jwks_url", api.RequireJwt->JwksUrl);
  }
  for (const auto& op : api.Operations) WriteOperation(b, op);
}

void WriteServing(BodyWriter& b, const ServingApi& api) {
  TextIfPresent(b, "name", api.Name);
  b.SetString("backend", api.Backend);
  if (api.Port) b.SetInt("port", *api.Port);
  TextIfPresent(b, "tunnel", api.Tunnel);
  TextIfPresent(b, "protocol", api.Protocol);
  if (api.RequireBasic) {
    TextIfPresent(b.AppendBlock("require_basic", std::nullopt), "users", api.RequireBasic->Users);
  }
  if (api.RequireATProto) {
    BodyWriter& ab = b.AppendBlock("require_atproto", std::nullopt);
    ListIfNonEmpty(ab, "handles", api.RequireATProto->Handles);
    ListIfNonEmpty(ab, "dids", api.RequireATProto->Dids);
  }
  if (api.RequireAPIKey) {
    BodyWriter& kb = b.AppendBlock("require_apikey", std::nullopt);
    TextIfPresent(kb, "users", api.RequireAPIKey->Users);
    // Authority is nested one level deeper, inside require_apikey, and is again optional.
    if (const auto& a = api.RequireAPIKey->Authority) {
      BodyWriter& ab = kb.AppendBlock("authority", std::nullopt);
      TextIfPresent(ab, "address", a->Address);
      TextIfPresent(ab, "service_account", a->ServiceAccount);
      ListIfNonEmpty(ab, "scopes", a->Scopes);
      TextIfPresent(ab, "service", a->Service);
    }
    // Relies on kb remaining valid after a child block was appended to it.
    ListIfNonEmpty(kb, "exclude", api.RequireAPIKey->Exclude);
  }
  if (api.GrpcJsonTranscoder) {
    // Written even when never set, as [], so that it reads back (the attribute is required).
    b.AppendBlock("grpc_json", std::nullopt)
        .SetStringList("services", api.GrpcJsonTranscoder->Services.value_or(std::vector<std::string>{}));
  }
  // Operations have the same form under serving as under calling, so both use WriteOperation.
  for (const auto& op : api.Operations) WriteOperation(b, op);
}

void WriteOAuthClient(BodyWriter& parent, const OAuthClient& c) {
  BodyWriter& b = parent.AppendBlock("oauth_client", c.Id);
  TextIfPresent(b, "name", c.Name);
  TextIfPresent(b, "description", c.Description);
  b.SetString("client_id", c.ClientID);
  b.SetString("client_secret", c.ClientSecret);
  TextIfPresent(b, "server", c.Server);
  b.SetString("authorize_url", c.AuthorizeURL);
  b.SetString("access_token_url", c.AccessTokenURL);
  // Each parameter becomes a block of its own, in list order. Repeated names are kept, which a map
  // from name to value could not do.
  for (const auto& p : c.AuthorizeParameters) {
    BodyWriter& pb = b.AppendBlock("authorize_parameter", std::nullopt);
    pb.SetString("name", p.Name);
    pb.SetString("value", p.Value);
  }
  for (const auto& p : c.AccessTokenParameters) {
    BodyWriter& pb = b.AppendBlock("access_token_parameter", std::nullopt);
    pb.SetString("name", p.Name);
    pb.SetString("value", p.Value);
  }
  ListIfNonEmpty(b, "scopes", c.Scopes);
}

void WriteIngress(BodyWriter& b, const IngressHost& host) {
  TextIfPresent(b, "name", host.Name);
  b.SetString("backend", host.Backend);
  TextIfPresent(b, "protocol", host.Protocol);
  for (const auto& c : host.OAuthClients) WriteOAuthClient(b, c);
  if (const auto& a = host.ATProtoClient) {
    BodyWriter& ab = b.AppendBlock("atproto_client", std::nullopt);
    TextIfPresent(ab, "name", a->Name);
    ListIfNonEmpty(ab, "scopes", a->Scopes);
    // Zero counts as unset, so a Local of 0 disappears from the text, while 1 is written as local
    // = 1. An empty key is dropped in the same way, unlike an empty name.
    if (a->Local.value_or(0) != 0) ab.SetInt("local", *a->Local);
    if (a->Key && !a->Key->empty()) ab.SetString("key", *a->Key);
  }
}

// One empty line, then a top-level block.
BodyWriter& TopBlock(BodyWriter& root, std::string_view type, const std::string& id) {
  root.AppendNewline();
  return root.AppendBlock(type, id);
}

}  // namespace

// The order of the statements fixes the order of the text, so equal configs give equal output.
// Blocks of one type keep the order of their list.
std::string WriteToBytes(const Config& config) {
  platform::hcl::FileWriter file;
  BodyWriter& root = file.Body();
  TextIfPresent(root, "name", config.Name);
  if (config.HTTPPort) root.SetInt("http_port", *config.HTTPPort);
  if (config.HTTPSPort) root.SetInt("https_port", *config.HTTPSPort);
  if (config.SSHPort) root.SetInt("ssh_port", *config.SSHPort);
  TextIfPresent(root, "host_name", config.HostName);
  TextIfPresent(root, "host_key", config.HostKey);
  TextIfPresent(root, "telemetry_host", config.TelemetryHost);
  for (const auto& u : config.Users) {
    BodyWriter& b = TopBlock(root, "user", u.Id);
    TextIfPresent(b, "name", u.Name);
    b.SetString("public_key", u.PublicKey);  // required: an empty key is written as ""
  }
  for (const auto& c : config.Certificates) {
    BodyWriter& b = TopBlock(root, "certificate", c.Id);
    TextIfPresent(b, "name", c.Name);
    TextIfPresent(b, "domain", c.Domain);
    TextIfPresent(b, "authority", c.Authority);
    TextIfPresent(b, "private_key", c.PrivateKey);
    b.SetString("contents", c.Contents);
  }
  for (const auto& p : config.ACMEProviders) {
    BodyWriter& b = TopBlock(root, "acme_provider", p.Id);
    TextIfPresent(b, "name", p.Name);
    TextIfPresent(b, "email", p.Email);
  }
  for (const auto& s : config.Secrets) {
    BodyWriter& b = TopBlock(root, "secret", s.Id);
    TextIfPresent(b, "name", s.Name);
    b.SetString("value", s.Value);
  }
  // TopBlock writes the separating line and the labelled header first; the helper then fills the
  // body it returns.
  for (const auto& api : config.CallingApis) WriteCalling(TopBlock(root, "calling", api.Id), api);
  for (const auto& api : config.ServingApis) WriteServing(TopBlock(root, "serving", api.Id), api);
  for (const auto& h : config.IngressHosts) WriteIngress(TopBlock(root, "ingress", h.Id), h);
  for (const auto& blk : config.Blocks) {
    BodyWriter& b = TopBlock(root, "block", blk.Id);
    if (blk.PrefixLen) b.SetInt("prefix_len", *blk.PrefixLen);
    TextIfPresent(b, "description", blk.Description);
    TextIfPresent(b, "created", blk.Created);
  }
  return file.Bytes();
}

// The text is complete before open truncates the old contents. The mode is set before the first
// write, so no data lands in a file that still has wider permissions.
platform::Status Write(const Config& config, const std::string& filename) {
  std::string data = WriteToBytes(config);
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::ErrnoError("open " + filename, errno));
  // An existing file keeps its mode on O_CREAT: tighten it as well.
  if (::fchmod(fd, 0600) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(platform::ErrnoError("chmod " + filename, err));
  }
  size_t done = 0;
  // One write may take less than it was given. With 10000 bytes of which 4096 are accepted, the
  // next call starts at offset 4096 and offers the remaining 5904. Empty data skips the loop.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(platform::ErrnoError("write " + filename, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error at close, so its result decides whether the
  // write succeeded.
  if (::close(fd) != 0) return std::unexpected(platform::ErrnoError("close " + filename, errno));
  return {};
}

}  // namespace qx::config::hcl

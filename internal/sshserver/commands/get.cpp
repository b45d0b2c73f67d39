#include "internal/sshserver/commands/get.h"

#include <string>
#include <vector>

#include "internal/config/hcl/hcl.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
using platform::Result;
using platform::Status;

// One member of the family: its table's operations and where its records go in a Config.
template <class T>
struct Kind {
  const char* use;
  const char* short_text;
  const char* formats;  // flag help
  const char* label;    // connection label
  Result<T> (*get)(core::Rx&, std::string_view);
  Result<std::vector<T>> (*list)(core::Rx&);
  std::vector<T> config::Config::*member;
  bool pem = false;  // certificates also print their PEM text
};

// The records in `format`; any other format gives no text.
template <class T>
Result<std::string> Format(const Kind<T>& kind, std::vector<T> records, const std::string& format) {
  if (format == "hcl") {
    config::Config conf;
    conf.*kind.member = std::move(records);
    return config::hcl::WriteToBytes(conf);
  }
  if (format == "name") {
    std::string out;
    for (const auto& r : records) out += r.Id + "\n";
    return out;
  }
  if constexpr (std::is_same_v<T, config::Certificate>) {
    if (format == "pem") {
      if (records.size() != 1) {
        return platform::Fail("pem output requires that exactly one certificate be specified");
      }
      return std::move(records[0].Contents);
    }
  }
  return std::string();
}

// Reads and formats under a read connection, which goes back to the pool before the
// output is written: a client that does not read never holds one.
template <class T>
Result<std::string> Read(Command& c, const Kind<T>& kind, const Args& ids) {
  auto rx = core::ReadOnlyConnection(c.session().Context(), kind.label);
  if (!rx) return std::unexpected(rx.error());
  core::ReadOnlyScope scope(*rx);
  std::string format = c.GetString("format");
  std::vector<T> records;
  if (!ids.empty()) {
    for (const auto& id : ids) {
      auto r = kind.get(*rx, id);
      if (!r) return std::unexpected(r.error());
      records.push_back(std::move(*r));
    }
    if (format.empty()) format = "hcl";
  } else {
    auto all = kind.list(*rx);
    if (!all) return std::unexpected(all.error());
    records = std::move(*all);
    if (format.empty()) format = "name";
  }
  return Format(kind, std::move(records), format);
}

template <class T>
Status Get(Command& c, const Kind<T>& kind, const Args& ids) {
  auto text = Read(c, kind, ids);
  if (!text) return std::unexpected(text.error());
  return c.Print(*text);
}

template <class T>
std::unique_ptr<Command> Member(Kind<T> kind) {
  auto c = std::make_unique<Command>(kind.use, kind.short_text, ArbitraryArgs(),
                                     [kind](Command& self, const Args& ids) { return Get(self, kind, ids); });
  c->StringFlag("format", 'f', "", kind.formats);
  return c;
}

constexpr char kNameHcl[] = "output format (name, hcl)";

}  // namespace

std::unique_ptr<Command> GetCommand() {
  auto get = std::make_unique<Command>("get ELEMENT", "Get QX elements");
  get->Add(Member(Kind<config::ACMEProvider>{"acmeproviders [ID]", "Get configured ACME providers", kNameHcl,
                                             "get acme providers", core::GetACMEProvider, core::ListACMEProviders,
                                             &config::Config::ACMEProviders}));
  get->Add(Member(Kind<config::Block>{"blocks [ID]", "Get configured blocked IP addresses", kNameHcl, "get blocks",
                                      core::GetBlock, core::ListBlocks, &config::Config::Blocks}));
  get->Add(Member(Kind<config::CallingApi>{"calling [ID]", "Get configured calling APIs", kNameHcl, "get calling",
                                           core::GetCallingApi, core::ListCallingApis, &config::Config::CallingApis}));
  get->Add(Member(Kind<config::Certificate>{"certificates [ID]", "Get configured certificates",
                                            "output format (name, hcl, pem)", "get certificates", core::GetCertificate,
                                            core::ListCertificates, &config::Config::Certificates, true}));
  get->Add(DescriptorsCommand());
  get->Add(
      Member(Kind<config::IngressHost>{"ingress [ID]", "Get configured ingress hosts", kNameHcl, "get ingress",
                                       core::GetIngressHost, core::ListIngressHosts, &config::Config::IngressHosts}));
  get->Add(Member(Kind<config::Secret>{"secrets [ID]", "Get configured secrets", kNameHcl, "get secrets",
                                       core::GetSecret, core::ListSecrets, &config::Config::Secrets}));
  get->Add(Member(Kind<config::ServingApi>{"serving [ID]", "Get configured serving APIs", kNameHcl, "get serving",
                                           core::GetServingApi, core::ListServingApis, &config::Config::ServingApis}));
  get->Add(Member(Kind<config::User>{"users [ID]", "Get configured users", kNameHcl, "get users", core::GetUser,
                                     core::ListUsers, &config::Config::Users}));
  return get;
}

}  // namespace qx::sshserver::commands

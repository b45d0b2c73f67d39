#include "internal/sshserver/commands/put.h"

#include <google/protobuf/descriptor.pb.h>

#include <array>
#include <optional>

#include "internal/config/configstore/configstore.h"
#include "internal/config/hcl/hcl.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
using platform::Result;
using platform::Status;

constexpr size_t kMaxInputBytes = 64 << 20;  // a configuration or descriptor set larger than this is refused

Result<std::string> ReadInput(Session& s) {
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    if (data.size() + *n > kMaxInputBytes) return platform::Fail("input is larger than 64 MiB");
    data.append(buf.data(), *n);
  }
}

// Stores each file of a decoded descriptor set under its name, then commits; the line for
// each file is written once the commit has stored it. A failed commit fails the command
// with nothing written; files stored before a failing one stay and are reported.
Status PutDescriptors(Command& c, const google::protobuf::FileDescriptorSet& set) {
  int saved = 0;
  bool committed = false;
  auto result = core::WithTx(platform::Context::Background(), "sftp put descriptor", [&](core::Tx& tx) -> Status {
    tx.AfterCommit([&] { committed = true; });
    for (const auto& file : set.file()) {
      if (auto ok = core::SaveDescriptor(tx, file.name(), file.SerializeAsString()); !ok) return ok;
      ++saved;
    }
    return {};
  });
  if (!committed) return result;
  for (int i = 0; i < saved; ++i) {
    if (auto ok = c.Print(platform::Sprintf("Saved descriptor for %s.\n", set.file(i).name())); !ok) return ok;
  }
  return result;
}

// Applies the parsed configuration and commits; success is reported only once committed,
// and what the import leaves wrong goes to the client's error stream after it.
Status PutConfig(Command& c, const config::Config& conf) {
  std::vector<std::string> warnings;
  if (auto ok = core::WithTx(platform::Context::Background(), "ssh put config",
                             [&](core::Tx& tx) -> Status {
                               auto found = config::configstore::ApplyAndWarn(tx, conf, "ssh put");
                               if (!found) return std::unexpected(found.error());
                               warnings = std::move(*found);
                               return {};
                             });
      !ok) {
    return ok;
  }
  if (auto ok = c.Print("Successfully applied configuration.\n"); !ok) return ok;
  for (const auto& w : warnings) {
    if (auto ok = c.session().WriteError("Warning: " + w + "\n"); !ok) return ok;
  }
  return {};
}

// The data as a descriptor set when it decodes as one; nullopt otherwise.
std::optional<google::protobuf::FileDescriptorSet> DecodeDescriptorSet(const std::string& data) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromString(data)) return std::nullopt;
  return set;
}

bool HasNamelessFile(const google::protobuf::FileDescriptorSet& set) {
  for (const auto& file : set.file()) {
    if (file.name().empty()) return true;
  }
  return false;
}

// A decoded descriptor set is stored as such, and its failures are its own; only data that
// is not a descriptor set is read as HCL. A set with a file that has no name (which could
// never be looked up again) is refused whole, unless the data reads as HCL after all.
Status Put(Command& c, const std::function<void()>& after) {
  auto data = ReadInput(c.session());
  if (!data) return std::unexpected(data.error());
  auto set = DecodeDescriptorSet(*data);
  if (set && !HasNamelessFile(*set)) {
    if (auto ok = PutDescriptors(c, *set); !ok) return ok;
  } else {
    auto conf = config::hcl::ReadBytes(*data, "ssh put");
    if (!conf && set) return platform::Fail("descriptor without a name");
    if (!conf) return std::unexpected(conf.error());
    if (auto ok = PutConfig(c, *conf); !ok) return ok;
  }
  if (after) after();
  return {};
}

}  // namespace

std::unique_ptr<Command> PutCommand(std::function<void()> after) {
  return std::make_unique<Command>("put", "Upload QX configuration from STDIN", ArbitraryArgs(),
                                   [after = std::move(after)](Command& c, const Args&) { return Put(c, after); });
}

}  // namespace qx::sshserver::commands

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "internal/sshserver/commands/get.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
using platform::Status;

// Reads the named descriptors (or all of them) into one FileDescriptorSet in the binary
// encoding, the JSON mapping or as file names. The read connection goes back to the pool
// before anything is written.
platform::Result<std::string> ReadDescriptors(Command& c, const Args& names) {
  auto rx = core::ReadOnlyConnection(c.session().Context(), "get descriptors");
  if (!rx) return std::unexpected(rx.error());
  core::ReadOnlyScope scope(*rx);
  std::vector<core::Descriptor> rows;
  std::string format = c.GetString("format");
  if (!names.empty()) {
    for (const auto& name : names) {
      auto d = core::GetDescriptor(*rx, name);
      if (!d) return std::unexpected(d.error());
      rows.push_back(std::move(*d));
    }
    if (format.empty()) format = "json";
  } else {
    auto all = core::ListDescriptors(*rx);
    if (!all) return std::unexpected(all.error());
    rows = std::move(*all);
    if (format.empty()) format = "name";
  }
  google::protobuf::FileDescriptorSet set;
  for (const auto& row : rows) {
    if (!set.add_file()->ParseFromString(row.Value)) {
      return platform::Fail(platform::Sprintf("descriptor %s does not decode", row.Name));
    }
  }
  if (format == "pb") return set.SerializeAsString();
  if (format == "json") {
    std::string json;
    if (auto st = google::protobuf::util::MessageToJsonString(set, &json); !st.ok()) {
      return platform::Fail(std::string(st.message()));
    }
    return json;
  }
  if (format == "name") {
    std::string out;
    for (const auto& f : set.file()) out += f.name() + "\n";
    return out;
  }
  return platform::Fail("--format must be one of (name, json, pb)");
}

Status GetDescriptors(Command& c, const Args& names) {
  auto text = ReadDescriptors(c, names);
  if (!text) return std::unexpected(text.error());
  return c.Print(*text);
}

}  // namespace

std::unique_ptr<Command> DescriptorsCommand() {
  auto c =
      std::make_unique<Command>("descriptors [ID]", "Get uploaded file descriptors", ArbitraryArgs(), GetDescriptors);
  c->StringFlag("format", 'f', "", "output format (name, json, pb)");
  return c;
}

}  // namespace qx::sshserver::commands

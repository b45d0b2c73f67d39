#include "internal/ui/commands/block_source_address.h"

#include <arpa/inet.h>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "platform/base/format.h"

namespace qx::ui::commands {
namespace {

bool IsIP(const std::string& text, int family) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

std::string SourceIP(const std::string& source_address) {
  std::string addr;
  if (source_address.starts_with("[")) {
    const size_t close = source_address.find(']');
    if (close == std::string::npos) return "";
    addr = source_address.substr(1, close - 1);
    return IsIP(addr, AF_INET6) ? addr : "";
  }
  if (IsIP(source_address, AF_INET6)) return source_address;
  addr = source_address.substr(0, source_address.find(':'));
  return IsIP(addr, AF_INET) ? addr : "";
}

Cmd BlockSourceAddress(storage::traffic::Traffic record) {
  return [record = std::move(record)]() -> Msg {
    // Only an IP address is ever stored as a block; anything else (a socket path, an
    // empty host) has nothing to block.
    const std::string addr = SourceIP(record.SourceAddress);
    if (addr.empty()) return events::AlertMsg{"there was no address to block", ""};
    const config::Block block{
        .Id = addr,
        .PrefixLen = addr.find(':') == std::string::npos ? 32 : 128,
        .Description = platform::Sprintf("manually blocked from traffic (%s %s)", record.Method, record.Path)};
    auto ok = storage::core::WithTx(platform::Context::Background(), "commands block source address",
                                    [&](storage::core::Tx& tx) { return storage::core::SaveBlock(tx, block); });
    if (!ok) return ok.error();
    return events::AlertMsg{"Blocked " + addr, ""};
  };
}

}  // namespace qx::ui::commands

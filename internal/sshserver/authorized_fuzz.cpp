// Parses an authorized-keys line, matches its "from" patterns against two addresses and
// imports the key it names, as a login check does.
#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/sshkey.h"
#include "internal/sshserver/authorized.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto key = qx::config::ParseAuthorizedKey(line);
  if (!key) return 0;
  for (const auto& option : key->options) {
    if (option.name != "from" || !option.value) continue;
    (void)qx::sshserver::MatchFromPatterns(*option.value, "127.0.0.1");
    (void)qx::sshserver::MatchFromPatterns(*option.value, "2001:db8::7");
  }
  ssh_key imported = nullptr;
  if (ssh_pki_import_pubkey_base64(key->base64.c_str(), ssh_key_type_from_name(key->type.c_str()), &imported) ==
      SSH_OK) {
    ssh_key_free(imported);
  }
  return 0;
}

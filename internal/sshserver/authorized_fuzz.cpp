// Splits an authorized-keys line and imports the key it names, as a login check does.
#include <libssh/libssh.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sshserver/authorized.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto key = qx::sshserver::SplitAuthorizedKey(line);
  if (!key) return 0;
  ssh_key imported = nullptr;
  if (ssh_pki_import_pubkey_base64(key->base64.c_str(), ssh_key_type_from_name(key->type.c_str()), &imported) ==
      SSH_OK) {
    ssh_key_free(imported);
  }
  return 0;
}

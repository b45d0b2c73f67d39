/*
 * Turns the oldest entry of OpenSSL's error queue into an Error, or uses the caller's text alone
 * when the queue is empty.
 */
#include "platform/jose/ossl.h"

#include <string>

#include <openssl/err.h>

namespace platform::jose::ossl {

Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

}  // namespace platform::jose::ossl

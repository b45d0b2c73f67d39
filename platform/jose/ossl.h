#pragma once
// Owning handles for OpenSSL objects and the error helper, for .cpp files that call
// OpenSSL directly (this library, the ACME client, certificate code). Include it only from
// .cpp files: it brings in OpenSSL's headers.
#include <memory>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/base/error.h"

namespace platform::jose::ossl {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// "<what>: <first queued OpenSSL error>", kind kUnknown; empties OpenSSL's error queue.
Error OpensslError(std::string_view what);

}  // namespace platform::jose::ossl

// Shared by the sources of the certificate tools: owning holders of OpenSSL
// objects and the conversions between memory BIOs and strings.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

struct vorna_string;

namespace vorna_cert {

template <class T, void (*Free)(T*)>
struct openssl_free {
  void operator()(T* object) const { Free(object); }
};

template <class T, void (*Free)(T*)>
using owned = std::unique_ptr<T, openssl_free<T, Free>>;

inline void free_bio(BIO* bio) { BIO_free(bio); }

using bio_ptr = owned<BIO, free_bio>;
using pkey_ptr = owned<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using x509_ptr = owned<X509, X509_free>;
using request_ptr = owned<X509_REQ, X509_REQ_free>;
using name_ptr = owned<X509_NAME, X509_NAME_free>;
using extension_ptr = owned<X509_EXTENSION, X509_EXTENSION_free>;

inline bio_ptr memory_bio() { return bio_ptr(BIO_new(BIO_s_mem())); }

// Appends what was written into a memory BIO.
int append_bio(vorna_string* out, BIO* bio);

// Pass-phrase callback for PEM reading: none is ever given.
int no_pass_phrase(char* buffer, int size, int writing, void* argument);

}  // namespace vorna_cert

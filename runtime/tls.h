// The server's small OpenSSL glue: library start-up, the per-connection
// record hung on every SSL connection, the holder through which the layers
// above hand a TLS context to a socket, and the RSA parts of a key.
#pragma once

#include <openssl/types.h>

#include <cstdint>

// Holder of one TLS context, or null when there is none. The HTTP engine
// owns, fills and frees it; the socket layer only reads the context.
struct vorna_tlsctx {
  SSL_CTX* context;
};

// Starts OpenSSL without reading its configuration file, makes sure the
// random generator is seeded and allocates the connections' data index.
// The argument is not used. 1 when the index exists.
int vorna_tls_init(void* unused);
int vorna_tls_set_app_data(SSL* connection, void* record);
void* vorna_tls_get_app_data(SSL* connection);

// The key itself when it is an RSA key, else null.
const EVP_PKEY* vorna_tls_pkey_rsa(const EVP_PKEY* key);
// Copies of the modulus, the public and the private exponent of an RSA key
// (see vorna_tls_pkey_rsa); every out pointer may be null. The caller frees
// what it gets with BN_free (BN_clear_free for the private exponent), which
// a public key leaves null. A null key fills nothing and answers 1; 0 when a
// part of the key cannot be read.
int vorna_tls_rsa_key_parts(const EVP_PKEY* key, BIGNUM** modulus, BIGNUM** public_exponent,
                            BIGNUM** private_exponent);

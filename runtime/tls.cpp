/*
 * Sets up OpenSSL for the process, ties one record to each connection and copies RSA numbers out
 * of keys. vorna_tls_init comes first for the record calls, since it reserves the slot index they
 * share; before that, storing fails with EINVAL and reading gives null. The key helpers don't use
 * that index.
 */
#include "runtime/tls.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "runtime/error.h"

namespace {

// OpenSSL seeds itself from the system; a few polls cover a pool that is
// still empty early in the boot.
constexpr int seed_attempts = 8;

std::atomic<int> app_data_index{-1};
std::once_flag app_data_once;

}  // namespace

int vorna_tls_init(void*) {
  if (!OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr)) return vorna_fail(EPROTO);
  for (int i = 0; i < seed_attempts && RAND_status() != 1; ++i) RAND_poll();
  // A second reservation would give a new index and hide records stored under the first.
  std::call_once(app_data_once, [] {
    static char description[] = "our-ssl-app-data";
    // With no free callback, the record's owner must free it, not the connection.
    app_data_index = SSL_get_ex_new_index(0, description, nullptr, nullptr, nullptr);
  });
  return app_data_index >= 0 ? 1 : vorna_fail(ENOMEM);
}

int vorna_tls_set_app_data(SSL* connection, void* record) {
  if (!connection || app_data_index < 0) return vorna_fail(EINVAL);
  return SSL_set_ex_data(connection, app_data_index, record) == 1 ? 1 : vorna_fail(ENOMEM);
}

void* vorna_tls_get_app_data(SSL* connection) {
  if (!connection || app_data_index < 0) return nullptr;
  return SSL_get_ex_data(connection, app_data_index);
}

// Returns the same pointer without adding a reference.
const EVP_PKEY* vorna_tls_pkey_rsa(const EVP_PKEY* key) {
  return key && EVP_PKEY_is_a(key, "RSA") ? key : nullptr;
}

int vorna_tls_rsa_key_parts(const EVP_PKEY* key, BIGNUM** modulus, BIGNUM** public_exponent,
                            BIGNUM** private_exponent) {
  struct part {
    const char* name;
    BIGNUM** out;
    bool required;
  };
  const part parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, modulus, true},
      {OSSL_PKEY_PARAM_RSA_E, public_exponent, true},
      // A public key has none.
      {OSSL_PKEY_PARAM_RSA_D, private_exponent, false},
  };
  auto clear_all = [&parts] {
    for (const part& p : parts) {
      if (!p.out) continue;
      BN_clear_free(*p.out);
      *p.out = nullptr;
    }
  };
  // A null output makes OpenSSL allocate the number, so clear_all frees only what this call made.
  for (const part& p : parts)
    if (p.out) *p.out = nullptr;
  if (!key) return 1;
  for (const part& p : parts) {
    // For a public key, modulus and exponent are filled, the private one stays null, and the
    // result is 1.
    if (!p.out || EVP_PKEY_get_bn_param(key, p.name, p.out) || !p.required) continue;
    clear_all();
    return vorna_fail(EINVAL);
  }
  return 1;
}

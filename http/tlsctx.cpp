/*
 * Builds OpenSSL contexts into holders and answers the callbacks OpenSSL makes on them during a
 * handshake. A server context starts in vorna_tlsctx_create, takes its chain and key, then the
 * server-name callback; a listener adds the ALPN and NPN callbacks. In a handshake these find the
 * listener, and the server-name and ALPN ones search its name entries and move the connection to
 * the matching holder's context. The listener's names, protocol list and holders are shared and
 * read without a lock, so they must stay in place while handshakes run.
 */
#include "http/tlsctx.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "http/listener.h"
#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

// Set on server and client contexts alike. SSL_OP_LEGACY_SERVER_CONNECT matters to the client side
// only: it lets it reach servers that lack secure renegotiation.
constexpr uint64_t fixed_options = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_COMPRESSION | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                   SSL_OP_TLSEXT_PADDING | SSL_OP_LEGACY_SERVER_CONNECT;

struct protocol_switch {
  uint32_t bit;
  uint64_t option;
};

// A mask bit without a row here switches nothing off, so a new bit in the header needs its row
// too.
constexpr protocol_switch protocol_switches[] = {
    {VORNA_TLS_NO_SSL3, SSL_OP_NO_SSLv3},     {VORNA_TLS_NO_TLS1_0, SSL_OP_NO_TLSv1},
    {VORNA_TLS_NO_TLS1_1, SSL_OP_NO_TLSv1_1}, {VORNA_TLS_NO_TLS1_2, SSL_OP_NO_TLSv1_2},
    {VORNA_TLS_NO_TLS1_3, SSL_OP_NO_TLSv1_3},
};

constexpr uint64_t legacy_protocols_off = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;

bool filled(const vorna_tlsctx* holder) { return holder && holder->context; }

// Null both for an index without a record and for a record that holds a null pointer, so callers
// need one test.
X509* certificate_at(vorna_recarray* chain, uint32_t index) {
  auto* record = vorna_recarray_at<X509*>(chain, index);
  return record ? *record : nullptr;
}

// The leaf becomes the context's certificate, the rest its extra chain;
// the extra chain takes over a reference, so the record array gets one
// back for itself.
bool use_chain(SSL_CTX* context, vorna_recarray* chain) {
  X509* leaf = certificate_at(chain, 0);
  // Unlike the extra-chain call below, this one takes a reference of its own, so the leaf needs no
  // added count.
  if (!leaf || SSL_CTX_use_certificate(context, leaf) != 1) return false;
  for (uint32_t i = 1; i < vorna_recarray_count(chain); ++i) {
    X509* issuer = certificate_at(chain, i);
    if (!issuer || !SSL_CTX_add_extra_chain_cert(context, issuer)) return false;
    // Counted only once the context has taken the certificate: after a refusal the added reference
    // would have no owner. Issuers added before a failure go when the caller frees the context.
    X509_up_ref(issuer);
  }
  return true;
}

// The record that accepted the connection; a context shared by several
// listeners has its callbacks' argument set by the last of them only.
const vorna_listener* listener_of(SSL* connection, void* argument) {
  if (auto* accepted = static_cast<const vorna_listener*>(vorna_tls_get_app_data(connection))) return accepted;
  return static_cast<const vorna_listener*>(argument);
}

const char* server_name(SSL* connection) { return SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name); }

// The first name entry whose pattern matches the name and, when a protocol
// is asked for, that offers exactly it.
const vorna_listener_name_entry* find_entry(const vorna_listener* listener, const char* name,
                                            const std::string_view* protocol) {
  if (!listener) return nullptr;
  for (uint32_t i = 0; i < vorna_recarray_count(listener->names); ++i) {
    auto* entry = vorna_recarray_at<vorna_listener_name_entry>(listener->names, i);
    // An entry whose host has no context is passed over, so a later entry with a matching name can
    // still serve.
    if (!filled(entry->tls)) continue;
    if (protocol && (!entry->protocol || vorna_string_view(entry->protocol) != *protocol)) continue;
    // The first match wins, so a wide pattern placed before a narrower one hides it.
    if (vorna_wildcard_matches(vorna_string_text(entry->name), name, 1)) return entry;
  }
  return nullptr;
}

}  // namespace

SSL_CTX* vorna_tlsctx_create(int server) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!context) {
    vorna_error_set(ENOMEM);
    return nullptr;
  }
  SSL_CTX_set_options(context, fixed_options);
  // With this bit clear OpenSSL keeps sending empty fragments ahead of CBC records in TLS 1.0 and
  // older.
  SSL_CTX_clear_options(context, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  // OpenSSL picks the Diffie-Hellman parameters itself; without them the DHE ciphers could not be
  // used.
  SSL_CTX_set_dh_auto(context, 1);
  return context;
}

int vorna_tlsctx_create_server_mem(vorna_tlsctx* holder, EVP_PKEY* key, vorna_recarray* chain) {
  if (!holder) return vorna_fail(EINVAL);
  // Emptied before the checks, so a refused key or chain leaves no old pointer behind. A context
  // already in the holder is not freed here; its owner does that first with vorna_tlsctx_free.
  holder->context = nullptr;
  if (!key || !vorna_recarray_count(chain)) return vorna_fail(EINVAL);
  SSL_CTX* context = vorna_tlsctx_create(1);
  if (!context) return 0;
  if (!use_chain(context, chain) || SSL_CTX_use_PrivateKey(context, key) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return vorna_fail(EPROTO);
  }
  holder->context = context;
  return vorna_tlsctx_install_sni(holder);
}

void vorna_tlsctx_adopt(vorna_tlsctx* holder, const vorna_tlsctx* source) {
  if (!holder) return;
  holder->context = source ? source->context : nullptr;
  // The callback lands on the shared context itself and its argument becomes this holder, which
  // changes nothing because the callback does not read its argument.
  if (holder->context) vorna_tlsctx_install_sni(holder);
}

int vorna_tlsctx_set_ciphers(vorna_tlsctx* holder, const char* ciphers) {
  if (!filled(holder) || !ciphers || !*ciphers) return 1;
  // OpenSSL accepts the list as soon as one cipher in it can be used, so an unknown name among
  // known ones raises no error.
  return SSL_CTX_set_cipher_list(holder->context, ciphers) == 1 ? 1 : vorna_fail(EINVAL);
}

int vorna_tlsctx_disable_protocols(vorna_tlsctx* holder, uint32_t mask) {
  if (!filled(holder)) return vorna_fail(EINVAL);
  for (const protocol_switch& entry : protocol_switches)
    if (mask & entry.bit) SSL_CTX_set_options(holder->context, entry.option);
  // Reads the options back instead of the mask, as an earlier call may have switched one of the
  // two off. Mask 12 (SSL 3 and TLS 1.0) leaves TLS 1.1 on and drops the level; mask 28 switches
  // both off and leaves the level alone.
  if ((SSL_CTX_get_options(holder->context) & legacy_protocols_off) != legacy_protocols_off)
    SSL_CTX_set_security_level(holder->context, 0);
  return 1;
}

int vorna_tlsctx_server_cipher_order(vorna_tlsctx* holder, int on) {
  if (!filled(holder)) return vorna_fail(EINVAL);
  if (on) {
    SSL_CTX_set_options(holder->context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(holder->context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  return 1;
}

// Open connections hold their own references, so the context lives until the last of them is gone.
// An adopting holder must not be passed: it would give back a reference it never took.
void vorna_tlsctx_free(vorna_tlsctx* holder) {
  if (!holder || !holder->context) return;
  SSL_CTX_free(holder->context);
  holder->context = nullptr;
}

int vorna_tlsctx_create_client(vorna_tlsctx* holder) {
  if (!holder) return vorna_fail(EINVAL);
  holder->context = nullptr;
  SSL_CTX* context = vorna_tlsctx_create(0);
  if (!context) return 0;
  // With no callback OpenSSL's own verdict stands, and a chain that does not verify ends the
  // handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    SSL_CTX_free(context);
    return vorna_fail(EPROTO);
  }
  holder->context = context;
  return 1;
}

int vorna_tlsctx_install_sni(vorna_tlsctx* holder) {
  if (!filled(holder)) return vorna_fail(EINVAL);
  if (!SSL_CTX_set_tlsext_servername_callback(holder->context, vorna_socket_sni_callback) ||
      !SSL_CTX_set_tlsext_servername_arg(holder->context, holder))
    return vorna_fail(EPROTO);
  return 1;
}

int vorna_tlsctx_set_protocol_callbacks(vorna_tlsctx* holder, vorna_listener* listener) {
  if (!filled(holder)) return vorna_fail(EINVAL);
  SSL_CTX_set_next_protos_advertised_cb(holder->context, vorna_tlsctx_npn_advertise, listener);
  SSL_CTX_set_alpn_select_cb(holder->context, vorna_tlsctx_alpn_select, listener);
  return 1;
}

int vorna_tlsctx_listener_setup(vorna_tlsctx* holder, vorna_listener* listener) {
  return vorna_tlsctx_install_sni(holder) && vorna_tlsctx_set_protocol_callbacks(holder, listener);
}

// NOACK lets the handshake go on with the context it began with, so an unknown name gets that
// certificate and not an alert.
int vorna_socket_sni_callback(SSL* connection, int*, void*) {
  const char* name = server_name(connection);
  if (!name) return SSL_TLSEXT_ERR_NOACK;
  // No fallback here: the argument OpenSSL passes is a holder, not a listener. Without application
  // data on the connection no entry is found.
  const vorna_listener_name_entry* entry = find_entry(listener_of(connection, nullptr), name, nullptr);
  if (!entry) return SSL_TLSEXT_ERR_NOACK;
  vorna_tls_switch_context(connection, entry->tls->context);
  return SSL_TLSEXT_ERR_OK;
}

int vorna_tlsctx_alpn_select(SSL* connection, const unsigned char** selected, unsigned char* selected_length,
                             const unsigned char* offered, unsigned int offered_length, void* argument) {
  const vorna_listener* listener = listener_of(connection, argument);
  if (!listener || !listener->protocols_length) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  unsigned char chosen_length = 0;
  // The listener's list goes first, so its order decides: with "h2" before "http/1.1" a client
  // offering both gets "h2". The choice points into that list, which must outlive the handshake.
  if (SSL_select_next_proto(&chosen, &chosen_length, listener->protocols, listener->protocols_length, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  // Where hosts are named, one of them must match the name and offer the chosen protocol, or none
  // is selected. Its context may differ from the one the server-name callback took.
  if (vorna_recarray_count(listener->names)) {
    const char* name = server_name(connection);
    std::string_view protocol(reinterpret_cast<const char*>(chosen), chosen_length);
    const vorna_listener_name_entry* entry = find_entry(listener, name ? name : "", &protocol);
    if (!entry) return SSL_TLSEXT_ERR_NOACK;
    vorna_tls_switch_context(connection, entry->tls->context);
  }
  *selected = chosen;
  *selected_length = chosen_length;
  return SSL_TLSEXT_ERR_OK;
}

// Hands OpenSSL the listener's own list, not a copy.
int vorna_tlsctx_npn_advertise(SSL* connection, const unsigned char** list, unsigned int* length, void* argument) {
  const vorna_listener* listener = listener_of(connection, argument);
  if (!listener || !listener->protocols_length) return SSL_TLSEXT_ERR_NOACK;
  *list = listener->protocols;
  *length = listener->protocols_length;
  return SSL_TLSEXT_ERR_OK;
}

void vorna_tls_switch_context(SSL* connection, SSL_CTX* context) {
  if (!connection || !context || SSL_get_SSL_CTX(connection) == context) return;
  SSL_set_SSL_CTX(connection, context);
  // SSL_set_SSL_CTX swaps the certificate but leaves the connection's options and peer checking as
  // they were, so both are carried over by hand. Setting options only adds bits; those already on
  // the connection stay.
  SSL_set_options(connection, SSL_CTX_get_options(context));
  // A connection that already checks its peer after a renegotiation keeps
  // its own checking.
  if (SSL_get_verify_mode(connection) != SSL_VERIFY_NONE && SSL_num_renegotiations(connection) != 0) return;
  SSL_set_verify(connection, SSL_CTX_get_verify_mode(context), SSL_CTX_get_verify_callback(context));
}

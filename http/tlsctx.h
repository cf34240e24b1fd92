// TLS contexts: the server contexts built from a host's key and certificate
// chain, the one client context of outgoing connections, and the callbacks
// that run inside a handshake on a listener: the server name moves the
// connection to the context (certificate) of the host it names, and the
// ALPN and NPN callbacks offer the listener's protocol list ("h2" only where
// a host has HTTP/2).
//
// Contexts are built before the listeners start and only read while
// serving. A holder (vorna_tlsctx, runtime/tls.h) lives inside its owner; a
// context is freed only through vorna_tlsctx_free, by the one holder that
// owns it, while adopting holders merely point to it.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "runtime/tls.h"

struct vorna_listener;
struct vorna_recarray;

// Bits of vorna_tlsctx_disable_protocols' mask; other bits are ignored.
enum : uint32_t {
  VORNA_TLS_NO_SSL3 = 4,
  VORNA_TLS_NO_TLS1_0 = 8,
  VORNA_TLS_NO_TLS1_1 = 16,
  VORNA_TLS_NO_TLS1_2 = 32,
  VORNA_TLS_NO_TLS1_3 = 64,
};

// A new context with the server's fixed set-up (server or client side), or
// null.
SSL_CTX* vorna_tlsctx_create(int server);
// A server context from a key and a chain (record array of X509 pointers,
// leaf first; the chain keeps its own references). 0 with the holder
// emptied and OpenSSL's error queue filled when either is missing, they do
// not belong together or OpenSSL refuses them.
int vorna_tlsctx_create_server_mem(vorna_tlsctx* holder, EVP_PKEY* key, vorna_recarray* chain);
// Shares the source's context, without a reference of its own.
void vorna_tlsctx_adopt(vorna_tlsctx* holder, const vorna_tlsctx* source);
// The cipher list of TLS 1.2 and older; no context or no text changes
// nothing and answers 1.
int vorna_tlsctx_set_ciphers(vorna_tlsctx* holder, const char* ciphers);
// Switches protocols off, never back on. Where TLS 1.0 or 1.1 stays on the
// context's security level drops to 0, the only level at which OpenSSL 3
// still speaks them.
int vorna_tlsctx_disable_protocols(vorna_tlsctx* holder, uint32_t mask);
int vorna_tlsctx_server_cipher_order(vorna_tlsctx* holder, int on);
void vorna_tlsctx_free(vorna_tlsctx* holder);
// The context of outgoing connections: peers must present a certificate
// that chains to the system's trusted roots and names the host connected to.
int vorna_tlsctx_create_client(vorna_tlsctx* holder);

int vorna_tlsctx_install_sni(vorna_tlsctx* holder);
int vorna_tlsctx_set_protocol_callbacks(vorna_tlsctx* holder, vorna_listener* listener);
// What a server hands to vorna_server_set_listener_tls_setup: the
// server-name and protocol callbacks on one of the listener's contexts.
int vorna_tlsctx_listener_setup(vorna_tlsctx* holder, vorna_listener* listener);

// The callbacks, with OpenSSL's signatures. They read the listener record
// that accepted the connection (its application data), falling back on the
// argument.
int vorna_socket_sni_callback(SSL* connection, int* alert, void* argument);
int vorna_tlsctx_alpn_select(SSL* connection, const unsigned char** selected, unsigned char* selected_length,
                             const unsigned char* offered, unsigned int offered_length, void* listener);
int vorna_tlsctx_npn_advertise(SSL* connection, const unsigned char** list, unsigned int* length, void* listener);
// Moves a connection in its handshake to another context.
void vorna_tls_switch_context(SSL* connection, SSL_CTX* context);

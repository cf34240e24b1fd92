// Host building: every "host" element under "root/server" gives up to two
// virtual hosts, a plain one on its "port" (default 80) and a TLS one on its
// "secureport" (default 443), each with its names, bind address, document
// root, index files, aliases, HTTP/2 switch, TLS context and modules; and
// the reading of a host's TLS settings, which the console's host uses too.
//
// Numbering: the N-th host element (from 0) gives the plain variant the
// configured index 2N+1 and the TLS variant 2N+2, both with the id N. The
// index ties the host to its persistent data and to the control commands,
// and its configuration errors carry the subject 15 + index. A plain
// variant that cannot be built is replaced by a placeholder host on port
// 65535, so that the indexes stay in step with the elements.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/tls.h"

struct vorna_acme_bot;
struct vorna_array;
struct vorna_conf_cursor;
struct vorna_mempool;
struct vorna_recarray;
struct vorna_server;
struct vorna_slot_registry;
struct vorna_string;
struct vorna_vhost;

// One TLS context built for a host. The entry owns the context; the hosts
// and listeners only point at its holder.
struct vorna_tlsentry {
  vorna_string* name;      // the certificate file or certificate name it was built from
  vorna_tlsctx holder;     // the host's server context
  vorna_recarray* chain;   // the certificate chain loaded for it, retained
  vorna_mempool* pool;     // where the record came from
};

// A list of entries (created locked in the pool) that frees them with it.
vorna_array* vorna_tlsentry_list_create(vorna_mempool* pool);
// A new entry with a copy of the name, appended; null on failure. An entry
// is added for every TLS host, also when one of the same name exists.
vorna_tlsentry* vorna_tlsentry_add(vorna_array* list, const char* name);
// Element routines of the list.
void vorna_tlsentry_free(void* entry);
uint32_t vorna_tlsentry_visit(void* entry, vorna_visitor* visitor, void* argument);

// The cipher profile of "securelayer": the cipher list for TLS 1.2 and
// older (empty keeps the library's default), the protocols switched off
// and whether the server's cipher order wins.
struct vorna_tls_profile {
  const char* ciphers;  // static text, or owned by `custom`
  uint32_t disable_mask;  // bits of vorna_tlsctx_disable_protocols
  uint32_t server_cipher_order;
  vorna_string* custom;  // the configured list of the "custom" profile; released by the caller
};

// Reads "securelayer" below the cursor. Always 1.
int vorna_srvproc_read_tls_profile(vorna_conf_cursor* cursor, vorna_tls_profile* profile);

// Builds the hosts of every host element and adds them to the server, then
// fills every host's MIME map. The cursor stands on "root/server". 0 when a
// host's module create routines fail or a placeholder cannot be made.
int vorna_srvproc_build_hosts(vorna_server* server, vorna_acme_bot* bot, vorna_conf_cursor* cursor);
// One variant of the host element the cursor stands on; a new host, or null
// when the element gives no such variant or its settings fail.
vorna_vhost* vorna_srvproc_build_host(vorna_conf_cursor* cursor, int tls_variant, vorna_acme_bot* bot);
// Reads the TLS settings of the element the cursor stands on. names are the
// host's names and acme_names the same without "*" (both null for the
// console), bot the certificate client (null for the console), running the
// host's "running" value. *entry gets a new entry in the process's list or
// null, *sni the "snienabled" value and *acme 1 when the host takes its
// certificate from the certificate client. 1, or 0 when the settings fail.
int vorna_srvproc_apply_host_tls(vorna_conf_cursor* cursor, vorna_array* names, vorna_array* acme_names,
                                 vorna_acme_bot* bot, vorna_tlsentry** entry, uint32_t* sni, uint32_t running,
                                 uint32_t* acme);
// The files of the certificate named so in "root/certificates/certs" and of
// its private key in "root/certificates/pkeys"; the cursor returns to where
// it stood. A name that matches no certificate gives 1 and no files; a
// certificate without a file or a key name that matches no key record the
// error and give 0.
int vorna_srvproc_read_cert_files(vorna_conf_cursor* cursor, const char* name, vorna_string** certificate_file,
                                  vorna_string** key_file);
// The MIME maps of every host of the server: the configured files and
// "mime" entries under "mimes", then the built-in table unless
// "mimes/useinternal" says no.
int vorna_srvproc_read_host_mimes(vorna_server* server, vorna_conf_cursor* cursor);

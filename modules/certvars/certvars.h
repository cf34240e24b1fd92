// The certvars module: scripts on a TLS host see the server certificate
// (SSL_SERVER_... and HTTPS_SERVER_...), computed once when the host is
// built, and the request's TLS connection (SSL_PROTOCOL, SSL_CIPHER...,
// HTTPS_...), computed per request.
#pragma once

#include <cstdint>

#include "control/module.h"

struct vorna_nvlist;
struct vorna_object;
struct vorna_recarray;
struct vorna_slot_registry;
struct vorna_trans;
struct vorna_vhost;

int vorna_certvars_register(vorna_slot_registry* const* schemas);
int vorna_certvars_create(vorna_object* host);
// Precomputes the host's certificate variables from its chain.
int vorna_certvars_prepare_host(vorna_vhost* host, vorna_recarray* chain);
// Appends the variables of the chain's first certificate, every name
// starting with the prefix; 0 when there is no certificate.
int vorna_cert_export_vars(vorna_recarray* chain, vorna_nvlist* variables, const char* prefix);
uint32_t vorna_certvars_hook(vorna_trans* trans, void* environment);

extern const vorna_module vorna_certvars_module;

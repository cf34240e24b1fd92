// Which virtual host serves a request: the one whose names match the
// requested host among those that listen on the request's port and local
// address, else a nameless one there.
#pragma once

struct vorna_trans;
struct vorna_vhost;

// Sets the transaction's host. Without one the status is set (403, or 400
// for an HTTP/1.1 request that named no host) and the error is
// VORNA_ERROR_SESSION. A transaction that has its host already succeeds at
// once.
int vorna_http_select_vhost(vorna_trans* trans);

// The first host that listens on the request's port and local address: the
// owner of the address, which logs a request refused before its host was
// chosen. Null when none does.
vorna_vhost* vorna_http_address_owner(vorna_trans* trans);

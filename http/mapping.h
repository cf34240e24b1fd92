// From URL path to file: the path is cleaned and normalised, the host's
// mapping list (host list 1: aliases and whatever modules add) may name the
// file, the document root is the default, and PATH_INFO is split off.
#pragma once

#include <cstdint>

struct vorna_string;
struct vorna_trans;

// Maps the transaction's path to its file. A path that does not normalise
// gives 400 and VORNA_ERROR_BAD_URI; a mapping routine that aborted gives
// EINTR (the request is dropped); the other failures have set a status.
int vorna_trans_map_url(vorna_trans* trans);

// Backslashes become "/", then the path is normalised.
int vorna_http_clean_path(vorna_trans* trans);
// In place: empty and "." segments go, ".." takes the segment before it
// away (ENOTDIR when it would climb above the root), trailing blanks, dots
// and colons leave a segment, and a trailing "/" stays. ENOTDIR for a path
// that does not start with "/", ERANGE for one that is not UTF-8 or holds a
// NUL.
int vorna_http_normalize_path(vorna_string* path);

// The path that path rules compare. Once the URL is mapped it is the script
// path; before that (host list 0) it is the decoded path cleaned the way
// mapping will clean it, so that no other spelling of a path ("//p/x",
// "/./p/x", "/p./x", "/p\x") passes a rule that the mapped path meets. A
// new string; null (ENOTDIR or ERANGE) when the path does not clean, and
// mapping then refuses the request.
vorna_string* vorna_trans_rule_path(vorna_trans* trans);

// The default of host list 1: the file below the host's document root; 404
// for a host without one.
int vorna_http_map_document_root(vorna_trans* trans);

// Host list 1: the file through the host's aliases. HANDLED when an alias
// covered the path, CONTINUE when none did (the document root follows).
uint32_t vorna_http_alias_hook(vorna_trans* trans, void* extra);
// The same routine under the name the script gateways know it by.
uint32_t vorna_http_map_url_hook(vorna_trans* trans, void* extra);

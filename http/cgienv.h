// The CGI/1.1 environment of a transaction: what scripts receive, what
// server-side includes print, what URL rewriting and the W3C log read. It
// is built on first demand and cached on the transaction; modules add to it
// from host list 9, which gets (transaction, environment list).
//
// Request headers appear as HTTP_* variables. Only header names made of
// letters, digits and "-" are exported, so that no header can reach a
// variable name that another header (or the server) also produces; the
// "Proxy" header is never exported, since scripts read HTTP_PROXY as their
// own outgoing proxy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct vorna_nvlist;
struct vorna_string;
struct vorna_trans;

// The environment, lent (the transaction keeps it), or null: EINVAL for no
// transaction, or host list 9 answered neither CONTINUE nor HANDLED (then
// nothing is cached and the next call builds again).
vorna_nvlist* vorna_cgienv_get(vorna_trans* trans);

// Clears the list and appends the process environment and the server,
// connection, protocol and request variables. A variable that cannot be
// appended is left out; the call still succeeds.
int vorna_cgienv_add_server_vars(vorna_trans* trans, vorna_nvlist* list);

// The request variables of the transaction, each name behind the prefix
// (or none). 0 at the first that cannot be appended; those before it stay.
int vorna_cgienv_add_request_vars(vorna_trans* trans, vorna_nvlist* list, const char* prefix, vorna_string* scratch);

// Appends (prefix + name, value); the scratch string holds the name.
int vorna_cgienv_add(vorna_nvlist* list, vorna_string* scratch, const char* prefix, const char* name,
                     const char* value);

// Appends (the pieces of the name joined, the value in decimal), making no
// text but the entry's own: modules add counters to every environment.
int vorna_cgienv_add_number(vorna_nvlist* list, std::initializer_list<std::string_view> name_pieces, uint64_t value);

// The prefix joined to each of the names, for counters whose names a module
// joins once rather than on every environment.
template <size_t N>
std::array<std::string, N> vorna_cgienv_names(std::string_view prefix, const std::array<std::string_view, N>& names) {
  std::array<std::string, N> joined;
  for (size_t i = 0; i < N; ++i) joined[i] = std::string(prefix).append(names[i]);
  return joined;
}

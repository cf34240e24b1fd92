// One pass of the rule table over a request: the rules are tried in order on
// the request's path, a matching rule's replacement becomes the path the
// next rules see, and the pass ends with what the last matching rule asks
// for (a new URI inside the server, a redirection, an error status or the
// closing of the connection). The pass reads the request through a small
// view, so it runs without a server; the module's hook applies its outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/urlrewrite/rewrite_rules.h"

struct vorna_nvlist;
struct vorna_recarray;

// Internal redirections a request may already have had when a pass starts.
constexpr int32_t VORNA_URLREWRITE_REDIRECT_LIMIT = 16;

struct vorna_urlrewrite_request {
  std::string_view path;   // decoded and normalised
  std::string_view query;  // as the request arrived with it
  std::string_view date;   // reception time in the common-log form, for the trace
  bool internal = false;   // made by the server itself, with no connection
  int32_t redirect_count = 0;
  // The request's CGI environment, asked for when a rule needs it; null
  // when it cannot be had.
  vorna_nvlist* (*variables)(void* argument) = nullptr;
  void* argument = nullptr;
};

enum : uint32_t {
  VORNA_URLREWRITE_NO_MATCH = 0,
  VORNA_URLREWRITE_MATCHED = 1,
  VORNA_URLREWRITE_FAILED = 2,  // answered with status 500
};

struct vorna_urlrewrite_outcome {
  uint32_t kind = VORNA_URLREWRITE_NO_MATCH;
  std::string uri;
  bool internal = true;  // every matching rule was internal
  uint32_t status = 0;   // of the last matching rule
  bool close = false;
  bool restart = false;  // that rule asked to start matching again
};

// Whether the outcome continues the request inside the server on its URI.
bool vorna_urlrewrite_is_internal_redirection(const vorna_urlrewrite_outcome& outcome);

// Runs the rules over the request; with a trace that is on, the whole pass
// is described in it, the verdict line included.
uint32_t vorna_urlrewrite_walk(vorna_recarray* rules, const vorna_urlrewrite_request& request, bool log_variables,
                               vorna_urlrewrite_outcome& outcome, vorna_urlrewrite_trace* trace);

// The block written to the debug file for a pass's trace: every line after
// the first indented by a tab, and a rule of dashes after it.
std::string vorna_urlrewrite_trace_block(std::string_view text);

/*
 * Fixes the order in which the built-in modules enter the registry, and with it the order in which
 * they run. The registry's runners pick modules by level, so a row's place matters only relative
 * to rows of its own level, except when slots are registered, which walks them all. The
 * throttle_server row, though placed after the host rows, is thus simply the last server-level
 * module: created and started last, stopped first.
 */
#include "control/server/builtin_modules.h"

#include <iterator>

#include "gateways/proxy/revproxy.h"
#include "gateways/scripting/scripting.h"
#include "modules/ac/ac.h"
#include "modules/antihack/antihack.h"
#include "modules/antileech/antileech.h"
#include "modules/certvars/certvars.h"
#include "modules/compress/compress.h"
#include "modules/customerrors/customerrors.h"
#include "modules/dirlist/dirlist.h"
#include "modules/host_id/host_id.h"
#include "modules/http/httpopts.h"
#include "modules/http2/http2opts.h"
#include "modules/ipcontrol/ipcontrol.h"
#include "modules/log/log.h"
#include "modules/resdnld/resdnld.h"
#include "modules/rpaf/rpaf.h"
#include "modules/ssi/ssi.h"
#include "modules/stats/monitoring.h"
#include "modules/stats/stats.h"
#include "modules/throttle/throttle.h"
#include "modules/urlrewrite/urlrewrite.h"

namespace {

// The host-level throttling descriptor stays out of this order on purpose:
// the server-level one does the whole work.
constexpr vorna_module_order_row builtin_order[] = {
    {VORNA_MODULE_LEVEL_SERVER, "rpaf", &vorna_rpaf_module},
    {VORNA_MODULE_LEVEL_SERVER, "antihack", &vorna_antihack_module},
    {VORNA_MODULE_LEVEL_SERVER, "scripting_server", &vorna_scripting_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "stats_server", &vorna_stats_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "monitoring", &vorna_monitoring_module},
    {VORNA_MODULE_LEVEL_SERVER, "compress_server", &vorna_compress_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "logserver", &vorna_log_server_module},
    {VORNA_MODULE_LEVEL_HOST, "ipcontrol", &vorna_ipcontrol_module},
    {VORNA_MODULE_LEVEL_HOST, "host_id", &vorna_hostid_module},
    {VORNA_MODULE_LEVEL_HOST, "certvars", &vorna_certvars_module},
    {VORNA_MODULE_LEVEL_HOST, "urlrewrite", &vorna_urlrewrite_module},
    {VORNA_MODULE_LEVEL_HOST, "http2", &vorna_http2opts_module},
    {VORNA_MODULE_LEVEL_HOST, "ac", &vorna_ac_module},
    {VORNA_MODULE_LEVEL_HOST, "resdnld", &vorna_resdnld_module},
    {VORNA_MODULE_LEVEL_HOST, "revproxy", &vorna_revproxy_module},
    {VORNA_MODULE_LEVEL_HOST, "antileech", &vorna_antileech_module},
    {VORNA_MODULE_LEVEL_HOST, "scripting", &vorna_scripting_module},
    {VORNA_MODULE_LEVEL_HOST, "dirlist", &vorna_dirlist_module},
    {VORNA_MODULE_LEVEL_HOST, "ssi", &vorna_ssi_module},
    {VORNA_MODULE_LEVEL_HOST, "http", &vorna_httpopts_module},
    {VORNA_MODULE_LEVEL_HOST, "customerrors", &vorna_customerrors_module},
    {VORNA_MODULE_LEVEL_HOST, "log", &vorna_log_module},
    {VORNA_MODULE_LEVEL_HOST, "stats", &vorna_stats_module},
    {VORNA_MODULE_LEVEL_HOST, "compress", &vorna_compress_module},
    {VORNA_MODULE_LEVEL_SERVER, "throttle_server", &vorna_throttle_server_module},
};

}  // namespace

// The registry must already exist, otherwise the first row fails and the answer is 0. A failure
// midway leaves the earlier rows registered. Nothing checks for duplicates, so a second call on
// the same registry would append every module again and its routines would run twice. The level
// that counts later is the one in the descriptor, not the one in the row.
int vorna_module_register_builtin() {
  for (const vorna_module_order_row& row : builtin_order)
    if (row.descriptor && !vorna_module_register(row.descriptor)) return 0;
  return 1;
}

// Lends the static table, which lives as long as the process and must not be freed. A null count
// is allowed.
const vorna_module_order_row* vorna_module_order(uint32_t* count) {
  if (count) *count = uint32_t(std::size(builtin_order));
  return builtin_order;
}

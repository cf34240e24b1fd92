#include "control/server/builtin_modules.h"

#include <iterator>

#include "gateways/scripting/scripting.h"
#include "modules/compress/compress.h"
#include "modules/host_id/host_id.h"
#include "modules/log/log.h"
#include "modules/stats/monitoring.h"
#include "modules/stats/stats.h"
#include "modules/throttle/throttle.h"

namespace {

// The host-level throttling descriptor stays out of this order on purpose:
// the server-level one does the whole work.
constexpr vorna_module_order_row builtin_order[] = {
    {VORNA_MODULE_LEVEL_SERVER, "rpaf", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "antihack", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "scripting_server", &vorna_scripting_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "stats_server", &vorna_stats_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "monitoring", &vorna_monitoring_module},
    {VORNA_MODULE_LEVEL_SERVER, "compress_server", &vorna_compress_server_module},
    {VORNA_MODULE_LEVEL_SERVER, "logserver", &vorna_log_server_module},
    {VORNA_MODULE_LEVEL_HOST, "ipcontrol", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "host_id", &vorna_hostid_module},
    {VORNA_MODULE_LEVEL_HOST, "certvars", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "urlrewrite", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "http2", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "ac", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "resdnld", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "revproxy", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "antileech", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "scripting", &vorna_scripting_module},
    {VORNA_MODULE_LEVEL_HOST, "dirlist", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "ssi", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "http", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "customerrors", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "log", &vorna_log_module},
    {VORNA_MODULE_LEVEL_HOST, "stats", &vorna_stats_module},
    {VORNA_MODULE_LEVEL_HOST, "compress", &vorna_compress_module},
    {VORNA_MODULE_LEVEL_SERVER, "throttle_server", &vorna_throttle_server_module},
};

}  // namespace

int vorna_module_register_builtin() {
  for (const vorna_module_order_row& row : builtin_order)
    if (row.descriptor && !vorna_module_register(row.descriptor)) return 0;
  return 1;
}

const vorna_module_order_row* vorna_module_order(uint32_t* count) {
  if (count) *count = uint32_t(std::size(builtin_order));
  return builtin_order;
}

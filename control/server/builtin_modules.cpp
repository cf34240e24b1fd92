#include "control/server/builtin_modules.h"

#include <iterator>

#include "modules/host_id/host_id.h"

namespace {

// The host-level throttling descriptor stays out of this order on purpose:
// the server-level one does the whole work.
constexpr vorna_module_order_row builtin_order[] = {
    {VORNA_MODULE_LEVEL_SERVER, "rpaf", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "antihack", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "scripting_server", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "stats_server", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "monitoring", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "compress_server", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "logserver", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "ipcontrol", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "host_id", &vorna_hostid_module},
    {VORNA_MODULE_LEVEL_HOST, "certvars", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "urlrewrite", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "http2", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "ac", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "resdnld", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "revproxy", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "antileech", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "scripting", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "dirlist", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "ssi", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "http", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "customerrors", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "log", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "stats", nullptr},
    {VORNA_MODULE_LEVEL_HOST, "compress", nullptr},
    {VORNA_MODULE_LEVEL_SERVER, "throttle_server", nullptr},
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

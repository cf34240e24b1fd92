#include "control/server/builtin_modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The order in which the server's modules register, are created,
// configured and started; stopping runs it backwards. Modules and the
// console rely on it (a module's hooks and slots exist before those of the
// modules after it), so it is written out here rather than read back from
// the table.
const std::vector<std::pair<uint32_t, std::string>> fixed_order = {
    {VORNA_MODULE_LEVEL_SERVER, "rpaf"},        {VORNA_MODULE_LEVEL_SERVER, "antihack"},
    {VORNA_MODULE_LEVEL_SERVER, "scripting_server"}, {VORNA_MODULE_LEVEL_SERVER, "stats_server"},
    {VORNA_MODULE_LEVEL_SERVER, "monitoring"},  {VORNA_MODULE_LEVEL_SERVER, "compress_server"},
    {VORNA_MODULE_LEVEL_SERVER, "logserver"},   {VORNA_MODULE_LEVEL_HOST, "ipcontrol"},
    {VORNA_MODULE_LEVEL_HOST, "host_id"},       {VORNA_MODULE_LEVEL_HOST, "certvars"},
    {VORNA_MODULE_LEVEL_HOST, "urlrewrite"},    {VORNA_MODULE_LEVEL_HOST, "http2"},
    {VORNA_MODULE_LEVEL_HOST, "ac"},            {VORNA_MODULE_LEVEL_HOST, "resdnld"},
    {VORNA_MODULE_LEVEL_HOST, "revproxy"},      {VORNA_MODULE_LEVEL_HOST, "antileech"},
    {VORNA_MODULE_LEVEL_HOST, "scripting"},     {VORNA_MODULE_LEVEL_HOST, "dirlist"},
    {VORNA_MODULE_LEVEL_HOST, "ssi"},           {VORNA_MODULE_LEVEL_HOST, "http"},
    {VORNA_MODULE_LEVEL_HOST, "customerrors"},  {VORNA_MODULE_LEVEL_HOST, "log"},
    {VORNA_MODULE_LEVEL_HOST, "stats"},         {VORNA_MODULE_LEVEL_HOST, "compress"},
    {VORNA_MODULE_LEVEL_SERVER, "throttle_server"},
};

// Each row names its module at its level; a row's descriptor, once the
// module is built, is that module; registering takes the built rows in
// the table's order.
TEST(builtin_modules, the_table_holds_the_fixed_order_and_registers_what_is_built) {
  uint32_t count = 0;
  const vorna_module_order_row* rows = vorna_module_order(&count);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(count, fixed_order.size());
  std::vector<std::string> built;
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(fixed_order[i].second);
    EXPECT_EQ(rows[i].level, fixed_order[i].first);
    EXPECT_EQ(rows[i].name, fixed_order[i].second);
    if (!rows[i].descriptor) continue;
    EXPECT_EQ(rows[i].descriptor->name, fixed_order[i].second);
    EXPECT_EQ(rows[i].descriptor->level, fixed_order[i].first);
    built.push_back(rows[i].name);
  }
  EXPECT_FALSE(built.empty());
  ASSERT_EQ(vorna_module_registry_create(nullptr), 1);
  ASSERT_EQ(vorna_module_register_builtin(), 1);
  std::vector<std::string> registered;
  for (uint32_t i = 0; i < vorna_module_registry_count(); ++i)
    registered.push_back(vorna_module_registry_at(i)->name);
  EXPECT_EQ(registered, built);
  vorna_module_registry_free();
}

}  // namespace

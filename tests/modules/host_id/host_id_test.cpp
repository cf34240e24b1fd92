/*
 * Checks that a host remembers the index and id given to it and that its requests export the id as
 * INSTANCE_ID. The fixture creates one registry per module schema and installs the module into
 * them, and each host is given the host schema before init runs on it. The rows then take a fresh
 * host each through init, an optional set, both getters and the environment of a request.
 */
#include "modules/host_id/host_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/cgienv.h"
#include "http/list_util.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/nvlist.h"

namespace {

using host_ref = vorna::ref<vorna_vhost>;
using trans_ref = vorna::ref<vorna_trans>;

class host_id : public ::testing::Test {
 protected:
  void SetUp() override {
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    ASSERT_EQ(vorna_hostid_install(schemas_), 1);
  }
  void TearDown() override {
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
  }

  host_ref make_host() {
    host_ref host = host_ref::adopt(vorna_vhost_create(nullptr, 0, "example.com", 80, nullptr, "/srv/www"));
    vorna_object_set_attribute_schema(host.get(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
    return host;
  }

  // INSTANCE_ID values in the environment a request of the host gets.
  std::vector<std::string> exported(vorna_vhost* host) {
    // The request is released on return and its environment with it, so the values are copied into
    // strings first.
    trans_ref trans = trans_ref::adopt(vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, host, nullptr));
    vorna_nvlist* env = vorna_cgienv_get(trans.get());  // lent by the request
    std::vector<std::string> out;
    for (const auto& [name, value] : vorna_test::entries(env))
      if (name == "INSTANCE_ID") out.push_back(value);
    return out;
  }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
};

TEST_F(host_id, a_host_keeps_its_index_and_id_and_exports_the_id) {
  struct row {
    bool set;
    uint32_t index, id;
    int64_t want_index, want_id;
    std::vector<std::string> want_variable;
  } rows[] = {
      {false, 0, 0, -1, -1, {}},
      {true, 1, 0, 1, 0, {"0"}},
      {true, 6, 2, 6, 2, {"2"}},
      // Ids read back signed; a negative one is not exported.
      {true, 3, 0xffffffffu, 3, -1, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "index " << r.index << " id " << r.id);
    host_ref host = make_host();
    ASSERT_EQ(vorna_hostid_init(host.get()), 1);
    // Rows without a set show what init alone leaves: -1 for both numbers and no variable. An id
    // of 0 counts as set and is exported as "0".
    if (r.set) {
      ASSERT_EQ(vorna_hostid_set(host.get(), r.index, r.id), 1);
    }
    EXPECT_EQ(vorna_hostid_get_index(host.get()), r.want_index);
    EXPECT_EQ(vorna_hostid_get_id(host.get()), r.want_id);
    EXPECT_EQ(exported(host.get()), r.want_variable);
    // Hosts keep their schema to the end; detaching frees the record and
    // gives the registry back.
    vorna_object_set_attribute_schema(host.get(), nullptr);
  }
  // Without a host the getter answers as for an index that was not set, and set reports failure
  // with 0.
  EXPECT_EQ(vorna_hostid_get_index(nullptr), -1);
  EXPECT_EQ(vorna_hostid_set(nullptr, 1, 1), 0);
}

}  // namespace

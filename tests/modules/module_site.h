// A server and one host with the three slot registries, for tests of the
// modules that keep data on them; requests are internal ones of the host.
#pragma once

#include <gtest/gtest.h>

#include "control/module.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"

namespace vorna_test {

class module_site : public ::testing::Test {
 protected:
  // Registers the module's slots and makes the server and the host.
  void build(int (*install)(vorna_slot_registry* const*)) {
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    ASSERT_EQ(install(schemas_), 1);
    server_ = vorna_server_create(nullptr, 0, 10);
    ASSERT_NE(server_, nullptr);
    vorna_object_set_attribute_schema(server_, schemas_[VORNA_MODULE_SCHEMA_SERVER]);
    vorna_server_set_request_slots(server_, schemas_[VORNA_MODULE_SCHEMA_REQUEST]);
    host_ = add_host();
  }
  void TearDown() override {
    if (server_) vorna_object_release(server_);
    // An object keeps the reference to its schema when it is destroyed (the
    // server's objects live as long as the process); the registries go with
    // every reference the destroyed objects left.
    for (vorna_slot_registry* registry : schemas_) {
      if (!registry) continue;
      for (uint32_t held = registry->reference_count; held > 0; --held) vorna_object_release(registry);
    }
  }

  // A further host of the server, lent (the server holds it).
  vorna_vhost* add_host() {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, "example.com", 80, nullptr, "/srv/www");
    vorna_object_set_attribute_schema(host, schemas_[VORNA_MODULE_SCHEMA_HOST]);
    vorna_vhost_set_flags(host, VORNA_VHOST_ENABLED);
    vorna_server_add_host(server_, host);
    vorna_object_release(host);
    return host;
  }

  vorna::ref<vorna_trans> request(vorna_vhost* host) {
    return vorna::ref<vorna_trans>::adopt(
        vorna_trans_create_internal(nullptr, 0, "GET", "/", nullptr, 0, host, nullptr));
  }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  vorna_server* server_ = nullptr;
  vorna_vhost* host_ = nullptr;
};

}  // namespace vorna_test

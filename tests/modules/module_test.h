// A whole in-process server (tests/http/site.h) whose server object and
// hosts carry the three slot registries, with chosen modules registered,
// created and configured from a configuration written inline, for the
// tests of what the modules do to real requests. Also a host alone with
// the registries, for tests that call a module's routines directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "control/conf_fixture.h"
#include "control/module.h"
#include "http/server.h"
#include "http/site.h"
#include "http/slot.h"
#include "http/trans.h"
#include "http/vhost.h"

namespace vorna_test {

class module_test : public conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
  }
  // Objects keep the registry they were given until they are given
  // another: each is given none before it goes, so that the registries go
  // too.
  void TearDown() override {
    stop_site();
    for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) {
      vorna_object_set_attribute_schema(*at, nullptr);
      vorna_object_release(*at);
    }
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
    conf_test::TearDown();
  }

  // Registers the modules' slots; once per test.
  void install(const std::vector<const vorna_module*>& modules) {
    modules_ = modules;
    for (const vorna_module* module : modules) ASSERT_EQ(module->register_slots(schemas_), 1) << module->name;
  }

  // A host with the host registry, outside any server.
  vorna_vhost* lone_host(const char* name = "example.com") {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, name, 80, nullptr, "/srv/www");
    vorna_object_set_attribute_schema(host, schemas_[VORNA_MODULE_SCHEMA_HOST]);
    objects_.push_back(host);
    return host;
  }

  // A request of the host for the path, made inside the server.
  vorna_trans* request(vorna_vhost* host, const char* uri, const char* client = nullptr) {
    vorna_trans* trans = vorna_trans_create_internal(nullptr, 0, "GET", uri, nullptr, 0, host, nullptr);
    objects_.push_back(trans);
    if (client) {
      vorna_ipaddr_value address{};
      EXPECT_TRUE(vorna_ipaddr_value_parse(&address, client)) << client;
      vorna_trans_set_remote_address(trans, &address);
    }
    return trans;
  }

  // What the host builder does between the host-level create and configure
  // routines, the cursor standing on the host's element; 1 when it went well.
  virtual int before_configure(vorna_vhost*) { return 1; }

  // Runs the create routines of the modules of the level on the object,
  // then their configure routines inside their sections of the element the
  // path names; 1 when all succeeded.
  int set_up(vorna_object* object, uint32_t level, const char* element) {
    for (const vorna_module* module : modules_)
      if (module->level == level && module->create && !module->create(object)) return 0;
    vorna_conf_enter_path(&cursor, element, 0);
    if (level == VORNA_MODULE_LEVEL_HOST && !before_configure(static_cast<vorna_vhost*>(object))) return 0;
    for (const vorna_module* module : modules_) {
      if (module->level != level || !module->configure || !vorna_conf_enter_existing(&cursor, module->section, 0))
        continue;
      int configured = module->configure(object, &cursor);
      vorna_conf_leave(&cursor);
      if (!configured) return 0;
    }
    return 1;
  }

  // Loads "<root><server>server_xml<host>host_xml</host></server></root>"
  // and sets the modules up on a lone host; its result.
  int configure_host(vorna_vhost* host, const std::string& host_xml, const std::string& server_xml = "") {
    load("<root><server>" + server_xml + "<host>" + host_xml + "</host></server></root>");
    return set_up(host, VORNA_MODULE_LEVEL_HOST, "root/server/host");
  }

  // Configures a new lone host from the host element's content: the result
  // of the modules' routines and how many routines the host's list then
  // holds.
  std::pair<int, uint32_t> host_configured(const std::string& host_xml, uint32_t list) {
    vorna_vhost* host = lone_host();
    int result = configure_host(host, host_xml);
    return {result, vorna_hook_list_count(host->hooks[list])};
  }

  // A new server object with the modules set up from the content of the
  // server element; *result tells whether they were.
  vorna_server* configured_server(const std::string& server_xml, int* result) {
    vorna_server* server = vorna_server_create(nullptr, 0, 10);
    vorna_object_set_attribute_schema(server, schemas_[VORNA_MODULE_SCHEMA_SERVER]);
    objects_.push_back(server);
    load("<root><server>" + server_xml + "</server></root>");
    *result = set_up(server, VORNA_MODULE_LEVEL_SERVER, "root/server");
    return server;
  }

  // The same as host_configured for a new server object and one of its
  // lists.
  std::pair<int, uint32_t> server_configured(const std::string& server_xml, uint32_t list) {
    int result = 0;
    vorna_server* server = configured_server(server_xml, &result);
    return {result, vorna_hook_list_count(vorna_server_hook_list(server, list))};
  }

  // The same on a running site (started here): the server's modules, then
  // the site's host's. False when a routine failed.
  bool start_site(const std::string& host_xml, const std::string& server_xml = "", site_limits limits = {}) {
    site_ = std::make_unique<site>(limits);
    vorna_server* server = site_->server();
    // No module here keeps per-request data: the requests get no registry.
    vorna_object_set_attribute_schema(server, schemas_[VORNA_MODULE_SCHEMA_SERVER]);
    vorna_object_set_attribute_schema(site_->host(), schemas_[VORNA_MODULE_SCHEMA_HOST]);
    load("<root><server>" + server_xml + "<host>" + host_xml + "</host></server></root>");
    return set_up(server, VORNA_MODULE_LEVEL_SERVER, "root/server") &&
           set_up(site_->host(), VORNA_MODULE_LEVEL_HOST, "root/server/host") && site_->start();
  }

  // Stops the site once its connections are gone.
  void stop_site() {
    if (!site_) return;
    vorna_server* server = site_->server();
    vorna_server_stop(server, 0);
    vorna_listener_accept_once(server);
    EXPECT_TRUE(loopback::wait_until(
        [&] { return __atomic_load_n(&server->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    vorna_object_set_attribute_schema(site_->host(), nullptr);
    vorna_object_set_attribute_schema(server, nullptr);
    site_.reset();
  }

  // The status code of a response's status line, 0 without one.
  static int status_of(const std::string& response) {
    return response.rfind("HTTP/1.", 0) == 0 && response.size() >= 12 ? std::stoi(response.substr(9, 3)) : 0;
  }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  std::vector<const vorna_module*> modules_;
  std::vector<vorna_object*> objects_;
  std::unique_ptr<site> site_;
};

}  // namespace vorna_test

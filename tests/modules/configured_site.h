// A whole site (tests/http/site.h) whose host carries modules set up the way
// the server process does it: slots registered, the create routine run, and
// the configure routine run on the module's section of a host element
// written inline.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "control/conf_fixture.h"
#include "control/module.h"
#include "http/site.h"
#include "http/slot.h"

namespace vorna_test {

class configured_site_test : public conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    for (vorna_slot_registry*& registry : schemas_) registry = vorna_slot_registry_create(nullptr, 0);
    site_ = std::make_unique<site>();
  }
  void TearDown() override {
    // The hosts' slots are freed through the registries: they go last.
    site_.reset();
    for (vorna_slot_registry* registry : schemas_) vorna_object_release(registry);
    conf_test::TearDown();
  }

  // Sets the modules up on the site's host from the host element's inside
  // and starts the site. false when a routine failed.
  bool start_with(std::initializer_list<const vorna_module*> modules, const std::string& host_inside) {
    vorna_vhost* host = site_->host();
    vorna_object_set_attribute_schema(host, schemas_[VORNA_MODULE_SCHEMA_HOST]);
    load("<root><host>" + host_inside + "</host></root>");
    for (const vorna_module* module : modules) {
      if (!module->register_slots(schemas_) || !module->create(host)) return false;
      vorna_conf_enter_path(&cursor, "root/host", 0);
      if (!vorna_conf_exists(&cursor, module->section)) continue;
      vorna_conf_enter(&cursor, module->section, 0);
      if (!module->configure(host, &cursor)) return false;
    }
    return site_->start();
  }

  // curl's output for the path; the options go before the URL.
  std::string get(const std::string& path, const std::string& curl_options = "") {
    return site_->curl(curl_options, path);
  }

  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
  std::unique_ptr<site> site_;
};

}  // namespace vorna_test

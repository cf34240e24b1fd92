// The widget fixture with a server whose hosts carry chosen ids and the
// configuration error list, for the console's views of live server state.
#pragma once

#include <map>
#include <string>

#include "console/dico.h"
#include "console/widget_fixture.h"
#include "control/conf_error.h"
#include "http/server.h"
#include "http/vhost.h"

namespace vorna_test {

class state_page_test : public widget_test {
 protected:
  void SetUp() override {
    widget_test::SetUp();
    ASSERT_EQ(vorna_conferr_list_create(), 1);
  }
  void TearDown() override {
    root_widget_.reset();
    widget_test::TearDown();
    for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) vorna_object_release(*at);
    vorna_conferr_list_free();
  }

  // A server whose hosts carry the ids given to them here.
  vorna_server* server() {
    if (!server_) {
      server_ = vorna_server_create(nullptr, 0, 16);
      objects_.push_back(server_);
      vorna_server_set_host_index(server_, [](vorna_vhost* host) -> int64_t { return ids()[host]; });
    }
    return server_;
  }
  vorna_vhost* running_host(uint32_t id, uint32_t flags) {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, 80, nullptr, "/srv");
    objects_.push_back(host);
    vorna_server_add_host(server(), host);
    vorna_vhost_set_flags(host, flags);
    ids()[host] = id;
    return host;
  }

  // The tree of the description for a request of the path on a host of the
  // server above.
  vorna_widget* page_tree(const std::string& description, const char* request_path = "/") {
    vorna_vhost* console = running_host(9999, VORNA_VHOST_ENABLED);
    last_ = vorna_trans_create_internal(nullptr, 0, "GET", request_path, nullptr, 0, console, nullptr);
    EXPECT_NE(last_, nullptr);
    vorna_trans_set_output_hooks(
        last_, [](vorna_trans*, int) { return 1; },
        [](vorna_trans* t, const void* bytes, uint64_t length) {
          pages()[t].append(static_cast<const char*>(bytes), length);
          return 1;
        },
        [](vorna_trans*, int) { return 1; });
    requests_.push_back(last_);
    return tree(description, last_);
  }

  // What the widget writes.
  std::string rendered(vorna_widget* widget) {
    pages()[last_].clear();
    widget->render();
    return pages()[last_];
  }

 private:
  static std::map<vorna_vhost*, int64_t>& ids() {
    static std::map<vorna_vhost*, int64_t> table;
    return table;
  }

  vorna_server* server_ = nullptr;
  std::vector<vorna_object*> objects_;
};

}  // namespace vorna_test

// The browser as the extension's host knows it: the toolbar button sent
// the active tab's title and address, so every question of the popover's
// controller (active window, its tab, that tab's page, its properties) is
// answered at once from that one message.
#pragma once

#include <memory>

#include "apps/safari-extension/native_messaging.h"
#include "apps/safari-extension/safari_services.h"

namespace orvane {

class reported_page : public safari_application,
                      public safari_window,
                      public safari_tab,
                      public safari_page,
                      public std::enable_shared_from_this<reported_page> {
 public:
  // The page the next questions are answered about.
  void report(page_info page) { page_ = std::move(page); }

  void get_active_window(std::function<void(std::shared_ptr<safari_window>)> answer) override;
  void get_active_tab(std::function<void(std::shared_ptr<safari_tab>)> answer) override;
  void get_active_page(std::function<void(std::shared_ptr<safari_page>)> answer) override;
  void get_properties(std::function<void(const safari_page_properties*)> answer) override;

 private:
  page_info page_;
};

}  // namespace orvane

// What the extension asks of Safari: the active window, its active tab,
// that tab's active page and the page's properties. Every answer comes
// later, on a thread of the browser's choosing; an answer of null means
// there is none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

struct safari_page_properties {
  std::optional<std::string> title;
  std::optional<std::string> url;  // absolute text
};

class safari_page {
 public:
  virtual ~safari_page() = default;
  virtual void get_properties(std::function<void(const safari_page_properties*)> answer) = 0;
};

class safari_tab {
 public:
  virtual ~safari_tab() = default;
  virtual void get_active_page(std::function<void(std::shared_ptr<safari_page>)> answer) = 0;
};

class safari_window {
 public:
  virtual ~safari_window() = default;
  virtual void get_active_tab(std::function<void(std::shared_ptr<safari_tab>)> answer) = 0;
};

class safari_application {
 public:
  virtual ~safari_application() = default;
  virtual void get_active_window(std::function<void(std::shared_ptr<safari_window>)> answer) = 0;
};

}  // namespace orvane

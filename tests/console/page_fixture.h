// Pages of an inline description requested one after the other, each over a
// fresh widget tree, the way the request routine serves them; a page that
// is not found is an answer of its own.
#pragma once

#include "console/widget_fixture.h"

namespace vorna_test {

struct served_page {
  bool found = false;
  uint32_t status = 0;
  std::string location;  // empty without a redirect
  std::string body;
};

class console_page_test : public widget_test {
 protected:
  void describe(const char* xml) { description_ = xml; }

  served_page request_page(const std::string& url, const std::vector<std::pair<std::string, std::string>>& posted = {}) {
    served_page answer;
    vorna_trans* trans = request(url.c_str());
    tree(description_, trans);
    vorna_widget* page = at(url);
    answer.found = page != nullptr;
    if (!page) return answer;
    vorna::ref<vorna_nvlist> parameters = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    for (const auto& [name, value] : posted) vorna_nvlist_add(parameters.get(), name.c_str(), value.c_str());
    page->handle_post(parameters.get());
    page->serve();
    last_ = trans;
    answer.status = status();
    answer.location = location();
    answer.body = this->page();
    return answer;
  }

  // The name under which a form at the URL posts its OK button.
  static std::string ok(const std::string& form_url) { return form_url + "/" + vorna_console_token() + "bok"; }

 private:
  std::string description_;
};

// How often the text occurs in the page.
inline size_t occurrences(const std::string& page, const std::string& text) {
  size_t count = 0;
  for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++count;
  return count;
}

}  // namespace vorna_test

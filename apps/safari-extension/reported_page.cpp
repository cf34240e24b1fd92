/*
 * Answers each question from the one stored page before the call returns. The object must be owned
 * by a shared_ptr, since shared_from_this throws otherwise, and the properties pointer is good
 * only during the callback.
 */
#include "apps/safari-extension/reported_page.h"

namespace orvane {

void reported_page::get_active_window(std::function<void(std::shared_ptr<safari_window>)> answer) {
  answer(shared_from_this());
}

void reported_page::get_active_tab(std::function<void(std::shared_ptr<safari_tab>)> answer) {
  answer(shared_from_this());
}

void reported_page::get_active_page(std::function<void(std::shared_ptr<safari_page>)> answer) {
  answer(shared_from_this());
}

void reported_page::get_properties(std::function<void(const safari_page_properties*)> answer) {
  safari_page_properties properties{page_.title, page_.url};
  answer(&properties);
}

}  // namespace orvane

/*
 * Plays both sides of a web view for a test. Requests from the front end are appended to public
 * lists, and the methods standing for the page pass events on to the delegate, script handler or
 * drop target set earlier. Script completions wait in the evaluation list until the test answers
 * them, so no result arrives inside the evaluating call.
 */
#include "apps/platform/headless/headless_web_view.h"

#include <algorithm>

namespace orvane {

void headless_web_view::load_url(const std::string& url) { loads.push_back(url); }

void headless_web_view::load_file_url(const std::string& file_url, const std::string& read_access_folder) {
  loads.push_back(file_url + " | " + read_access_folder);
}

void headless_web_view::load_html(const std::string& html, const std::string& base_url) {
  loads.push_back(html + " | " + base_url);
}

void headless_web_view::evaluate_javascript(const std::string& script, javascript_completion done) {
  evaluations.push_back({script, std::move(done)});
}

// The address and title are stored before the delegate is called, so a delegate that asks the view
// for them gets the new page's.
void headless_web_view::finish_loading(const std::string& url, const std::string& title) {
  url_ = url;
  title_ = title;
  if (delegate_) delegate_->did_finish_navigation(*this);
}

// Only the decision is returned: the current address, passed along as the second field, stays
// until finish_loading.
navigation_policy headless_web_view::navigate(const std::string& url) {
  if (!delegate_) return navigation_policy::allow;
  return delegate_->decide_policy(*this, {url, url_});
}

bool headless_web_view::post_message(const std::string& name, const script_value& body) {
  const std::vector<std::string>& names = configuration_.handler_names;
  if (!configuration_.handler || std::find(names.begin(), names.end(), name) == names.end()) return false;
  configuration_.handler->did_receive_script_message(*this, {name, body, url_});
  return true;
}

// An index out of range throws from at(), which also covers answer_last on an empty list. A second
// answer to the same script is ignored.
void headless_web_view::answer(size_t index, const javascript_result& result) {
  evaluation& asked = evaluations.at(index);
  if (asked.answered) return;
  asked.answered = true;
  // The completion may evaluate further scripts, which moves the list.
  javascript_completion done = std::move(asked.done);
  if (done) done(result);
}

drag_operation headless_web_view::drag_entered(const dragging_info& drag) {
  if (dragged_types.empty() || !drop_target_) return drag_operation::none;
  return drop_target_->dragging_entered(drag);
}

drag_operation headless_web_view::drag_updated(const dragging_info& drag) {
  if (dragged_types.empty() || !drop_target_) return drag_operation::none;
  return drop_target_->dragging_updated(drag);
}

bool headless_web_view::drop(const dragging_info& drag) {
  if (dragged_types.empty() || !drop_target_) return false;
  return drop_target_->prepare_for_drag_operation(drag) && drop_target_->perform_drag_operation(drag);
}

std::vector<std::string> headless_web_view::scripts() const {
  std::vector<std::string> texts;
  for (const evaluation& e : evaluations) texts.push_back(e.script);
  return texts;
}

}  // namespace orvane

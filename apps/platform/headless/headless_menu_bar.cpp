/*
 * Plays the menu bar and its controls in memory, so that a test can act as the user and then read
 * what the front end did. The factories at the end hand ownership to the caller; all but
 * create_content_view also note a plain pointer to what they made. A user action updates the
 * stored state first and then runs the installed callback. A content view knows its window through
 * shown_in, which the windows and the popover set and clear. Hot keys and event monitors are
 * stored under ids from one counter, and run when the test presses or clicks.
 */
#include "apps/platform/headless/headless_menu_bar.h"

#include "apps/platform/handler_table.h"

namespace orvane {

namespace {

// Where a popover shown under the status icon starts on the test's screen.
constexpr double popover_left = 900, popover_top = 30;

}  // namespace

void headless_button::click() {
  if (action_) action_();
}

// Replaces the whole text instead of appending: type("ab") and then type("c") leaves "c". The text
// is stored before the callback, which may read it back through text().
void headless_text_field::type(const std::string& text) {
  text_ = text;
  if (changed_) changed_();
}

// The old selection goes even when the new titles are the same, since an index into the old list
// means nothing in the new one. The action does not run.
void headless_popup_button::set_items(const std::vector<std::string>& titles) {
  items = titles;
  selected_ = -1;
}

// The sign is tested before the cast, because a negative int turned into size_t would become huge.
// With three items, 2 is kept, while 3 and -1 both leave -1, no selection.
void headless_popup_button::select_item(int index) {
  selected_ = index >= 0 && size_t(index) < items.size() ? index : -1;
}

void headless_popup_button::choose(int index) {
  select_item(index);
  if (action_) action_();
}

void headless_date_picker::pick(date_value date) {
  date_ = date;
  if (action_) action_();
}

// The view owns the control through a heap pointer, so the returned reference stays good when
// controls_ grows and moves its pointers. It lasts as long as the view.
template <class made>
made& headless_content_view::add(const rect& frame) {
  auto control = std::make_unique<made>();
  made& added = *control;
  added.set_frame(frame);
  controls_.push_back(std::move(control));
  return added;
}

button& headless_content_view::add_button(const rect& frame, const std::string& title) {
  button& added = add<headless_button>(frame);
  added.set_title(title);
  return added;
}

text_field& headless_content_view::add_text_field(const rect& frame) { return add<headless_text_field>(frame); }
popup_button& headless_content_view::add_popup_button(const rect& frame) { return add<headless_popup_button>(frame); }
date_picker& headless_content_view::add_date_picker(const rect& frame) { return add<headless_date_picker>(frame); }
recorder_view& headless_content_view::add_recorder(const rect& frame) { return add<headless_recorder_view>(frame); }

label& headless_content_view::add_label(const rect& frame, const std::string& text) {
  label& added = add<headless_label>(frame);
  added.set_text(text);
  return added;
}

// The control stands for the view's place in the form; the view itself
// keeps its own frame in step.
control& headless_content_view::add_web_view(web_view& view, const rect& frame) {
  struct embedded : headless_control<control> {
    web_view* view = nullptr;
    void set_frame(const rect& frame) override {
      headless_control<control>::set_frame(frame);
      // Both frames are stored, so that the form's control and the web view answer frame questions
      // alike.
      view->set_frame(frame);
    }
  };
  auto made = std::make_unique<embedded>();
  // The pointer must be in place before set_frame, whose override goes through it at once.
  made->view = &view;
  made->set_frame(frame);
  control& added = *made;
  controls_.push_back(std::move(made));
  web_views.push_back(&view);
  return added;
}

// Defined here because the header has only declared headless_view_window where this class stands,
// and the conversion to view_window needs its full definition.
view_window* headless_content_view::window() const { return shown_in; }

headless_view_window::~headless_view_window() {
  // The content may have been put in another window since, and that link must survive this one. A
  // content that is not null must still be alive here.
  if (content && content->shown_in == this) content->shown_in = nullptr;
}

// The delegate hears of the closing while visible() is still true, and has no veto. The window
// must outlive that call, since its members are used afterwards.
void headless_view_window::click_close_button() {
  if (delegate_) delegate_->view_window_will_close(*this);
  visible_ = false;
  if (closed) closed();
}

void headless_status_item::click() {
  if (action_) action_();
}

headless_popover::headless_popover() : window_("", nullptr) {
  // Closing the window by its button thus closes the popover too. The lambda holds this, so the
  // popover has to stay at one address.
  window_.closed = [this] { perform_close(); };
}

void headless_popover::set_content(content_view* view) {
  // The old view is released before the new one takes its place, or it would go on naming a window
  // it has left. It must still be alive at this point.
  if (content_ && window_.content == content_) static_cast<headless_content_view*>(content_)->shown_in = nullptr;
  content_ = view;
  window_.content = static_cast<headless_content_view*>(view);
  attach_content_window();
}

// Content reports the popover's window only while the popover is shown; until then window() gives
// null.
void headless_popover::attach_content_window() {
  if (shown_ && window_.content) window_.content->shown_in = &window_;
}

// The popover's window keeps its top-left corner as the content grows.
void headless_popover::set_content_size(view_size size) {
  size_ = size;
  rect frame = window_.frame();
  window_.set_frame({frame.x, frame.y, size.width, size.height});
}

// The bounds and edge are only recorded for the test: the window starts at the fixed corner
// whatever they are. Showing again after a tear-off attaches the popover anew and moves it back
// there.
void headless_popover::show_relative_to(const rect& bounds, status_item& item, popover_edge edge) {
  shown_bounds = bounds;
  shown_edge = edge;
  ++shows;
  shown_ = true;
  detached_ = false;
  window_.set_frame({popover_left, popover_top, size_.width, size_.height});
  window_.show();
  attach_content_window();
}

// Counts each call, even on a popover already closed, and tells the delegate nothing.
void headless_popover::perform_close() {
  ++closes;
  shown_ = false;
  detached_ = false;
  window_.order_out();
  if (window_.content) window_.content->shown_in = nullptr;
}

bool headless_popover::tear_off() {
  // The delegate is asked last, so it gets the question only for a popover that is shown and still
  // attached.
  if (!shown_ || detached_ || !delegate_ || !delegate_->popover_should_detach(*this)) return false;
  // Set before the delegate is told, so that detached() already answers true inside its callback.
  detached_ = true;
  delegate_->popover_did_detach(*this);
  return true;
}

std::unique_ptr<status_item> headless_menu_bar::create_status_item() {
  auto made = std::make_unique<headless_status_item>(status_item_has_button);
  status_items.push_back(made.get());
  return made;
}

std::unique_ptr<popover> headless_menu_bar::create_popover() {
  auto made = std::make_unique<headless_popover>();
  popovers.push_back(made.get());
  return made;
}

std::unique_ptr<content_view> headless_menu_bar::create_content_view(view_size size) {
  return std::make_unique<headless_content_view>(size);
}

std::unique_ptr<view_window> headless_menu_bar::create_view_window(const std::string& title, content_view& content) {
  auto* shown = static_cast<headless_content_view*>(&content);
  auto made = std::make_unique<headless_view_window>(title, shown);
  // Unlike a popover's content, this content names its window from creation on, before the window
  // is visible.
  shown->shown_in = made.get();
  windows.push_back(made.get());
  return made;
}

// Returns at once instead of running a loop, so the test goes on and presses the window's buttons
// itself.
void headless_menu_bar::run_modal(view_window& w) {
  modal_window = &w;
  static_cast<headless_view_window&>(w).show();
}

bool headless_menu_bar::press_hot_key(const shortcut& keys) {
  for (const auto& [id, registered] : hot_keys_) {
    if (!(registered.first == keys)) continue;
    // A copy, because the callback may unregister its own hot key, which destroys the stored
    // function while it runs. Returning straight after also leaves the map's iterator untouched.
    auto pressed = registered.second;
    pressed();
    return true;
  }
  return false;
}

void headless_menu_bar::press_key(const key_event& event) { run_installed_handlers(local_, event); }

void headless_menu_bar::click_elsewhere(const mouse_event& event) { run_installed_handlers(global_, event); }

std::vector<shortcut> headless_menu_bar::registered_hot_keys() const {
  std::vector<shortcut> keys;
  for (const auto& [id, registered] : hot_keys_) keys.push_back(registered.first);
  return keys;
}

std::optional<hot_key_id> headless_menu_bar::register_hot_key(const shortcut& keys, std::function<void()> pressed) {
  // A refused combination uses up no id.
  if (used_by_system(keys)) return std::nullopt;
  hot_key_id id = next_id_++;
  hot_keys_[id] = {keys, std::move(pressed)};
  return id;
}

// Both the key code and the modifiers must match exactly. Combinations registered through this
// class do not count as the system's.
bool headless_menu_bar::used_by_system(const shortcut& keys) {
  return system_shortcuts.count({keys.key_code, keys.modifier_flags}) > 0;
}

std::optional<monitor_token> headless_menu_bar::add_global_mouse_down(std::function<void(const mouse_event&)> handler) {
  if (!global_monitors_available) return std::nullopt;
  monitor_token token = next_id_++;
  global_[token] = std::move(handler);
  return token;
}

monitor_token headless_menu_bar::add_local_key_down(std::function<void(const key_event&)> handler) {
  monitor_token token = next_id_++;
  local_[token] = std::move(handler);
  return token;
}

// Tokens come from one counter, so a token is in at most one of the two maps and the other erase
// does nothing. An unknown token is ignored.
void headless_menu_bar::remove_monitor(monitor_token token) {
  global_.erase(token);
  local_.erase(token);
}

}  // namespace orvane

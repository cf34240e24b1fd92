/*
 * Provides the GTK side of a status item: its icon, the popover that hangs from it, windows for
 * content views, a modal window and watches on keys and mouse buttons. The menu bar object creates
 * these and keeps a set of the live windows, which it does not own; windows enter and leave it by
 * themselves, so the object has to outlive them. The input member asks through a callback whether
 * a point lies over one of those windows. Keys pressed in them go through the menu bar to the
 * local handlers, while hot keys and button watches are passed on to the input member.
 */
#include "apps/platform/gtk/gtk_menu_bar.h"

#include "apps/platform/gtk/gtk_controls.h"
#include "apps/platform/handler_table.h"

// The notification area's icon is all GTK 3 offers for a status item; it
// is deprecated there but still the way into the panels that show one.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace orvane {

// A window showing a content view: the preferences window, and the window
// a popover shows in.
class gtk_view_window : public view_window {
 public:
  gtk_view_window(gtk_menu_bar& owner, const std::string& title)
      : owner_(owner), window_(GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)))) {
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_resizable(window_, FALSE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    owner_.window_made(this);
  }
  // The window leaves the owner's set first, so that the owner cannot reach it half destroyed. The
  // content is taken out before gtk_widget_destroy, which would destroy the children too, although
  // the content view belongs to someone else. That view must still exist at this point, because it
  // is told that it is no longer shown.
  ~gtk_view_window() override {
    owner_.window_gone(this);
    show_content(nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  gtk_view_window(const gtk_view_window&) = delete;
  gtk_view_window& operator=(const gtk_view_window&) = delete;

  void set_delegate(view_window_delegate* delegate) override { delegate_ = delegate; }
  rect frame() const override {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
    return {double(x), double(y), double(width), double(height)};
  }
  void set_frame(const rect& frame) override {
    gtk_window_move(window_, int(frame.x), int(frame.y));
    gtk_window_resize(window_, int(frame.width), int(frame.height));
  }
  void set_close_button_hidden(bool hidden) override { gtk_window_set_deletable(window_, !hidden); }
  bool close_button_hidden() const override { return !gtk_window_get_deletable(window_); }
  void center() override {
    GdkRectangle area = screen_area();
    rect now = frame();
    // Centred in the work area: in one that starts at 0 and is 1920 wide, a window 400 wide goes
    // to (1920 - 400) / 2 = 760.
    gtk_window_move(window_, area.x + int(area.width - now.width) / 2, area.y + int(area.height - now.height) / 2);
  }
  void order_out() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

  // The old content is told before it is taken out and the new one after it was put in, when its
  // default button has a window to belong to. The removed widget survives, since its content view
  // holds a reference.
  void show_content(gtk_content_view* content) {
    if (content_) {
      content_->shown_in(nullptr, nullptr);
      gtk_container_remove(GTK_CONTAINER(window_), content_->widget());
    }
    content_ = content;
    if (!content_) return;
    gtk_container_add(GTK_CONTAINER(window_), content_->widget());
    content_->shown_in(this, window_);
  }
  void present() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  GtkWindow* native() const { return window_; }
  // Runs when the user closes the window.
  std::function<void()> closed;

  static GdkRectangle screen_area() {
    // Some displays, Wayland's among them, name no primary monitor, so the first one is used then.
    // The fixed rectangle stands only when there is no monitor at all.
    GdkRectangle area{0, 0, 1280, 1024};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default()))
      gdk_monitor_get_workarea(monitor, &area);
    else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0))
      gdk_monitor_get_workarea(first, &area);
    return area;
  }

 private:
  // TRUE keeps GTK from destroying the window; it is hidden and can be shown again. The delegate
  // is called while the window is still visible, and closed runs after it was hidden.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<gtk_view_window*>(data);
    if (self->delegate_) self->delegate_->view_window_will_close(*self);
    self->order_out();
    if (self->closed) self->closed();
    return TRUE;
  }
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    static_cast<gtk_view_window*>(data)->owner_.key_pressed(key_event_from_gdk(event));
    // FALSE lets the key go on to the focused control after the local handlers have run.
    return FALSE;
  }

  gtk_menu_bar& owner_;
  GtkWindow* window_;
  view_window_delegate* delegate_ = nullptr;
  gtk_content_view* content_ = nullptr;
};

namespace {

constexpr int icon_size = 22;
// Where the popover goes without a notification area to hang from.
constexpr int corner_margin = 8;

class gtk_status_item : public status_item {
 public:
  gtk_status_item() : icon_(gtk_status_icon_new()) {
    gtk_status_icon_set_title(icon_, "Orvane Helper");
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
  }
  ~gtk_status_item() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }
  gtk_status_item(const gtk_status_item&) = delete;
  gtk_status_item& operator=(const gtk_status_item&) = delete;

  // The icon object stands even where no notification area shows it; the
  // hot key then opens the popover at the corner of the screen.
  bool has_button() const override { return true; }
  void set_image(const std::string& image_path) override { gtk_status_icon_set_from_file(icon_, image_path.c_str()); }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }
  rect button_bounds() const override {
    GdkRectangle area;
    if (!screen_geometry(area)) return {0, 0, icon_size, icon_size};
    return {0, 0, double(area.width), double(area.height)};
  }
  // The area is filled in only when the answer is true; callers pass it uninitialized and must not
  // read it otherwise.
  bool screen_geometry(GdkRectangle& area) const {
    return gtk_status_icon_is_embedded(icon_) && gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr);
  }

 private:
  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<gtk_status_item*>(data);
    if (self->action_) self->action_();
  }

  GtkStatusIcon* icon_;
  std::function<void()> action_;
};

// The popover's window hangs undecorated under the icon; a press on its
// background tears it off into a titled window the user drags away.
class gtk_popover : public popover {
 public:
  explicit gtk_popover(gtk_menu_bar& owner) : window_(owner, "Orvane Helper") {
    GtkWindow* w = window_.native();
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    // A press that a control handles stops at that control; the others climb up to the window and
    // arrive in on_press.
    gtk_widget_add_events(GTK_WIDGET(w), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), this);
    // Closing a torn-off window by its title bar thus resets the same flags as perform_close.
    window_.closed = [this] { closed(); };
  }
  // The window is a member and is destroyed after this body, so its native handle is still good
  // here.
  ~gtk_popover() override { g_signal_handlers_disconnect_by_data(window_.native(), this); }
  gtk_popover(const gtk_popover&) = delete;
  gtk_popover& operator=(const gtk_popover&) = delete;

  void set_delegate(popover_delegate* delegate) override { delegate_ = delegate; }
  void set_content(content_view* view) override {
    content_ = view;
    window_.show_content(static_cast<gtk_content_view*>(view));
  }
  content_view* content() const override { return content_; }
  void set_content_size(view_size size) override {
    size_ = size;
    gtk_window_resize(window_.native(), int(size.width), int(size.height));
  }
  view_size content_size() const override { return size_; }
  void show_relative_to(const rect& bounds, status_item& item, popover_edge edge) override {
    // Each showing starts attached, so the title bar and the normal stacking that a tear-off left
    // behind are undone. The window is moved before it is presented, so that it comes up in its
    // place.
    detached_ = false;
    gtk_window_set_decorated(window_.native(), FALSE);
    gtk_window_set_keep_above(window_.native(), TRUE);
    gtk_window_resize(window_.native(), int(size_.width), int(size_.height));
    // The cast is unchecked: the item must come from create_status_item.
    place(static_cast<gtk_status_item&>(item), edge);
    window_.present();
    shown_ = true;
  }
  void perform_close() override {
    window_.order_out();
    closed();
  }
  bool shown() const override { return shown_; }
  bool detached() const override { return detached_; }

 private:
  void closed() {
    shown_ = false;
    detached_ = false;
  }

  void place(gtk_status_item& item, popover_edge edge) {
    GdkRectangle screen = gtk_view_window::screen_area(), icon;
    int width = int(size_.width), x, y;
    if (item.screen_geometry(icon)) {
      x = icon.x + icon.width / 2 - width / 2;
      // Screen y grows downwards, so min_y puts the popover's top at the icon's lower edge; the
      // other case puts its bottom at the icon's upper edge.
      y = edge == popover_edge::min_y ? icon.y + icon.height : icon.y - int(size_.height);
    } else {
      x = screen.x + screen.width - width - corner_margin;
      y = screen.y + corner_margin;
    }
    // Keeps the popover within the work area. An icon at 1800 and 24 wide centres a popover of 300
    // at 1800 + 12 - 150 = 1662, but on a width of 1920 the limit is 1620, so it goes there. The
    // outer max wins for a popover wider than the screen, which then keeps its left edge visible.
    x = std::max(screen.x, std::min(x, screen.x + screen.width - width));
    gtk_window_move(window_.native(), x, y);
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<gtk_popover*>(data);
    // A double click also sends an event of another type, which is ignored along with the other
    // buttons.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
    // The delegate has to agree, so without one the popover stays attached. It is asked only while
    // attached; later presses go straight to the drag below.
    if (!self->detached_ && self->delegate_ && self->delegate_->popover_should_detach(*self)) {
      // Set before the delegate is told, so that detached() is already true inside
      // popover_did_detach.
      self->detached_ = true;
      gtk_window_set_keep_above(self->window_.native(), FALSE);
      gtk_window_set_decorated(self->window_.native(), TRUE);
      self->delegate_->popover_did_detach(*self);
    }
    // Also runs for the press that has just torn the popover off, so the same press goes on to
    // drag it. The window manager moves the window from here.
    if (self->detached_)
      gtk_window_begin_move_drag(self->window_.native(), int(event->button), int(event->x_root), int(event->y_root),
                                 event->time);
    return TRUE;
  }

  gtk_view_window window_;
  popover_delegate* delegate_ = nullptr;
  content_view* content_ = nullptr;
  view_size size_;
  bool shown_ = false, detached_ = false;
};

}  // namespace

// The callback looks at the set of windows when it is asked, so windows made later count too.
gtk_menu_bar::gtk_menu_bar() : input_([this](double x, double y) { return own_window_at(x, y); }) {}

gtk_menu_bar::~gtk_menu_bar() = default;

std::unique_ptr<status_item> gtk_menu_bar::create_status_item() { return std::make_unique<gtk_status_item>(); }

std::unique_ptr<popover> gtk_menu_bar::create_popover() { return std::make_unique<gtk_popover>(*this); }

std::unique_ptr<content_view> gtk_menu_bar::create_content_view(view_size size) {
  return std::make_unique<gtk_content_view>(size);
}

// The content is borrowed, not owned, and must come from create_content_view for the cast to hold.
// The window is not shown here; run_modal does that.
std::unique_ptr<view_window> gtk_menu_bar::create_view_window(const std::string& title, content_view& content) {
  auto made = std::make_unique<gtk_view_window>(*this, title);
  made->show_content(static_cast<gtk_content_view*>(&content));
  return made;
}

// Returns at once, without a nested main loop. GTK's modal flag keeps input from the application's
// other windows until stop_modal lifts it.
void gtk_menu_bar::run_modal(view_window& w) {
  modal_ = static_cast<gtk_view_window*>(&w);
  gtk_window_set_modal(modal_->native(), TRUE);
  modal_->present();
}

// Lifts the flag but leaves the window on the screen. With no modal window it does nothing.
void gtk_menu_bar::stop_modal() {
  if (modal_) gtk_window_set_modal(modal_->native(), FALSE);
  modal_ = nullptr;
}

void gtk_menu_bar::beep() { gdk_display_beep(gdk_display_get_default()); }

void gtk_menu_bar::window_made(gtk_view_window* w) { windows_.insert(w); }

void gtk_menu_bar::window_gone(gtk_view_window* w) {
  windows_.erase(w);
  // Otherwise stop_modal would reach for a window that has been destroyed.
  if (modal_ == w) modal_ = nullptr;
}

void gtk_menu_bar::key_pressed(const key_event& event) { run_installed_handlers(local_, event); }

bool gtk_menu_bar::own_window_at(double x, double y) const {
  for (gtk_view_window* w : windows_) {
    if (!w->visible()) continue;
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(w->native()));
    // A window that was not realized yet has no GdkWindow and so covers no point.
    if (!shown) continue;
    GdkRectangle extents;
    // The frame extents include the title bar and borders, so a press there counts as the
    // application's own. The right and bottom edges are outside: an x of 100 with a width of 50
    // covers 100 up to, but not including, 150.
    gdk_window_get_frame_extents(shown, &extents);
    if (x >= extents.x && x < extents.x + extents.width && y >= extents.y && y < extents.y + extents.height)
      return true;
  }
  return false;
}

std::optional<hot_key_id> gtk_menu_bar::register_hot_key(const shortcut& keys, std::function<void()> pressed) {
  return input_.register_hot_key(keys, std::move(pressed));
}

std::optional<monitor_token> gtk_menu_bar::add_global_mouse_down(std::function<void(const mouse_event&)> handler) {
  // Button watches and local key handlers draw their tokens from one counter, so a token belongs
  // to just one of them.
  return input_.add_button_watch(next_token_++, std::move(handler));
}

monitor_token gtk_menu_bar::add_local_key_down(std::function<void(const key_event&)> handler) {
  monitor_token token = next_token_++;
  local_[token] = std::move(handler);
  return token;
}

void gtk_menu_bar::remove_monitor(monitor_token token) {
  // The local table is tried first; a token that is not in it can only be a button watch.
  if (!local_.erase(token)) input_.remove_button_watch(token);
}

}  // namespace orvane

G_GNUC_END_IGNORE_DEPRECATIONS

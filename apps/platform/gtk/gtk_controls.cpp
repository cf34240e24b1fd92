/*
 * Wraps GTK 3 widgets as the controls of a form and turns their signals into stored callbacks. The
 * content view creates the wrappers, owns them and puts their widgets into one fixed container.
 * The setters of entries, combo boxes and calendars block the change signal while they work, so
 * that a callback stands for something the user did. Each wrapper holds its own reference to its
 * widget and disconnects its handlers before letting go. Key events are translated here as well,
 * for the recorder and for the windows that show a form.
 */
#include "apps/platform/gtk/gtk_controls.h"

#include <ctime>
#include <functional>

#include "apps/platform/gtk/gtk_web_view.h"

namespace orvane {

namespace {

// The behaviour every control shares: a widget of the form, shown or
// hidden only when the front end says so, at its frame.
template <class base>
class gtk_control : public base {
 public:
  // g_object_ref_sink takes over the floating reference of a new widget and adds a reference to
  // one that is owned already, so the unref in the destructor balances in both cases. With
  // no_show_all set, a gtk_widget_show_all on a parent does not bring back a control that was
  // hidden.
  explicit gtk_control(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {
    gtk_widget_set_no_show_all(widget_, TRUE);
    gtk_widget_show(widget_);
  }
  ~gtk_control() override {
    // This removes the handlers connected with the wrapper itself as data. Those that were given
    // the address of a callback member are disconnected in the derived destructors, which run
    // earlier, while that member still exists.
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }
  gtk_control(const gtk_control&) = delete;
  gtk_control& operator=(const gtk_control&) = delete;

  void set_hidden(bool hidden) override { gtk_widget_set_visible(widget_, !hidden); }
  bool hidden() const override { return !gtk_widget_get_visible(widget_); }
  void set_frame(const rect& frame) override {
    // The frame is kept as given while the widget gets whole pixels: a width of 80.6 is requested
    // as 80, and frame() still answers 80.6. To GTK the request is a minimum, so a widget whose
    // content needs more room can be larger.
    frame_ = frame;
    GtkWidget* parent = gtk_widget_get_parent(widget_);
    // The check is false for a null parent too, so a frame can be set before the widget is in a
    // container.
    if (GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), widget_, int(frame.x), int(frame.y));
    gtk_widget_set_size_request(widget_, int(frame.width), int(frame.height));
  }
  rect frame() const override { return frame_; }

  GtkWidget* widget() const { return widget_; }

 protected:
  // Runs the routine with the signal's handler of this control blocked,
  // so that what the front end sets is not taken for the user's doing.
  void quietly(gulong handler, const std::function<void()>& routine) {
    // A handler id of zero stands for no connection and is skipped. GTK emits the change signals
    // inside the setter, so none is still pending when the handler is unblocked.
    if (handler) g_signal_handler_block(widget_, handler);
    routine();
    if (handler) g_signal_handler_unblock(widget_, handler);
  }

  GtkWidget* widget_;
  rect frame_;
};

// The data is the address of the wrapper's callback member, not its value, so an action set later
// takes effect without connecting again, and an empty one is skipped. The address stays good
// because wrappers cannot be copied.
void run_action(GtkWidget*, gpointer data) {
  auto* action = static_cast<std::function<void()>*>(data);
  if (*action) (*action)();
}

class gtk_button : public gtk_control<button> {
 public:
  explicit gtk_button(const std::string& title) : gtk_control(gtk_button_new_with_label(title.c_str())) {
    // GTK accepts only a widget with this flag as a window's default, which set_default_button
    // makes of it.
    gtk_widget_set_can_default(widget_, TRUE);
    g_signal_connect(widget_, "clicked", G_CALLBACK(run_action), &action_);
  }
  ~gtk_button() override { g_signal_handlers_disconnect_by_data(widget_, &action_); }
  void set_title(const std::string& title) override { gtk_button_set_label(GTK_BUTTON(widget_), title.c_str()); }
  std::string title() const override {
    const gchar* text = gtk_button_get_label(GTK_BUTTON(widget_));
    return text ? text : "";
  }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }

 private:
  std::function<void()> action_;
};

class gtk_text_field : public gtk_control<text_field> {
 public:
  gtk_text_field() : gtk_control(gtk_entry_new()) {
    // Return in the entry presses the window's default widget, the one set_default_button names.
    gtk_entry_set_activates_default(GTK_ENTRY(widget_), TRUE);
    changed_handler_ = g_signal_connect(widget_, "changed", G_CALLBACK(run_action), &changed_);
  }
  ~gtk_text_field() override { g_signal_handlers_disconnect_by_data(widget_, &changed_); }
  void set_text(const std::string& text) override {
    quietly(changed_handler_, [&] { gtk_entry_set_text(GTK_ENTRY(widget_), text.c_str()); });
  }
  std::string text() const override { return gtk_entry_get_text(GTK_ENTRY(widget_)); }
  void set_text_changed(std::function<void()> changed) override { changed_ = std::move(changed); }
  void make_first_responder() override { gtk_widget_grab_focus(widget_); }

 private:
  std::function<void()> changed_;
  gulong changed_handler_ = 0;
};

class gtk_popup_button : public gtk_control<popup_button> {
 public:
  gtk_popup_button() : gtk_control(gtk_combo_box_text_new()) {
    changed_handler_ = g_signal_connect(widget_, "changed", G_CALLBACK(run_action), &action_);
  }
  ~gtk_popup_button() override { g_signal_handlers_disconnect_by_data(widget_, &action_); }
  void set_items(const std::vector<std::string>& titles) override {
    quietly(changed_handler_, [&] {
      GtkComboBoxText* box = GTK_COMBO_BOX_TEXT(widget_);
      // Emptying the box drops the selection and appending does not choose a new one, so
      // selected_index() answers -1 until an item is selected.
      gtk_combo_box_text_remove_all(box);
      for (const std::string& title : titles) gtk_combo_box_text_append_text(box, title.c_str());
    });
    count_ = titles.size();
  }
  size_t item_count() const override { return count_; }
  int selected_index() const override { return gtk_combo_box_get_active(GTK_COMBO_BOX(widget_)); }
  void select_item(int index) override {
    quietly(changed_handler_, [&] { gtk_combo_box_set_active(GTK_COMBO_BOX(widget_), index); });
  }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }

 private:
  std::function<void()> action_;
  gulong changed_handler_ = 0;
  size_t count_ = 0;
};

// A day chosen in the calendar keeps the time of day the picker held. Going
// to another month moves the selection without counting as a choice.
class gtk_date_picker : public gtk_control<date_picker> {
 public:
  gtk_date_picker() : gtk_control(gtk_calendar_new()) {
    day_handler_ = g_signal_connect(widget_, "day-selected", G_CALLBACK(on_day_selected), this);
    month_handler_ = g_signal_connect(widget_, "month-changed", G_CALLBACK(on_month_changed), this);
  }
  void set_date(date_value date) override {
    date_ = date;
    std::tm fields = local_fields(date);
    // Both handlers have to be blocked. If the month handler ran here it would set month_moved_,
    // and the user's next click on a day would be swallowed as a mere change of month.
    quietly(day_handler_, [&] {
      quietly(month_handler_, [&] {
        // Months count from 0 in both GtkCalendar and tm, but the calendar takes the full year: a
        // tm_year of 124 is passed as 2024.
        gtk_calendar_select_month(GTK_CALENDAR(widget_), guint(fields.tm_mon), guint(fields.tm_year + 1900));
        gtk_calendar_select_day(GTK_CALENDAR(widget_), guint(fields.tm_mday));
      });
    });
  }
  // Joins the day shown in the calendar with the time of day in date_. A tm_isdst of -1 lets
  // mktime find out whether summer time holds on the new day, so 09:30 in January stays 09:30 when
  // a day in July is chosen; the old flag would shift it by an hour.
  date_value date() const override {
    guint year = 0, month = 0, day = 0;
    gtk_calendar_get_date(GTK_CALENDAR(widget_), &year, &month, &day);
    std::tm fields = local_fields(date_);
    fields.tm_year = int(year) - 1900;
    fields.tm_mon = int(month);
    fields.tm_mday = int(day);
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields));
  }
  void set_action(std::function<void()> action) override { action_ = std::move(action); }

 private:
  static std::tm local_fields(date_value date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return fields;
  }
  static void on_month_changed(GtkCalendar*, gpointer data) {
    static_cast<gtk_date_picker*>(data)->month_moved_ = true;
  }
  static void on_day_selected(GtkCalendar*, gpointer data) {
    auto* self = static_cast<gtk_date_picker*>(data);
    // A change of month brings a day-selected signal of its own, which uses up the flag and
    // reports nothing; the one after it counts as a choice again. date_ keeps its old value then,
    // but date() already gives the new day because it reads the calendar.
    if (self->month_moved_) {
      self->month_moved_ = false;
      return;
    }
    self->date_ = self->date();
    if (self->action_) self->action_();
  }

  date_value date_ = std::chrono::system_clock::now();
  std::function<void()> action_;
  gulong day_handler_ = 0, month_handler_ = 0;
  bool month_moved_ = false;
};

class gtk_label : public gtk_control<label> {
 public:
  explicit gtk_label(const std::string& text) : gtk_control(gtk_label_new(text.c_str())) {
    gtk_label_set_xalign(GTK_LABEL(widget_), 0);
  }
  void set_text(const std::string& text) override { gtk_label_set_text(GTK_LABEL(widget_), text.c_str()); }
  std::string text() const override { return gtk_label_get_text(GTK_LABEL(widget_)); }
};

// The recorder's face: a wide button showing the title and taking the keys
// while recording, and a small one at its right end for the hint area.
class gtk_recorder_view : public gtk_control<recorder_view> {
 public:
  gtk_recorder_view() : gtk_control(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2)) {
    main_ = gtk_button_new_with_label("");
    hint_ = gtk_button_new_with_label("✕");
    gtk_widget_set_hexpand(main_, TRUE);
    gtk_box_pack_start(GTK_BOX(widget_), main_, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(widget_), hint_, FALSE, FALSE, 0);
    // The base class shows just the box, so the main button needs a call of its own. The hint
    // stays hidden until set_hint shows it.
    gtk_widget_show(main_);
    gtk_widget_set_no_show_all(hint_, TRUE);
    gtk_widget_add_events(hint_, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(main_, "clicked", G_CALLBACK(on_clicked), this);
    g_signal_connect(hint_, "clicked", G_CALLBACK(on_hint_clicked), this);
    g_signal_connect(hint_, "enter-notify-event", G_CALLBACK(on_hint_crossing), this);
    g_signal_connect(hint_, "leave-notify-event", G_CALLBACK(on_hint_crossing), this);
    g_signal_connect(main_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(main_, "key-release-event", G_CALLBACK(on_key_release), this);
  }
  // The buttons are children of the box, which the base destructor releases later, so they are
  // still alive here. A form keeps the box in its container for a while after this object is gone,
  // so no handler may go on pointing to it.
  ~gtk_recorder_view() override {
    g_signal_handlers_disconnect_by_data(main_, this);
    g_signal_handlers_disconnect_by_data(hint_, this);
  }
  void set_events(recorder_view_events* events) override { events_ = events; }
  void set_title(const std::string& title) override { gtk_button_set_label(GTK_BUTTON(main_), title.c_str()); }
  std::string title() const override { return gtk_button_get_label(GTK_BUTTON(main_)); }
  void set_tool_tip(const std::string& tip) override { gtk_widget_set_tooltip_text(main_, tip.c_str()); }
  void set_hint(bool shown, const std::string& tip) override {
    gtk_widget_set_visible(hint_, shown);
    gtk_widget_set_tooltip_text(hint_, tip.empty() ? nullptr : tip.c_str());
  }
  void set_recording(bool recording) override {
    recording_ = recording;
    // The key handlers are connected to the main button, so it needs the focus for the keys to
    // reach them.
    if (recording) gtk_widget_grab_focus(main_);
  }
  void announce(const std::string& text) override {
    atk_object_set_description(gtk_widget_get_accessible(main_), text.c_str());
  }

 private:
  static void on_clicked(GtkButton*, gpointer data) {
    auto* self = static_cast<gtk_recorder_view*>(data);
    if (self->events_) self->events_->recorder_clicked();
  }
  static void on_hint_clicked(GtkButton*, gpointer data) {
    auto* self = static_cast<gtk_recorder_view*>(data);
    if (self->events_) self->events_->recorder_hint_clicked();
  }
  static gboolean on_hint_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* self = static_cast<gtk_recorder_view*>(data);
    if (self->events_) self->events_->recorder_hint_hovered(event->type == GDK_ENTER_NOTIFY);
    return FALSE;
  }
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<gtk_recorder_view*>(data);
    if (!self->recording_ || !self->events_) return FALSE;
    key_event key = key_event_from_gdk(event);
    // The state of a modifier's own press does not hold it yet.
    if (is_modifier_key(key.key_code)) key.modifier_flags |= modifier_of(key.key_code);
    // The front end's answer becomes GTK's: TRUE keeps the key from the button, which Space or
    // Return would otherwise click, and FALSE lets it go on.
    return self->events_->recorder_key_down(key);
  }
  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<gtk_recorder_view*>(data);
    key_event key = key_event_from_gdk(event);
    if (!self->recording_ || !self->events_ || !is_modifier_key(key.key_code)) return FALSE;
    // GDK gives the state from before the event, so the released key is still in it: letting go of
    // Shift with Control held arrives as shift and control, and control alone is passed on.
    self->events_->recorder_modifiers_changed(key.modifier_flags & ~modifier_of(key.key_code));
    return TRUE;
  }
  // Follows the mapping of modifier_flags_from_gdk, with Alt as option and Super as command, so
  // that a modifier's own press adds the flag later keys carry in their state. It gives 0 for
  // other keys, which leaves the flags unchanged.
  static uint32_t modifier_of(uint32_t key_code) {
    switch (key_code) {
      case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: return modifiers::shift;
      case GDK_KEY_Control_L: case GDK_KEY_Control_R: return modifiers::control;
      case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: return modifiers::option;
      case GDK_KEY_Super_L: case GDK_KEY_Super_R: return modifiers::command;
      default: return 0;
    }
  }

  GtkWidget* main_;
  GtkWidget* hint_;
  recorder_view_events* events_ = nullptr;
  bool recording_ = false;
};

// Gives a web view's widget a frame and visibility in the form. The widget is referenced, but the
// view object is not owned.
class gtk_web_control : public gtk_control<control> {
 public:
  explicit gtk_web_control(gtk_web_view& view) : gtk_control(view.widget()) {}
};

}  // namespace

uint32_t modifier_flags_from_gdk(guint state) {
  uint32_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= modifiers::shift;
  if (state & GDK_CONTROL_MASK) flags |= modifiers::control;
  if (state & GDK_MOD1_MASK) flags |= modifiers::option;
  // Super can be reported as GDK's virtual bit, as the X modifier that usually carries it, or as
  // both, so either one counts.
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) flags |= modifiers::command;
  return flags;
}

key_event key_event_from_gdk(const GdkEventKey* event) {
  key_event key;
  guint unshifted = event->keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  // Translates the hardware key again without modifiers and in the first layout group. On a US
  // keyboard Shift+1 thus gives the key code of "1", while the characters below come from the
  // event's own keysym and hold "!".
  gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &unshifted, nullptr,
                                      nullptr, nullptr);
  key.key_code = gdk_keyval_to_lower(unshifted);
  key.modifier_flags = modifier_flags_from_gdk(event->state);
  gunichar typed = gdk_keyval_to_unicode(event->keyval);
  if (typed) {
    char text[8];
    // g_unichar_to_utf8 writes no terminator, so the text is taken by the length it returns. Keys
    // that type nothing, such as F5, leave characters empty.
    key.characters.assign(text, size_t(g_unichar_to_utf8(typed, text)));
  }
  return key;
}

gtk_content_view::gtk_content_view(view_size size) : fixed_(GTK_WIDGET(g_object_ref_sink(gtk_fixed_new()))) {
  // Only the width is requested; with -1 the height follows from the controls placed inside.
  gtk_widget_set_size_request(fixed_, int(size.width), -1);
  gtk_widget_show(fixed_);
}

// The wrappers go first, while their widgets are still children here, so their handlers are gone
// before the container is destroyed. The reference from the constructor keeps the container alive
// through its removal from a window and is dropped last.
gtk_content_view::~gtk_content_view() {
  controls_.clear();
  if (GtkWidget* parent = gtk_widget_get_parent(fixed_)) gtk_container_remove(GTK_CONTAINER(parent), fixed_);
  gtk_widget_destroy(fixed_);
  g_object_unref(fixed_);
}

template <class made>
made& gtk_content_view::add(made* control, const rect& frame) {
  // The list holds pointers, so the reference handed out stays valid while the list grows, until
  // the view is destroyed.
  controls_.emplace_back(control);
  gtk_fixed_put(GTK_FIXED(fixed_), control->widget(), int(frame.x), int(frame.y));
  control->set_frame(frame);
  return *control;
}

button& gtk_content_view::add_button(const rect& frame, const std::string& title) {
  return add(new gtk_button(title), frame);
}
text_field& gtk_content_view::add_text_field(const rect& frame) { return add(new gtk_text_field(), frame); }
popup_button& gtk_content_view::add_popup_button(const rect& frame) { return add(new gtk_popup_button(), frame); }
date_picker& gtk_content_view::add_date_picker(const rect& frame) { return add(new gtk_date_picker(), frame); }
label& gtk_content_view::add_label(const rect& frame, const std::string& text) {
  return add(new gtk_label(text), frame);
}
recorder_view& gtk_content_view::add_recorder(const rect& frame) { return add(new gtk_recorder_view(), frame); }

control& gtk_content_view::add_web_view(web_view& view, const rect& frame) {
  // The cast is unchecked: the view must be one of the GTK kind.
  return add(new gtk_web_control(static_cast<gtk_web_view&>(view)), frame);
}

namespace {

// GTK forgets a default widget that is hidden; the button is made the
// default again each time it is shown, so Return presses it whenever it
// can be seen.
void default_again(GtkWidget* button, gpointer) {
  // A widget outside a window is its own toplevel, hence the check before the cast.
  GtkWidget* top = gtk_widget_get_toplevel(button);
  if (GTK_IS_WINDOW(top)) gtk_window_set_default(GTK_WINDOW(top), button);
}

}  // namespace

// The old button's handler is removed first, or it would take the default back the next time it is
// shown. It was connected without data, so it is found by its function. A button that is already
// on the screen becomes the default at its next map or through shown_in.
void gtk_content_view::set_default_button(button* pressed_by_return) {
  if (default_button_) g_signal_handlers_disconnect_by_func(default_button_, reinterpret_cast<gpointer>(default_again), nullptr);
  default_button_ = pressed_by_return ? static_cast<gtk_button*>(pressed_by_return)->widget() : nullptr;
  if (default_button_) g_signal_connect(default_button_, "map", G_CALLBACK(default_again), nullptr);
}

// Called after the container was added to a window, or with nulls before it is taken out.
void gtk_content_view::shown_in(view_window* w, GtkWindow* native) {
  window_ = w;
  if (native && default_button_) gtk_window_set_default(native, default_button_);
}

}  // namespace orvane

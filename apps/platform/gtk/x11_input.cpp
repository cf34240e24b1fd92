/*
 * Listens for global hot keys and mouse presses over an X connection of its own, separate from
 * GDK's. Hot keys are passive grabs on the root window; presses come as XInput 2 raw events,
 * selected only while a watch is installed. A GLib source on the connection's descriptor drains
 * events in the main loop and hands them to the stored callbacks. If the display can't be opened,
 * registrations return nothing and the other calls do nothing.
 */
#include "apps/platform/gtk/x11_input.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdk.h>
#include <glib-unix.h>

#include <vector>

#include "apps/platform/handler_table.h"

namespace orvane {

namespace {

// Set by the error handler while a grab is tried.
bool grab_refused = false;

// Xlib's default error handler ends the process, so a refused grab needs this one, which notes the
// refusal and lets the program go on.
int note_refusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) grab_refused = true;
  return 0;
}

}  // namespace

// Lives on the heap behind x_, since the GLib source holds its address.
struct x11_input::connection {
  struct grab {
    shortcut keys;
    KeyCode key_code;
    unsigned int modifiers;
    std::function<void()> pressed;
  };

  Display* display = nullptr;
  Window root = 0;
  guint watch = 0;
  int xi_opcode = -1;
  unsigned int num_lock = 0;
  std::function<bool(double, double)> own_window_at;
  std::map<hot_key_id, grab> grabs;
  std::map<monitor_token, std::function<void(const mouse_event&)>> watches;
  hot_key_id next_grab = 1;

  // The lock modifiers must not stop a hot key: each grab is made with
  // every combination of Caps Lock and Num Lock.
  std::vector<unsigned int> lock_variants() const {
    // With Num Lock on Mod2 (16) and LockMask 2, the variants are 0, 2, 16 and 18. Without a Num
    // Lock modifier, two of them repeat, which X allows the same client.
    return {0, LockMask, num_lock, LockMask | num_lock};
  }

  unsigned int x_modifiers(uint32_t flags) const {
    // Shift with command, for example, gives 1 | 64 = 65.
    unsigned int mask = 0;
    if (flags & modifiers::shift) mask |= ShiftMask;
    if (flags & modifiers::control) mask |= ControlMask;
    if (flags & modifiers::option) mask |= Mod1Mask;
    if (flags & modifiers::command) mask |= Mod4Mask;
    return mask;
  }

  // Grabs the combination; false, with nothing left grabbed, when another
  // client holds it.
  bool try_grab(KeyCode key_code, unsigned int mask) {
    // Flushes out errors of earlier requests, so they aren't taken for a refusal of this grab.
    XSync(display, False);
    grab_refused = false;
    XErrorHandler previous = XSetErrorHandler(note_refusal);
    for (unsigned int lock : lock_variants())
      XGrabKey(display, key_code, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
    // Errors arrive asynchronously; waiting here brings them in while note_refusal is still
    // installed.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!grab_refused) return true;
    // Some lock variants may have been granted before another was refused, so all are released.
    // This drops only this client's grabs.
    ungrab(key_code, mask);
    return false;
  }

  void ungrab(KeyCode key_code, unsigned int mask) {
    for (unsigned int lock : lock_variants()) XUngrabKey(display, key_code, mask | lock, root);
    XFlush(display);
  }

  void find_num_lock() {
    XModifierKeymap* map = XGetModifierMapping(display);
    KeyCode num_lock_key = XKeysymToKeycode(display, XK_Num_Lock);
    // The map holds eight rows of max_keypermod key codes, one row per modifier. Num Lock found in
    // row 4 gives 1 << 4 = 16, which is Mod2Mask. With no such key, num_lock stays 0.
    for (int modifier = 0; modifier < 8 && num_lock_key; ++modifier)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock_key) num_lock = 1u << modifier;
    XFreeModifiermap(map);
  }

  void select_raw_presses(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Left empty, the mask cancels the selection.
    if (on) XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
    XFlush(display);
  }

  void key_pressed(const XKeyEvent& event) {
    // Control and Alt with Num Lock on arrive as 4 | 8 | 16 = 28; taking off the lock bits leaves
    // 12, the value stored at registration.
    unsigned int mask = event.state & ~(LockMask | num_lock);
    for (auto& [id, g] : grabs) {
      if (g.key_code != event.keycode || g.modifiers != mask) continue;
      // The handler may unregister its own hot key and so erase this entry. The copy keeps the
      // function alive, and returning at once avoids stepping an iterator that is no longer valid.
      // Of several registrations of the same keys, the lowest id is the one called.
      std::function<void()> pressed = g.pressed;
      pressed();
      return;
    }
  }

  void button_pressed(XIRawEvent* raw) {
    // Button 1 is left and 3 is right; the middle button and the wheel's buttons are passed over.
    if (raw->detail != 1 && raw->detail != 3) return;
    Window root_back, child;
    int x = 0, y = 0, window_x, window_y;
    unsigned int buttons;
    // The raw event isn't used for the position; the pointer is queried instead, in root
    // coordinates.
    XQueryPointer(display, root, &root_back, &child, &x, &y, &window_x, &window_y, &buttons);
    if (own_window_at && own_window_at(x, y)) return;
    mouse_event event{raw->detail == 1 ? mouse_event::button::left : mouse_event::button::right, double(x), double(y)};
    run_installed_handlers(watches, event);
  }

  void drain() {
    // Empties the queue completely: events Xlib has already read would not make the descriptor
    // readable again.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) {
        key_pressed(event.xkey);
      } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode &&
                 XGetEventData(display, &event.xcookie)) {
        if (event.xcookie.evtype == XI_RawButtonPress) button_pressed(static_cast<XIRawEvent*>(event.xcookie.data));
        // Each successful XGetEventData needs this release.
        XFreeEventData(display, &event.xcookie);
      }
    }
  }

  static gboolean readable(gint, GIOCondition, gpointer data) {
    static_cast<connection*>(data)->drain();
    return G_SOURCE_CONTINUE;
  }
};

x11_input::x11_input(std::function<bool(double x, double y)> own_window_at) : x_(std::make_unique<connection>()) {
  x_->own_window_at = std::move(own_window_at);
  GdkDisplay* shown = gdk_display_get_default();
  const char* name = shown ? gdk_display_get_name(shown) : nullptr;
  x_->display = XOpenDisplay(name);
  if (!x_->display) return;
  x_->root = DefaultRootWindow(x_->display);
  x_->find_num_lock();
  int event, error, major = 2, minor = 0;
  // XInput 2 wants the client to announce its version before selecting events. A failed
  // announcement sets the opcode to -1, which turns button watches down while hot keys still work.
  if (XQueryExtension(x_->display, "XInputExtension", &x_->xi_opcode, &event, &error) &&
      XIQueryVersion(x_->display, &major, &minor) != Success)
    x_->xi_opcode = -1;
  x_->watch = g_unix_fd_add(ConnectionNumber(x_->display), G_IO_IN, connection::readable, x_.get());
}

x11_input::~x11_input() {
  if (!x_->display) return;
  // The source goes first, as its callback uses the connection closed below.
  g_source_remove(x_->watch);
  for (auto& [id, g] : x_->grabs) x_->ungrab(g.key_code, g.modifiers);
  XCloseDisplay(x_->display);
}

bool x11_input::connected() const { return x_->display != nullptr; }

std::optional<hot_key_id> x11_input::register_hot_key(const shortcut& keys, std::function<void()> pressed) {
  if (!x_->display) return std::nullopt;
  KeyCode key_code = XKeysymToKeycode(x_->display, KeySym(keys.key_code));
  unsigned int mask = x_->x_modifiers(keys.modifier_flags);
  // Key code 0 means no key yields this keysym. It must not reach XGrabKey, where 0 is AnyKey and
  // would grab the whole keyboard.
  if (!key_code || !x_->try_grab(key_code, mask)) return std::nullopt;
  hot_key_id id = x_->next_grab++;
  x_->grabs[id] = {keys, key_code, mask, std::move(pressed)};
  return id;
}

void x11_input::unregister_hot_key(hot_key_id id) {
  auto found = x_->grabs.find(id);
  if (found == x_->grabs.end()) return;
  // Copied because erasing the entry destroys it, while its keys are still needed below.
  connection::grab g = found->second;
  x_->grabs.erase(found);
  // Another registration of the same keys keeps the grab.
  for (const auto& [other, kept] : x_->grabs)
    if (kept.key_code == g.key_code && kept.modifiers == g.modifiers) return;
  x_->ungrab(g.key_code, g.modifiers);
}

// A combination is the system's when another client holds a grab on it:
// trying the grab tells, and a grab that succeeds is let go at once.
bool x11_input::used_by_system(const shortcut& keys) {
  if (!x_->display) return false;
  // A shortcut registered here is answered before any trial, since the ungrab after a successful
  // trial would also release the live grab.
  for (const auto& [id, g] : x_->grabs)
    if (g.keys == keys) return false;
  KeyCode key_code = XKeysymToKeycode(x_->display, KeySym(keys.key_code));
  if (!key_code) return false;
  unsigned int mask = x_->x_modifiers(keys.modifier_flags);
  if (!x_->try_grab(key_code, mask)) return true;
  x_->ungrab(key_code, mask);
  return false;
}

std::optional<monitor_token> x11_input::add_button_watch(monitor_token token,
                                                         std::function<void(const mouse_event&)> handler) {
  if (!x_->display || x_->xi_opcode < 0) return std::nullopt;
  // Raw presses are selected with the first watch and dropped with the last.
  if (x_->watches.empty()) x_->select_raw_presses(true);
  x_->watches[token] = std::move(handler);
  return token;
}

void x11_input::remove_button_watch(monitor_token token) {
  // An unknown token erases nothing and leaves the selection as it is.
  if (!x_->watches.erase(token) || !x_->watches.empty()) return;
  x_->select_raw_presses(false);
}

}  // namespace orvane

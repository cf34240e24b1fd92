/*
 * Takes over GTK's drag signals on a view and leads a drag through hovering, leaving, dropping and
 * the arrival of its data, asking the drop target at each stage. While a drag hovers only the
 * names of its formats are known, so the target gets empty placeholders. On the drop at most one
 * format is fetched, and its arrival performs the operation. Files that the source saves itself
 * take another way: the target picks a folder, and the source's reply ends the drag. With no
 * target set, or for a drag that began in a web view, hover and drop are left to the view.
 */
#include "apps/platform/gtk/gtk_drop.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "apps/platform/file_url.h"

namespace orvane {

namespace {

const char* const url_targets[] = {"_NETSCAPE_URL", "text/x-moz-url"};
const char* const vcard_targets[] = {"text/vcard", "text/x-vcard", "text/directory"};
const char* const text_targets[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
constexpr const char* uri_list = "text/uri-list";
constexpr const char* direct_save = "XdndDirectSave0";

std::vector<std::string> target_names(GdkDragContext* context) {
  std::vector<std::string> names;
  // The list belongs to the context and is not freed; the names made from its atoms are.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    names.emplace_back(name ? name : "");
    g_free(name);
  }
  return names;
}

// The order of the wanted list decides, not that of the source: if "text/plain" and "UTF8_STRING"
// are both offered, the text list gives "UTF8_STRING".
template <size_t n>
const char* first_offered(const std::vector<std::string>& names, const char* const (&wanted)[n]) {
  for (const char* w : wanted)
    if (std::find(names.begin(), names.end(), w) != names.end()) return w;
  return nullptr;
}

bool offered(const std::vector<std::string>& names, const char* wanted) {
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

bool alt_held(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkModifierType modifiers = GdkModifierType(0);
  // The drag signals carry no modifier state, so the pointer device is asked for it.
  if (window && seat) gdk_window_get_device_position(window, gdk_seat_get_pointer(seat), nullptr, nullptr, &modifiers);
  return modifiers & GDK_MOD1_MASK;
}

GdkDragAction action_of(drag_operation operation) {
  switch (operation) {
    case drag_operation::copy: return GDK_ACTION_COPY;
    case drag_operation::link: return GDK_ACTION_LINK;
    case drag_operation::none: break;
  }
  return GdkDragAction(0);
}

// The name the source proposed for the file it saves, on its window.
std::string proposed_name(GdkDragContext* context) {
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  guchar* data = nullptr;
  gint length = 0;
  std::string name;
  if (source && gdk_property_get(source, gdk_atom_intern_static_string(direct_save),
                                 gdk_atom_intern_static_string("text/plain"), 0, 1024, FALSE, nullptr, nullptr,
                                 &length, &data))
    name.assign(reinterpret_cast<char*>(data), size_t(length));
  g_free(data);
  return name;
}

// Tells the source where to save and asks it to; it writes the file on its
// own schedule. Only the base name of what it proposed is used.
std::vector<std::string> ask_direct_save(GtkWidget* view, GdkDragContext* context, guint time, const std::string& folder) {
  std::string name = proposed_name(context);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so "a.txt" stays whole,
  // while "docs/a.txt" becomes "a.txt".
  name = name.substr(name.find_last_of('/') + 1);
  // A proposal that ends in a slash leaves nothing, and the two dot names stand for directories;
  // in these cases the source is not asked to save.
  if (name.empty() || name == "." || name == "..") return {};
  std::string uri = file_url_for_path((folder.ends_with("/") ? folder : folder + "/") + name);
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  // The property has to be written before the request, since the source looks there for the
  // destination once the request reaches it. Its reply comes to on_data, which ends the drag.
  gdk_property_change(source, gdk_atom_intern_static_string(direct_save), gdk_atom_intern_static_string("text/plain"), 8,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(uri.data()), gint(uri.size()));
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(direct_save), time);
  return {name};
}

}  // namespace

// GTK's default drag handling is turned off, so the handlers here must send the status and finish
// the drag themselves. The view is not referenced and has to outlive this object, whose destructor
// still disconnects from it.
gtk_drop::gtk_drop(GtkWidget* view) : view_(view) {
  // Every target: the kinds are told apart by name when the drag arrives.
  gtk_drag_dest_set(view_, GtkDestDefaults(0), nullptr, 0, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this);
}

gtk_drop::~gtk_drop() { g_signal_handlers_disconnect_by_data(view_, this); }

// An empty value means that a kind is offered but not read yet. A URI list alone gives one empty
// file name; together with "text/x-moz-url" it gives an empty URL and no file names.
dragging_info gtk_drop::offered(GdkDragContext* context) const {
  dragging_info drag;
  drag.types = target_names(context);
  drag.file_promises = orvane::offered(drag.types, direct_save);
  // Before the data arrives a URI list counts as files unless a browser's
  // link targets come with it.
  bool uris = orvane::offered(drag.types, uri_list);
  if (first_offered(drag.types, url_targets)) drag.url = "";
  else if (uris) drag.file_names = {""};
  if (first_offered(drag.types, vcard_targets)) drag.vcard = "";
  if (first_offered(drag.types, text_targets)) drag.text = "";
  GdkDragAction actions = gdk_drag_context_get_actions(context);
  drag.allowed = {bool(actions & GDK_ACTION_COPY), bool(actions & GDK_ACTION_LINK), bool(actions & GDK_ACTION_MOVE)};
  drag.option_key = alt_held(view_);
  // GTK knows the source widget only for drags that start in this application.
  if (GtkWidget* source = gtk_drag_get_source_widget(context)) drag.source_class = G_OBJECT_TYPE_NAME(source);
  return drag;
}

// A drag out of one of the application's web views is a page's own
// (HTML5 drag and drop): WebKitGTK handles it as it would without a
// drop target.
namespace {

bool from_a_page(GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  return source && WEBKIT_IS_WEB_VIEW(source);
}

}  // namespace

gboolean gtk_drop::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<gtk_drop*>(data);
  if (!self->target_ || from_a_page(context)) return FALSE;
  dragging_info drag = self->offered(context);
  // GTK has no signal for entering, so a context other than the remembered one marks the first
  // motion of a drag over the view.
  drag_operation answer =
      context != self->entered_ ? self->target_->dragging_entered(drag) : self->target_->dragging_updated(drag);
  self->entered_ = context;
  gdk_drag_status(context, action_of(answer), time);
  return TRUE;
}

// GTK emits drag-leave just before drag-drop as well, so the target hears dragging_exited before
// it is asked to prepare. A leave that comes while dropped data is awaited is not passed on.
void gtk_drop::on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<gtk_drop*>(data);
  if (!self->target_ || self->dropping_ || from_a_page(context)) return;
  self->entered_ = nullptr;
  self->target_->dragging_exited(self->offered(context));
}

// The data of the first kind the import looks at is fetched; the drop is
// performed when it arrives.
gboolean gtk_drop::on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<gtk_drop*>(data);
  if (!self->target_ || from_a_page(context)) return FALSE;
  // Forgotten so that the next drag counts as entering even if its context gets the same address.
  self->entered_ = nullptr;
  dragging_info drag = self->offered(context);
  if (!self->target_->prepare_for_drag_operation(drag)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  const char* wanted = nullptr;
  // Promised files have no data to fetch yet. Otherwise a URI list comes before a contact card and
  // a card before text, so a card that is also offered as plain text is fetched as a card.
  if (!drag.file_promises) {
    if (orvane::offered(drag.types, uri_list)) wanted = uri_list;
    else if (const char* card = first_offered(drag.types, vcard_targets)) wanted = card;
    else wanted = first_offered(drag.types, text_targets);
  }
  if (!wanted) {
    self->perform(context, drag, time);
    return TRUE;
  }
  // Must be set before the request, because on_data ignores data that comes while it is false.
  self->dropping_ = true;
  gtk_drag_get_data(self->view_, context, gdk_atom_intern(wanted, FALSE), time);
  return TRUE;
}

void gtk_drop::on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
                       gpointer data) {
  auto* self = static_cast<gtk_drop*>(data);
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
  std::string kind = target ? target : "";
  g_free(target);
  // The reply to ask_direct_save; perform left the drag open for it.
  if (kind == direct_save) {
    g_signal_stop_emission_by_name(self->view_, "drag-data-received");
    gtk_drag_finish(context, TRUE, FALSE, time);
    return;
  }
  // Data the view requested for itself is left to its own handling.
  if (!self->dropping_ || !self->target_) return;
  self->dropping_ = false;
  g_signal_stop_emission_by_name(self->view_, "drag-data-received");
  dragging_info drag = self->offered(context);
  // The placeholders are cleared so that only the kind that was fetched is filled in.
  drag.file_names.clear();
  drag.url.reset();
  drag.vcard.reset();
  drag.text.reset();
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  // GTK reports a failed transfer with a negative length, which gives empty content here.
  std::string content = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), size_t(length)) : "";
  if (kind == uri_list) {
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri && *uri; ++uri) {
      std::optional<std::string> file = path_for_file_url(*uri);
      // Of the URIs that name no local file the first is kept as the link, and one file anywhere
      // in the list drops it: a web address followed by a file gives just the file.
      if (file) drag.file_names.push_back(*file);
      else if (!drag.url) drag.url = *uri;
    }
    g_strfreev(uris);
    if (!drag.file_names.empty()) drag.url.reset();
  } else if (first_offered(std::vector<std::string>{kind}, vcard_targets)) {
    drag.vcard = content;
  } else {
    guchar* text = gtk_selection_data_get_text(selection);
    // GTK converts the text to UTF-8 and gives null when it cannot; the raw bytes are used then.
    drag.text = text ? reinterpret_cast<char*>(text) : content;
    g_free(text);
  }
  self->perform(context, std::move(drag), time);
}

void gtk_drop::perform(GdkDragContext* context, dragging_info drag, guint time) {
  if (drag.file_promises) {
    GtkWidget* view = view_;
    // The context is held without a reference, so the target has to call this before the drag
    // ends.
    drag.receive_promised_files = [view, context, time](const std::string& folder) {
      return ask_direct_save(view, context, time, folder);
    };
  }
  bool taken = target_->perform_drag_operation(drag);
  // A direct save ends when the source has written the file.
  if (!drag.file_promises) gtk_drag_finish(context, taken, FALSE, time);
}

}  // namespace orvane

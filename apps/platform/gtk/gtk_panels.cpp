/*
 * GTK dialogs are shown for alerts, file choices and progress, and their responses are turned into
 * plain results. Alerts run a nested main loop and return the index of the button pressed. The
 * open and save panels return at once instead: a heap-allocated request travels with the dialog's
 * response signal, survives each answer that keeps the panel open, and is freed after the
 * completion has run with a path or with nothing. The progress sheet belongs to its caller, who
 * updates it and takes it down by destroying it; its Cancel button only calls back.
 */
#include "apps/platform/gtk/gtk_panels.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "apps/platform/gtk/gtk_window.h"

namespace orvane {

namespace {

// The cast is unchecked, so a parent passed to these panels has to be a gtk_window. A null parent
// gives a dialog that belongs to no window.
GtkWindow* native_parent(window* parent) {
  return parent ? static_cast<gtk_window*>(parent)->native() : nullptr;
}

GtkMessageType message_type(alert::style style) {
  switch (style) {
    case alert::style::warning: return GTK_MESSAGE_WARNING;
    case alert::style::critical: return GTK_MESSAGE_ERROR;
    case alert::style::informational: return GTK_MESSAGE_INFO;
  }
  return GTK_MESSAGE_OTHER;
}

std::string chosen_path(GtkFileChooser* chooser) {
  gchar* file = gtk_file_chooser_get_filename(chooser);
  // The chooser gives null when the selection has no local file name, which becomes an empty path
  // here.
  std::string path = file ? file : "";
  g_free(file);
  return path;
}

bool has_extension(const std::string& path, const std::vector<std::string>& extensions) {
  // An empty list allows every file. Otherwise the extensions are given without the dot and
  // compared with case: "txt" accepts "/a/b.txt" but not "/a/b.TXT".
  if (extensions.empty()) return true;
  for (const std::string& extension : extensions)
    if (path.size() > extension.size() + 1 && path.ends_with("." + extension)) return true;
  return false;
}

struct open_request {
  open_panel_options options;
  panel_completion done;
};

struct save_request {
  save_panel_options options;
  panel_completion done;
};

// A choice of the wrong type keeps the panel open, as the panel would not
// have offered it.
void open_answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<open_request*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    path = chosen_path(GTK_FILE_CHOOSER(dialog));
    // Returning here leaves the request allocated and the signal connected, so the next response
    // finds both intact.
    if (!has_extension(*path, request->options.allowed_extensions)) return;
  }
  // From here on the panel is closing, and the request is freed when this function ends. Any
  // response other than accept, closing the window included, gets here with an empty path.
  std::unique_ptr<open_request> owned(request);
  // The dialog goes before the completion runs, so the caller may open another panel or an alert
  // without this one still on the screen.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  owned->done(path);
}

// The name typed may lack the extension the caller requires; the check
// for a file in the way is made on the name with it, which is the file
// the caller will write.
std::string final_name(std::string path, const std::string& extension) {
  // With "txt" required, "notes" becomes "notes.txt" and "notes.txt" stays as it is. "notes.md"
  // becomes "notes.md.txt", as the extension is added and never swapped.
  if (!extension.empty() && !path.ends_with("." + extension)) path += "." + extension;
  return path;
}

bool confirms_replacing(GtkWindow* parent, const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "A file named \u201C%s\u201D already exists. Do you want to replace it?",
                                             name.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  // Cancel is the default, so pressing Enter without thinking does not replace the file.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the question gives a different response and so counts as a refusal.
  return response == GTK_RESPONSE_ACCEPT;
}

// A refused replacement keeps the panel open for another name.
void save_answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<save_request*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    path = final_name(chosen_path(GTK_FILE_CHOOSER(dialog)), request->options.required_extension);
    struct stat status;
    // lstat does not follow links, so a symbolic link in the way is asked about even when its
    // target is missing. The question runs a nested main loop above the chooser, and the request
    // must not be owned by this function yet, since a refusal returns to the open panel.
    if (lstat(path->c_str(), &status) == 0 && !confirms_replacing(GTK_WINDOW(dialog), *path)) return;
  }
  std::unique_ptr<save_request> owned(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  owned->done(path);
}

// Alerts stay above the application's active window, when it has one.
GtkWindow* active_window() {
  // There may be no default application; the type check is false for null, and the alert then has
  // no parent.
  GApplication* application = g_application_get_default();
  return GTK_IS_APPLICATION(application) ? gtk_application_get_active_window(GTK_APPLICATION(application)) : nullptr;
}

}  // namespace

namespace {

GtkWidget* alert_dialog(const alert& a) {
  // Messages go through "%s" because GTK takes a printf format here, and a percent sign in the
  // text must not be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, message_type(a.kind), GTK_BUTTONS_NONE, "%s",
                                             a.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", a.informative_text.c_str());
  // Each button's response is its index, from 0 up. GTK's own responses are negative, which is how
  // button_pressed tells a closed dialog from a button.
  for (size_t i = 0; i < a.buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), a.buttons[i].c_str(), gint(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  return dialog;
}

// Closing the dialog without a button answers its last button.
int button_pressed(const alert& a, gint response) {
  // With three buttons, a closed dialog (GTK_RESPONSE_DELETE_EVENT, -4) answers 2. An alert
  // without buttons answers 0, so the result is never negative.
  if (response < 0) return a.buttons.empty() ? 0 : int(a.buttons.size()) - 1;
  return response;
}

struct progress_dialog : progress_sheet {
  GtkWidget* dialog;
  GtkLabel* status;
  GtkLabel* detail;
  GtkProgressBar* bar;
  std::function<void()> cancelled;
  // The id of the running pulse timer, or 0 when there is none.
  guint pulse = 0;
  bool indeterminate = false;

  progress_dialog(GtkWindow* parent, std::function<void()> on_cancel) : cancelled(std::move(on_cancel)) {
    dialog = gtk_dialog_new_with_buttons("", parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                         "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    // This reference keeps the dialog pointer valid until the destructor, even if the parent is
    // destroyed first and takes the window with it.
    g_object_ref_sink(dialog);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    status = GTK_LABEL(gtk_label_new(""));
    detail = GTK_LABEL(gtk_label_new(""));
    bar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
    gtk_widget_set_size_request(GTK_WIDGET(bar), 320, -1);
    for (GtkWidget* w : {GTK_WIDGET(status), GTK_WIDGET(bar), GTK_WIDGET(detail)}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 6);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), this);
    // Answering TRUE stops GTK from destroying the window when the user closes it. The response
    // sent for closing is not GTK_RESPONSE_CANCEL, so on_response ignores it and the sheet stays
    // up.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(dialog);
  }
  ~progress_dialog() override {
    // The timer and the signal handlers hold a bare pointer to this object, so they go before the
    // members do.
    stop_pulse();
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
  }
  static void on_response(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<progress_dialog*>(data);
    // Only the callback is called; the dialog stays until its owner hides or destroys it.
    if (response == GTK_RESPONSE_CANCEL && self->cancelled) self->cancelled();
  }
  static gboolean on_pulse(gpointer data) {
    gtk_progress_bar_pulse(static_cast<progress_dialog*>(data)->bar);
    return G_SOURCE_CONTINUE;
  }
  void stop_pulse() {
    if (pulse) g_source_remove(pulse);
    // Clearing the id lets stop_pulse be called repeatedly without removing a source that is
    // already gone.
    pulse = 0;
  }
  void set_status(const std::string& text) override { gtk_label_set_text(status, text.c_str()); }
  void set_detail(const std::string& text) override { gtk_label_set_text(detail, text.c_str()); }
  // Takes effect at the next set_animating, so it has to be called first for the bar to start
  // moving.
  void set_indeterminate(bool on) override { indeterminate = on; }
  // Only an indeterminate bar moves by itself.
  void set_animating(bool on) override {
    // Stopping first keeps two calls with true from leaving two timers, of which only the last
    // could be removed.
    stop_pulse();
    if (on && indeterminate) pulse = g_timeout_add(100, on_pulse, this);
  }
  // GTK wants a fraction from 0 to 1: 42 gives 0.42, and 150 is held to 1.
  void set_value(double percent) override { gtk_progress_bar_set_fraction(bar, std::clamp(percent / 100, 0.0, 1.0)); }
  void hide() override {
    stop_pulse();
    gtk_widget_hide(dialog);
  }
};

}  // namespace

int gtk_panels::run_alert(const alert& a) {
  GtkWidget* dialog = alert_dialog(a);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return button_pressed(a, response);
}

int gtk_panels::run_alert_with_text_field(const alert& a, double width, double height, std::string& text) {
  GtkWidget* dialog = alert_dialog(a);
  GtkWidget* field = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
  // Enter in the field presses the default button, which alert_dialog made the first one.
  gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
  gtk_widget_set_size_request(field, int(width), int(height));
  gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), field, FALSE, FALSE, 0);
  // gtk_dialog_run shows the dialog itself but not a child added to it, so the field is shown by
  // hand.
  gtk_widget_show(field);
  gtk_widget_grab_focus(field);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // The text has to be copied while the entry still exists. It is handed back whichever button was
  // pressed, so the caller decides by the returned index whether to use it.
  text = gtk_entry_get_text(GTK_ENTRY(field));
  gtk_widget_destroy(dialog);
  return button_pressed(a, response);
}

std::unique_ptr<progress_sheet> gtk_panels::begin_progress_sheet(window* sheet_parent, std::function<void()> cancelled) {
  return std::make_unique<progress_dialog>(native_parent(sheet_parent), std::move(cancelled));
}

void gtk_panels::begin_open_panel(window* sheet_parent, const open_panel_options& options, panel_completion done) {
  GtkFileChooserAction action =
      options.choose_directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? "Open" : options.title.c_str(),
                                                  native_parent(sheet_parent), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_show_hidden(chooser, options.show_hidden_files);
  gtk_file_chooser_set_create_folders(chooser, options.create_directories);
  if (!options.starting_folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.starting_folder.c_str());
  if (!options.allowed_extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // Each extension becomes one pattern of a single filter, such as "*.txt", and a file matching
    // any of them is listed.
    for (const std::string& extension : options.allowed_extensions)
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_set_filter(chooser, filter);
  }
  // The options are copied because the caller's may be gone by the time the user answers.
  // open_answered frees the request.
  auto* request = new open_request{options, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(open_answered), request);
  gtk_widget_show(dialog);
}

void gtk_panels::begin_save_panel(window* sheet_parent, const save_panel_options& options, panel_completion done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", native_parent(sheet_parent), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (!options.starting_folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.starting_folder.c_str());
  // Only a suggestion, which the user may edit. The required extension and the check for an
  // existing file wait for save_answered, when the final name is known.
  gtk_file_chooser_set_current_name(chooser, options.name.c_str());
  auto* request = new save_request{options, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(save_answered), request);
  gtk_widget_show(dialog);
}

}  // namespace orvane

// The save panel on the GTK desktop, in a real window under Xvfb: the
// panel and the question it asks are answered as a user would, through
// their dialogs' responses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "apps/platform/gtk/gtk_platform.h"
#include "runtime/scratch_folder.h"

namespace {

template <typename Dialog>
GtkWidget* shown_dialog(Dialog is_kind) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next)
    if (is_kind(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
  g_list_free(windows);
  return found;
}

GtkWidget* shown_question() { return shown_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }); }
GtkWidget* shown_chooser() { return shown_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); }

std::string typed_path(GtkWidget* chooser) {
  gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  std::string path = file ? file : "";
  g_free(file);
  return path;
}

// The panel is saved with "Untitled" typed where "Untitled.pdf" exists;
// the question that must come is answered with `answer`, and a panel
// still open afterwards is cancelled. The run ends with the panel.
struct save_run {
  orvane::gtk_platform& desktop;
  std::string folder;
  gint answer;
  bool asked = false, answered = false, still_open = false;
  std::optional<std::string> chosen;
  std::string typed;
  guint typing = 0, watch = 0;

  ~save_run() {
    for (guint source : {typing, watch})
      if (source) g_source_remove(source);
  }

  void launched() {
    orvane::save_panel_options options;
    options.required_extension = "pdf";
    options.starting_folder = folder;
    options.name = "Untitled";
    desktop.panels().begin_save_panel(nullptr, options, [this](const std::optional<std::string>& path) {
      answered = true;
      chosen = path;
      if (watch) g_source_remove(watch);
      watch = 0;
      desktop.app().end();
    });
    typing = g_timeout_add(50, save_when_typed, this);
  }

  // GTK's chooser may check the name before it passes the answer on, so
  // what follows the press of Save is watched for rather than assumed.
  static gboolean save_when_typed(gpointer data) {
    auto* self = static_cast<save_run*>(data);
    GtkWidget* chooser = shown_chooser();
    if (chooser) self->typed = typed_path(chooser);
    if (!self->typed.starts_with(self->folder + "/Untitled")) return G_SOURCE_CONTINUE;
    // GTK's entry may complete the name to the file beside it once the
    // folder is read; the name the user typed is put back.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "Untitled");
    self->typed = typed_path(chooser);
    if (self->typed != self->folder + "/Untitled") return G_SOURCE_CONTINUE;
    self->typing = 0;
    self->watch = g_timeout_add(50, follow_up, self);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
  }

  static gboolean follow_up(gpointer data) {
    auto* self = static_cast<save_run*>(data);
    if (GtkWidget* question = shown_question()) {
      self->asked = true;
      gtk_dialog_response(GTK_DIALOG(question), self->answer);
    } else if (GtkWidget* chooser = shown_chooser(); chooser && self->asked) {
      self->still_open = true;
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
  }
};

class gtk_panels_test : public vorna_test::scratch_folder_test {};

// The extension was once added after the panel's own check, so
// "Untitled" replaced Untitled.pdf without a word.
TEST_F(gtk_panels_test, a_name_saved_without_its_extension_asks_before_replacing_the_file) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  put("Untitled.pdf", "kept");
  orvane::gtk_platform desktop({"org.vornaws.PanelsTest", "OrvanePanelsTest", "orvane-panels-test", root_});
  save_run run{desktop, root_, GTK_RESPONSE_CANCEL, false, false, false, std::nullopt, "", 0, 0};
  char name[] = "gtk_panels_test";
  char* argv[] = {name, nullptr};
  // A run that cannot finish ends the test rather than hanging it.
  desktop.run(1, argv, [&] {
    desktop.timers().schedule(60000, [&] { desktop.app().end(); });
    run.launched();
  });
  EXPECT_TRUE(run.asked) << "no question before replacing the file";
  EXPECT_TRUE(run.still_open) << "the panel closed when the replacing was refused";
  EXPECT_TRUE(run.answered) << "typed: " << run.typed;
  EXPECT_EQ(run.chosen, std::nullopt);
  EXPECT_EQ(content("Untitled.pdf"), "kept");
}

}  // namespace

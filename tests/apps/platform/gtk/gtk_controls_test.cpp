// The form controls on the GTK desktop, in a real window under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

#include "apps/platform/gtk/gtk_controls.h"

namespace {

void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// GTK shows an activated button pressed for a moment before it reports
// the click; the main loop runs until then, within a bound.
bool runs_until(const std::function<bool()>& condition) {
  for (gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC; g_get_monotonic_time() < deadline;) {
    if (condition()) return true;
    if (!gtk_events_pending()) g_usleep(10000);
    settle();
  }
  return condition();
}

// GTK drops a hidden default widget, and the default button was made the
// default only once: after Save had been hidden and shown again, Return
// in the title field saved nothing.
TEST(gtk_controls_test, return_presses_the_default_button_after_it_was_hidden_and_shown) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  {
    orvane::gtk_content_view view({320, 100});
    orvane::text_field& field = view.add_text_field({10, 10, 200, 24});
    orvane::button& save = view.add_button({220, 10, 80, 24}, "Save");
    int presses = 0;
    save.set_action([&] { ++presses; });
    view.set_default_button(&save);
    gtk_container_add(GTK_CONTAINER(window), view.widget());
    view.shown_in(nullptr, GTK_WINDOW(window));
    gtk_widget_show(window);
    settle();
    field.make_first_responder();
    GtkWidget* entry = gtk_window_get_focus(GTK_WINDOW(window));
    ASSERT_TRUE(GTK_IS_ENTRY(entry));

    gtk_widget_activate(entry);
    EXPECT_TRUE(runs_until([&] { return presses == 1; })) << "Return before Save was hidden";
    save.set_hidden(true);
    settle();
    save.set_hidden(false);
    settle();
    gtk_widget_activate(entry);
    EXPECT_TRUE(runs_until([&] { return presses == 2; })) << "Return once Save is shown again";
    gtk_container_remove(GTK_CONTAINER(window), view.widget());
  }
  gtk_widget_destroy(window);
  settle();
}

}  // namespace

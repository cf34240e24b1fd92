/*
 * Shows one item at a time in a single window that is made on first use and afterwards only hidden
 * and shown again. A candidate becomes the controller when update_controller() runs and it
 * accepts; make_key_and_order_front() then asks the controller for item 0, and show_item() swaps
 * the window's child. Text and pictures have their own builders, which return null when they
 * cannot show the file, and the description label then takes over.
 */
#include "apps/platform/gtk/gtk_preview.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace orvane {

namespace {

constexpr int preview_width = 640, preview_height = 480;
constexpr size_t text_shown = 64 * 1024;

std::string content_type(const std::string& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  std::string text = type ? type : "";
  g_free(type);
  return text;
}

std::string start_of_file(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    text.resize(text_shown);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
  }
  return text;
}

GtkWidget* image_of(const std::string& path) {
  // Fits the picture into the box with its proportions kept: 1280 by 480 becomes 640 by 240.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), preview_width, preview_height, TRUE, nullptr);
  if (!pixbuf) return nullptr;
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

GtkWidget* text_of(const std::string& path) {
  std::string text = start_of_file(path);
  // A text buffer takes only valid UTF-8, so other bytes make show_item() fall back to the
  // description.
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return nullptr;
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.data(), gint(text.size()));
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  return scroller;
}

GtkWidget* description_of(const std::string& path) {
  struct stat status;
  std::string type = content_type(path);
  gchar* kind = g_content_type_get_description(type.c_str());
  // find_last_of gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is
  // kept.
  std::string text = path.substr(path.find_last_of('/') + 1) + "\n" + (kind ? kind : "");
  g_free(kind);
  text += stat(path.c_str(), &status) == 0 ? "\n" + std::to_string(status.st_size) + " bytes" : "\nNo such file";
  return gtk_label_new(text.c_str());
}

}  // namespace

gtk_preview::~gtk_preview() {
  if (window_) gtk_widget_destroy(window_);
}

bool gtk_preview::visible() const { return window_ && gtk_widget_get_visible(window_); }

void gtk_preview::order_out() {
  if (window_) gtk_widget_hide(window_);
}

void gtk_preview::update_controller() {
  // The old controller is released before the candidate is asked, even if they are the same, so
  // begin and end calls stay paired.
  if (controller_) controller_->end_preview_panel_control();
  controller_ = nullptr;
  if (candidate_ && candidate_->accepts_preview_panel_control()) {
    controller_ = candidate_;
    controller_->begin_preview_panel_control();
  }
}

void gtk_preview::make_key_and_order_front() {
  if (!window_) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), preview_width, preview_height);
    // Closing hides the window instead of destroying it, which keeps window_ valid for the next
    // showing.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    update_controller();
  }
  if (controller_ && controller_->number_of_preview_items() > 0) show_item(controller_->preview_item_at_index(0));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void gtk_preview::show_item(const std::string& path) {
  if (GtkWidget* shown = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_destroy(shown);
  std::string type = content_type(path);
  GtkWidget* content = g_content_type_is_a(type.c_str(), "text/plain") ? text_of(path) : image_of(path);
  if (!content) content = description_of(path);
  gtk_container_add(GTK_CONTAINER(window_), content);
  std::string title = path.substr(path.find_last_of('/') + 1);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

}  // namespace orvane

// Drags over a WebKitGTK view handed to the view's drop target instead of
// the page: the targets of a GTK drag read as the kinds the front ends
// know (file names and links from URI lists, contact cards, texts, and
// files the source saves itself through the X direct-save protocol).
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "apps/platform/drag_and_drop.h"

namespace orvane {

class gtk_drop {
 public:
  explicit gtk_drop(GtkWidget* view);
  ~gtk_drop();
  gtk_drop(const gtk_drop&) = delete;
  gtk_drop& operator=(const gtk_drop&) = delete;

  void set_target(drop_target* target) { target_ = target; }

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);

  dragging_info offered(GdkDragContext* context) const;
  void perform(GdkDragContext* context, dragging_info drag, guint time);

  GtkWidget* view_;
  drop_target* target_ = nullptr;
  GdkDragContext* entered_ = nullptr;  // the drag that entered last, not owned
  bool dropping_ = false;
};

}  // namespace orvane

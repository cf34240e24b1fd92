// The preview panel on GTK: one window showing the controller's item, an
// image scaled to fit, the start of a text file, or the file's name, kind
// and size for anything else.
#pragma once

#include <gtk/gtk.h>

#include "apps/platform/preview.h"

namespace orvane {

class gtk_preview : public preview_panel {
 public:
  gtk_preview() = default;
  ~gtk_preview() override;
  gtk_preview(const gtk_preview&) = delete;
  gtk_preview& operator=(const gtk_preview&) = delete;

  bool exists() const override { return window_ != nullptr; }
  bool visible() const override;
  void order_out() override;
  void set_candidate_controller(preview_panel_controller* controller) override { candidate_ = controller; }
  void update_controller() override;
  void make_key_and_order_front() override;

 private:
  void show_item(const std::string& path);

  GtkWidget* window_ = nullptr;
  preview_panel_controller* candidate_ = nullptr;
  preview_panel_controller* controller_ = nullptr;
};

}  // namespace orvane

// The web view on WebKitGTK. Pages post to
// window.webkit.messageHandlers.NAME.postMessage exactly as they would in
// the Mac's web view, since WebKitGTK offers the same call.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/platform/gtk/gtk_drop.h"
#include "apps/platform/web_view.h"

namespace orvane {

class gtk_web_view : public web_view {
 public:
  gtk_web_view(const web_view_configuration& configuration, const rect& frame, bool web_audio);
  ~gtk_web_view() override;
  gtk_web_view(const gtk_web_view&) = delete;
  gtk_web_view& operator=(const gtk_web_view&) = delete;

  void set_delegate(web_view_delegate* delegate) override { delegate_ = delegate; }
  void load_url(const std::string& url) override;
  void load_file_url(const std::string& file_url, const std::string& read_access_folder) override;
  void load_html(const std::string& html, const std::string& base_url) override;
  void stop_loading() override;
  void evaluate_javascript(const std::string& script, javascript_completion done) override;
  std::string title() const override;
  std::string url() const override;
  void register_for_dragged_types(const std::vector<std::string>& kinds) override;
  void set_drop_target(drop_target* target) override;
  void remove_script_message_handlers() override;
  void set_draws_background(bool draws) override;
  void set_frame(const rect& frame) override;
  rect frame() const override;
  void set_key_equivalent_observer(std::function<void(const std::string&)> observer) override {
    key_observer_ = std::move(observer);
  }

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // The page whose content the view holds, which is what asks for
  // navigations and posts messages. The view's URI moves on as soon as the
  // next load starts, while the page before it still runs; this one moves
  // once the next load has been committed.
  const std::string& shown_url() const { return shown_url_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_title_changed(GObject*, GParamSpec*, gpointer);
  static void on_close(WebKitWebView*, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer);

  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  web_view_configuration configuration_;
  web_view_delegate* delegate_ = nullptr;
  std::vector<std::string> dragged_types_;
  drop_target* drop_target_ = nullptr;
  std::unique_ptr<gtk_drop> drop_;  // once registered for dragged types
  rect frame_;
  bool finish_waits_for_title_ = false;
  std::string shown_url_;
  std::function<void(const std::string&)> key_observer_;
};

// A JavaScript value of WebKitGTK as the front ends read it.
script_value script_value_from_jsc(JSCValue* value);

}  // namespace orvane

/*
 * Wraps a WebKitWebView and turns its signals into calls on the delegate, the script message
 * handler and the key observer. The static callbacks get the view object as their data pointer, so
 * the destructor disconnects them before the references go. A navigation is put to the delegate
 * first, the address is noted on commit, and the finished page is reported when its title is
 * known. Values from JavaScript, both script results and posted messages, pass through convert(),
 * which copies them into script_value trees. Downloads WebKit would start are refused.
 */
#include "apps/platform/gtk/gtk_web_view.h"

#include <functional>
#include <memory>

namespace orvane {

namespace {

// Deeper structures than any message body of the front ends are cut off
// rather than followed.
constexpr int deepest_value = 16;

// Copies a JavaScript value with its contents, going one level deeper per container. The outermost
// value is at depth 0, so containers are followed at depths 0 to 15; one at depth 16 comes out as
// the default script_value, as undefined does, while plain values there are still converted.
script_value convert(JSCValue* value, int depth) {
  script_value result;
  if (!value || jsc_value_is_undefined(value)) return result;
  if (jsc_value_is_null(value)) {
    result.type = script_value::kind::null;
  } else if (jsc_value_is_boolean(value)) {
    result.type = script_value::kind::boolean;
    result.boolean = jsc_value_to_boolean(value);
  } else if (jsc_value_is_number(value)) {
    result = script_value::of_number(jsc_value_to_double(value));
  } else if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    result = script_value::of_text(text ? text : "");
    g_free(text);
  } else if (depth < deepest_value && jsc_value_is_array(value)) {
    // Arrays are objects too, so their test has to come before the one for objects.
    result.type = script_value::kind::array;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    int32_t count = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int32_t i = 0; i < count; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, guint(i));
      result.items.push_back(convert(item, depth + 1));
      g_object_unref(item);
    }
  } else if (depth < deepest_value && jsc_value_is_object(value)) {
    result.type = script_value::kind::dictionary;
    gchar** names = jsc_value_object_enumerate_properties(value);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* member = jsc_value_object_get_property(value, *name);
      result.members[*name] = convert(member, depth + 1);
      g_object_unref(member);
    }
    g_strfreev(names);
  }
  return result;
}

std::string text_or_empty(const gchar* text) { return text ? text : ""; }

struct pending_evaluation {
  javascript_completion done;
};

void evaluation_finished(GObject* source, GAsyncResult* outcome, gpointer data) {
  std::unique_ptr<pending_evaluation> pending(static_cast<pending_evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), outcome, &error);
  javascript_result result;
  if (value) {
    result.ok = true;
    result.value = convert(value, 0);
    g_object_unref(value);
  } else {
    result.error = error ? error->message : "unknown error";
  }
  if (error) g_error_free(error);
  if (pending->done) pending->done(result);
}

// WebKitGTK's own handling saves an attachment, or a type it cannot
// show, to the Downloads folder without asking.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  // A response without HTTP headers, such as one for a local file, cannot ask to be saved.
  if (!headers) return false;
  char* disposition = nullptr;
  bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) && disposition &&
                    g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

}  // namespace

script_value script_value_from_jsc(JSCValue* value) { return convert(value, 0); }

gtk_web_view::gtk_web_view(const web_view_configuration& configuration, const rect& frame, bool web_audio)
    : configuration_(configuration), frame_(frame) {
  content_ = webkit_user_content_manager_new();
  for (const std::string& name : configuration_.handler_names) {
    std::string signal = "script-message-received::" + name;
    // Connected before the name is registered, so no message can arrive without a listener. The
    // detail after the double colon limits the signal to this name: a handler called log listens
    // to script-message-received::log.
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
  // A new widget has a floating reference; sinking it makes the reference ours, so the view
  // survives being taken out of a container until the destructor releases it.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, configuration_.developer_extras);
  webkit_settings_set_enable_javascript(settings, configuration_.javascript_enabled);
  webkit_settings_set_enable_webaudio(settings, web_audio);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);
  // The web context is not owned by this view and can serve others, so on_download_started()
  // checks which view a download belongs to.
  g_signal_connect(webkit_web_view_get_context(view_), "download-started", G_CALLBACK(on_download_started), this);
  set_frame(frame);
}

gtk_web_view::~gtk_web_view() {
  // drop_ was built on the widget, so it goes while the widget still exists.
  drop_.reset();
  // The context can outlive the view, and others may still hold the widget; disconnecting keeps
  // later signals from reaching a destroyed object.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  for (const std::string& name : configuration_.handler_names)
    webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
  g_object_unref(view_);
  g_object_unref(content_);
}

void gtk_web_view::load_url(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

// WebKitGTK lets a file page read the files beside it without a grant of
// its own; the folder is named for the platforms that need one.
void gtk_web_view::load_file_url(const std::string& file_url, const std::string& read_access_folder) {
  webkit_web_view_load_uri(view_, file_url.c_str());
}

void gtk_web_view::load_html(const std::string& html, const std::string& base_url) {
  webkit_web_view_load_html(view_, html.c_str(), base_url.c_str());
}

void gtk_web_view::stop_loading() { webkit_web_view_stop_loading(view_); }

void gtk_web_view::evaluate_javascript(const std::string& script, javascript_completion done) {
  // The three nulls leave the script in the page's own world, without a source name and without a
  // way to cancel. The pending_evaluation carries the completion to evaluation_finished(), which
  // frees it.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      evaluation_finished, new pending_evaluation{std::move(done)});
}

// Drags go to the drop target only once the view takes dragged data;
// before that the page handles them as WebKitGTK does.
void gtk_web_view::register_for_dragged_types(const std::vector<std::string>& kinds) {
  dragged_types_ = kinds;
  // One gtk_drop is made and kept; later calls only record the kinds and set the target again. The
  // target may be set before or after this, since both methods pass it on.
  if (!drop_) drop_ = std::make_unique<gtk_drop>(widget());
  drop_->set_target(drop_target_);
}

void gtk_web_view::set_drop_target(drop_target* target) {
  drop_target_ = target;
  if (drop_) drop_->set_target(target);
}

void gtk_web_view::remove_script_message_handlers() {
  for (const std::string& name : configuration_.handler_names)
    webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
  g_signal_handlers_disconnect_by_func(content_, reinterpret_cast<gpointer>(on_script_message), this);
  // With the names gone, the destructor does not unregister the same handlers again.
  configuration_.handler_names.clear();
}

std::string gtk_web_view::title() const { return text_or_empty(webkit_web_view_get_title(view_)); }

std::string gtk_web_view::url() const { return text_or_empty(webkit_web_view_get_uri(view_)); }

void gtk_web_view::set_draws_background(bool draws) {
  GdkRGBA colour = {1, 1, 1, draws ? 1.0 : 0.0};
  webkit_web_view_set_background_color(view_, &colour);
}

void gtk_web_view::set_frame(const rect& frame) {
  frame_ = frame;
  // A size request is a minimum in whole pixels, so 800.9 becomes 800. The position is stored in
  // frame_ but not applied to the widget.
  gtk_widget_set_size_request(widget(), int(frame.width), int(frame.height));
}

rect gtk_web_view::frame() const {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget(), &allocation);
  // GTK gives a widget a 1 by 1 allocation until it is laid out; until then the requested frame is
  // the answer.
  if (allocation.width <= 1) return frame_;
  return {double(allocation.x), double(allocation.y), double(allocation.width), double(allocation.height)};
}

gboolean gtk_web_view::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  // Responses are judged before the delegate test, so downloads are ignored even with no delegate.
  // TRUE tells WebKit the decision was made here, FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!would_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!self->delegate_) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  navigation_action asked{text_or_empty(webkit_uri_request_get_uri(request)), self->shown_url()};
  if (self->delegate_->decide_policy(*self, asked) == navigation_policy::cancel) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Whatever WebKitGTK would still save (a link with a download attribute)
// is refused: the front ends download only through their own path, to a
// file the user chose.
void gtk_web_view::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (webkit_download_get_web_view(download) == self->view_) webkit_download_cancel(download);
}

// WebKitGTK may learn the page's title only after the load finished; the
// delegate hears of the finished page once it has its title (or at once for
// a page that already had it).
void gtk_web_view::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  // A title still awaited belonged to the page before; dropping the wait keeps the new page's
  // title from reporting the old one.
  if (event == WEBKIT_LOAD_STARTED) self->finish_waits_for_title_ = false;
  // The view's own URL changes as soon as a load starts, so the address of the page on show is
  // kept at commit, when its content is replaced.
  if (event == WEBKIT_LOAD_COMMITTED) self->shown_url_ = self->url();
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (self->title().empty())
    self->finish_waits_for_title_ = true;
  else if (self->delegate_)
    self->delegate_->did_finish_navigation(*self);
}

void gtk_web_view::on_title_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (!self->finish_waits_for_title_ || self->title().empty()) return;
  // Cleared before the call, so later title changes of the same page do not report it again.
  self->finish_waits_for_title_ = false;
  if (self->delegate_) self->delegate_->did_finish_navigation(*self);
}

void gtk_web_view::on_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (self->delegate_) self->delegate_->did_close(*self);
}

// The page's window.open gets no view back; the delegate makes what it wants.
// Control stands for the Mac's Command key; the key goes on to the page.
gboolean gtk_web_view::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (!self->key_observer_ || !(event->state & GDK_CONTROL_MASK)) return FALSE;
  gunichar character = gdk_keyval_to_unicode(event->keyval);
  char utf8[8] = "";
  // g_unichar_to_utf8() writes up to six bytes and returns their count without ending the text, so
  // the zero goes at that index: c is one byte and utf8[1] ends it. Keys without a character, such
  // as the arrows, give empty text.
  if (character) utf8[g_unichar_to_utf8(character, utf8)] = '\0';
  self->key_observer_(utf8);
  return FALSE;
}

GtkWidget* gtk_web_view::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (!self->delegate_) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  navigation_action asked{text_or_empty(webkit_uri_request_get_uri(request)), self->shown_url()};
  // WebKitGTK gives the features of window.open only to a view handed back
  // to the page, which gets none here: the delegate hears of no position
  // or size.
  self->delegate_->create_web_view(*self, asked, window_features{});
  return nullptr;
}

gboolean gtk_web_view::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (!self->delegate_) return FALSE;
  std::string text = text_or_empty(webkit_script_dialog_get_message(dialog));
  // The dialog is answered before this handler returns.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      self->delegate_->run_alert_panel(*self, text, [] {});
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      self->delegate_->run_confirm_panel(*self, text,
                                         [dialog](bool yes) { webkit_script_dialog_confirm_set_confirmed(dialog, yes); });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      std::string default_text = text_or_empty(webkit_script_dialog_prompt_get_default_text(dialog));
      self->delegate_->run_prompt_panel(*self, text, default_text, [dialog](const std::string* answer) {
        // A null answer sets no text, which keeps it apart from an answer that is empty.
        if (answer) webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
      });
      return TRUE;
    }
    default:
      // Other kinds, such as the question before leaving a page, get WebKit's own handling.
      return FALSE;
  }
}

void gtk_web_view::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<gtk_web_view*>(data);
  if (!self->configuration_.handler) return;
  // The signal's detail is the handler's name; WebKitGTK does not pass it
  // on, so the name is read back from the signal being emitted.
  GSignalInvocationHint* hint = g_signal_get_invocation_hint(self->content_);
  // Without a hint or a detail the name stays empty and the message is still delivered.
  std::string name = hint && hint->detail ? g_quark_to_string(hint->detail) : "";
  script_message message{name, convert(webkit_javascript_result_get_js_value(result), 0), self->shown_url()};
  self->configuration_.handler->did_receive_script_message(*self, message);
}

}  // namespace orvane

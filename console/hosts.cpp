/*
 * Builds the table row for one configured host and acts on its buttons. The row's values ask for
 * the live state of the plain and the HTTPS variant, turn it into translated, partly linked text
 * and set the running flag, from which the buttons offer Stop or Start. A press on either is saved
 * as the host's running setting and followed by a restart; other presses go to the general list
 * row. Deletion uses the general delete form while a global flag is raised.
 */
#include "console/hosts.h"

#include "console/console.h"
#include "console/dico.h"
#include "console/widget_host.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/string.h"

namespace {

struct state_row {
  uint32_t state;
  const char* text;
};

// A state without an entry here is shown as "@new", the text state_text starts from.
constexpr state_row state_texts[] = {
    {VORNA_WIDGET_HOST_ERROR, "@error"},
    {VORNA_WIDGET_HOST_LISTENING_ERROR, "@listening_error"},
    {VORNA_WIDGET_HOST_UNSHARED_TLS, "@unshared_ssl_context"},
    {VORNA_WIDGET_HOST_STOPPED, "@stopped"},
    {VORNA_WIDGET_HOST_RUNNING, "@running"},
    {VORNA_WIDGET_HOST_AWAITING_CERT, "@waiting_for_cert"},
};

// Gives an empty string when a runtime string cannot be made or the encoding fails. Adopting
// references release both strings on every return path, after the result has been copied out.
std::string percent_encoded(const std::string& text) {
  vorna::ref<vorna_string> source = vorna::ref<vorna_string>::adopt(vorna_string_new(text.c_str()));
  vorna::ref<vorna_string> out = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
  if (!source || !out || !vorna_codec_percent_encode(out.get(), source.get())) return {};
  return std::string(vorna_string_view(out.get()));
}

// The running host's names, each percent-encoded, joined by "/".
std::string encoded_names(vorna_server* server, uint32_t id) {
  vorna_vhost* host = server && id ? vorna_server_host_by_id(server, id) : nullptr;
  vorna_array* names = host ? vorna_vhost_names(host) : nullptr;
  std::string joined;
  for (uint32_t i = 0; names && i < vorna_array_count(names); ++i)
    joined += (i ? "/" : "") +
              percent_encoded(std::string(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(names, i)))));
  return joined;
}

// The state of one variant as the row shows it: errors link to the host's
// error page, a host that waits for its certificate to the ACME view.
std::string state_text(vorna_whostitem* item, vorna_server* server, uint32_t state, int secure) {
  std::string link;
  // Relies on the numeric order of the states: whatever is numbered up to
  // VORNA_WIDGET_HOST_UNSHARED_TLS gets the error link, so a new state must be numbered with this
  // in mind.
  if (state <= VORNA_WIDGET_HOST_UNSHARED_TLS)
    link = "<A HREF=\"" + percent_encoded(item->url_path()) + "/edit/errors\">";
  else if (state == VORNA_WIDGET_HOST_AWAITING_CERT)
    link = "<A HREF=\"/certificates/acmebot/edit#" + encoded_names(server, vorna_widget_host_id(item->index, secure)) +
           "\">";
  const char* text = "@new";
  for (const state_row& row : state_texts)
    if (row.state == state) text = row.text;
  return link + vorna_html_escape(vorna_dico_translate(text, nullptr)) + (link.empty() ? "" : "</A>");
}

vorna_wbutton* add_button(vorna_widget* item, const char* name, const char* caption) {
  vorna_widget_ptr made = item->create_child("wbutton", name, caption, nullptr, nullptr, nullptr);
  // The pointer is taken before the move hands the button to the item, which owns it from then on.
  // A null result tells init that creation failed.
  auto* button = static_cast<vorna_wbutton*>(made.get());
  if (made) item->add_child(std::move(made));
  return button;
}

// Clears the flag when the deletion ends, however it ends.
class deleting_host_scope {
 public:
  deleting_host_scope() { vorna_console_deleting_host = 1; }
  // Writes 0 instead of an earlier value, so two scopes must not overlap. Copies are barred
  // because the end of a copy would clear the flag too early.
  ~deleting_host_scope() { vorna_console_deleting_host = 0; }
  deleting_host_scope(const deleting_host_scope&) = delete;
  deleting_host_scope& operator=(const deleting_host_scope&) = delete;
};

}  // namespace

// ---- whostitem ----

bool vorna_whostitem::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_wlistitem::init(trans, widget_name, caption_text, widget_dpath)) return false;
  if (edit_button) {
    vorna_widget_set_caption(edit_button, "@configure");
    vorna_wbutton_set_image(edit_button, nullptr);
  }
  start_button = add_button(this, "start", "@start");
  stop_button = add_button(this, "stop", "@stop");
  vorna_widget_ptr field = create_child("wtext", "running", "@running", nullptr, nullptr, nullptr);
  running_field = static_cast<vorna_wtext*>(field.get());
  if (field) {
    field->is_input = false;
    add_child(std::move(field));
  }
  return start_button && stop_button && running_field;
}

std::vector<std::string> vorna_whostitem::summary_captions() {
  return {vorna_html_escape(vorna_dico_translate("@host", nullptr)),
          vorna_html_escape(vorna_dico_translate("@status", nullptr))};
}

std::vector<std::string> vorna_whostitem::summary_values() {
  load(nullptr);
  std::string address = vorna_html_escape(vorna_widget_host_url(index, 0).value_or(""));
  std::optional<std::string> secure_address = vorna_widget_host_url(index, 1);
  // The tab is added after escaping and becomes a line break when the row is written, so the
  // second address stands on its own line of the same cell.
  if (secure_address) address += " \t+ " + vorna_html_escape(*secure_address);
  vorna_server* server = request ? vorna_trans_server(request) : nullptr;
  bool changed = false, secure_changed = false;
  uint32_t plain_state = vorna_widget_host_status(server, index, 0, &changed);
  std::string status = state_text(this, server, plain_state, 0);
  uint32_t secure_state = VORNA_WIDGET_HOST_NEW;
  bool two_lines = false;
  if (secure_address) {
    secure_state = vorna_widget_host_status(server, index, 1, &secure_changed);
    std::string secure_status = state_text(this, server, secure_state, 1);
    // Compares the links as well as the words. With plain running and HTTPS stopped, the cell
    // reads "HTTP: " and the running text, then on a new line "HTTPS: " and the stopped text;
    // equal texts are shown once.
    if (secure_status != status) {
      status = "HTTP: " + status + "<BR/>HTTPS: " + secure_status;
      two_lines = true;
    }
  }
  if (changed) status += (two_lines ? "<BR/>" : "") + vorna_html_escape(vorna_dico_translate("(@updated;)", nullptr));
  running = plain_state == VORNA_WIDGET_HOST_RUNNING || secure_state == VORNA_WIDGET_HOST_RUNNING;
  return {address, status};
}

std::vector<vorna_widget*> vorna_whostitem::buttons() {
  // Refreshes the running flag, because the row may ask for its buttons before its values. The two
  // entries below must match action_count.
  summary_values();
  return {running ? static_cast<vorna_widget*>(stop_button) : start_button, edit_button};
}

bool vorna_whostitem::serve() {
  bool start = start_button && start_button->pressed;
  bool stop = stop_button && stop_button->pressed;
  if (!start && !stop) return vorna_wlistitem::serve();
  load(nullptr);
  // Start wins if both buttons count as pressed.
  running_field->normalize(start ? "yes" : "no");
  // Only the switch is stored: the row's other fields would write their
  // defaults where the host has no setting.
  running_field->save();
  // Comes after the save, so that the restarted server finds the new setting.
  restart_page();
  return true;
}

// ---- wdelhostitemform ----

bool vorna_wdelhostitemform::serve() {
  // The scope spans the whole general serve, so the flag is up while the element is removed and
  // cleared as this method returns.
  deleting_host_scope deleting;
  return vorna_wdellistitemform::serve();
}

#include "console/live.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "console/console.h"
#include "console/conutil.h"
#include "console/dico.h"
#include "console/widget_host.h"
#include "control/conf_error.h"
#include "http/conn.h"
#include "http/server.h"
#include "http/status.h"
#include "http/trans.h"
#include "modules/stats/monitoring.h"
#include "runtime/datetime.h"
#include "runtime/ipaddr.h"
#include "runtime/string.h"

namespace {

using vorna::console::html_escape;

std::string text_of(const vorna_string* text) { return text ? std::string(vorna_string_view(text)) : std::string(); }

// ---- error list ----

std::vector<vorna_errordump_entry> recorded_for(uint32_t subject) {
  std::vector<vorna_errordump_entry> entries;
  vorna_conf_error record{};
  for (uint32_t i = 0; vorna_conferr_get(i, &record); ++i) {
    if (record.subject == subject) entries.push_back({text_of(record.message), text_of(record.key)});
    vorna_conf_error_clear(&record);
  }
  return entries;
}

vorna_widget* top_of(vorna_widget* widget) {
  while (widget->parent) widget = widget->parent;
  return widget;
}

// Depth first, a widget before its children: the widget whose path leaves
// the fewest components of the key over; only widgets whose path leads the
// key are entered (and loaded, so that their children exist).
// A widget whose name begins with "$" stores nothing of its own (a
// chooser of panes, say): it stands where its parent stands, so that the
// fields below it are reached.
std::string matched_path(const vorna_widget* widget) {
  if (!widget->name.empty() && widget->name[0] == '$' && widget->parent) return matched_path(widget->parent);
  return widget->conf_path();
}

void best_match(vorna_widget* widget, const std::string& key, vorna_widget** best, int32_t* best_rest) {
  int32_t rest = vorna_conutil_compare_paths(matched_path(widget).c_str(), key.c_str());
  if (rest < 0) return;
  if (!*best || rest < *best_rest) {
    *best = widget;
    *best_rest = rest;
  }
  if (rest == 0) return;
  widget->load(nullptr);
  for (size_t i = 0; i < widget->children.size(); ++i) best_match(widget->children[i].get(), key, best, best_rest);
}

bool is_self_or_above(const vorna_widget* widget, const vorna_widget* dump) {
  for (const vorna_widget* at = dump; at; at = at->parent)
    if (at == widget) return true;
  return false;
}

// The setting an entry is about, below the section's own element, and the
// value it holds now, so that the reader knows what was refused.
std::string setting_of(const std::string& key, const std::string& section) {
  // Keys name the first element of a kind without its index.
  int32_t below = vorna_conutil_compare_paths(section.c_str(), key.c_str());
  if (key.empty() || below == 0) return {};
  std::string name = key;
  if (below > 0) {
    size_t at = 0;
    for (size_t skip = std::count(section.begin(), section.end(), '/') + 1; skip > 0 && at != std::string::npos; --skip)
      at = key.find('/', at == 0 ? 0 : at + 1);
    if (at != std::string::npos) name = key.substr(at + 1);
  }
  std::string out = "<CODE>" + html_escape(name) + "</CODE>";
  bool present = false;
  std::string value = vorna_widget_conf_text(key, &present);
  if (present && !value.empty()) out += " = &quot;" + html_escape(value) + "&quot;";
  return out + ": ";
}

void write_section(vorna_werrordump* dump, const std::string& header, const std::string& section,
                   const std::vector<vorna_errordump_entry>& entries) {
  std::string out = header + ":<UL>";
  for (const vorna_errordump_entry& entry : entries) {
    if (entry.message.empty()) continue;
    out += "<LI>" + setting_of(entry.key, section) + html_escape(entry.message);
    std::string link, caption;
    vorna_werrordump_link(dump, entry.key, &link, &caption);
    if (!caption.empty()) out += " (<A HREF=\"" + html_escape(link) + "\">" + html_escape(caption) + "</A>)";
    out += "</LI>";
  }
  vorna_widget_write(dump, out + "</UL>");
}

// One variant of configured host N; false when the host has no id.
bool write_host_section(vorna_werrordump* dump, uint32_t index, int secure) {
  uint32_t id = vorna_widget_host_id(index, secure);
  if (!id) return false;
  std::vector<vorna_errordump_entry> entries = recorded_for(VORNA_CONF_SUBJECT_HOST + id);
  std::string element = "root/server/host@" + std::to_string(index);
  if (entries.empty()) {
    vorna_server* server = dump->request ? vorna_trans_server(dump->request) : nullptr;
    bool changed = false;
    uint32_t status = vorna_widget_host_status(server, index, secure, &changed);
    if (status == VORNA_WIDGET_HOST_LISTENING_ERROR)
      entries.push_back({vorna_dico_translate("@listening_error", nullptr), element + "/port"});
    else if (status == VORNA_WIDGET_HOST_UNSHARED_TLS)
      entries.push_back({vorna_dico_translate("@unshared_ssl_context", nullptr), element + "/certificate"});
  }
  if (entries.empty()) return true;
  std::optional<std::string> url = vorna_widget_host_url(index, secure);
  if (url) write_section(dump, html_escape(*url), element, entries);
  return true;
}

// ---- live view ----

std::string address_text(const vorna_ipaddr_value* address) {
  char buffer[64] = {};
  return address && vorna_ipaddr_value_to_text(address, buffer) ? std::string(buffer) : std::string();
}

bool has_monitoring_record(vorna_trans* trans) {
  // Asked first so that the view never makes a record in another
  // request's pool.
  return vorna_object_get_attribute_by_name(trans, "monitoring") != 0;
}

std::string request_text(vorna_conn* conn, vorna_trans* trans, const vorna_datetime* now) {
  if (!has_monitoring_record(trans)) return {};
  vorna_monitoring_record* record = vorna_monitoring_get(trans);
  if (!record) return {};
  bool tls = vorna_conn_ssl(conn) != nullptr;
  int32_t port = vorna_conn_local_port(conn);
  std::string host(record->host);
  if (host.empty()) host = address_text(vorna_conn_local_address_ref(conn));
  std::string out = std::string(record->method) + " - " + (tls ? "https://" : "http://") + host;
  if (port != 80 && !(tls && port == 443)) out += ":" + std::to_string(port);
  out += record->uri;
  uint32_t status = 0;
  uint64_t bytes = 0;
  vorna_monitoring_progress(record, &status, &bytes);
  const char* reason = vorna_status_reason_text(status);
  out += " - " + std::to_string(status) + " (" + (reason && *reason ? reason : "No Reason") + ")";
  int64_t started = 0, at = 0;
  bool timed = vorna_datetime_record_to_time(&record->start_time, &started) &&
               vorna_datetime_record_to_time(&now->record, &at);
  int64_t seconds = timed ? at - started : 0;
  out += seconds < 1 ? std::string(" - < 1 s") : " - " + std::to_string(seconds) + " s";
  char kilobytes[32];
  std::snprintf(kilobytes, sizeof kilobytes, "%" PRIu64, bytes / 1024);
  out += " - " + vorna_dico_translate(std::string(kilobytes) + " @KB", nullptr);
  vorna_monitoring_release(trans, record);
  return out;
}

std::string connection_rows(vorna_conn* conn, const vorna_datetime* now) {
  std::string rows;
  std::string client = address_text(vorna_conn_remote_address_ref(conn));
  // An entry is the HTTP/1.x transaction or one HTTP/2 stream, which may
  // not have a transaction yet.
  vorna_trans* trans = nullptr;
  for (uint32_t entry = 0; vorna_conn_transaction(conn, entry, &trans); ++entry) {
    std::string text = trans ? request_text(conn, trans, now) : vorna_dico_translate("@kept_alive_connection", nullptr);
    rows += "<DIV CLASS=\"wliveview_item\">" + html_escape(client) + " - " + html_escape(text) + "</DIV>";
    if (trans) vorna_object_release(trans);
  }
  return rows;
}

}  // namespace

// ---- werrordump ----

void vorna_werrordump_link(vorna_werrordump* dump, const std::string& key, std::string* link, std::string* caption) {
  link->clear();
  caption->clear();
  if (key.empty()) return;
  vorna_widget* found = nullptr;
  int32_t rest = 0;
  best_match(top_of(dump), key, &found, &rest);
  if (!found) return;
  vorna_widget* page = found;
  while (page->parent && !page->is_a("wform")) page = page->parent;
  std::string path = page->url_path();
  *link = path.empty() ? "/" : path;
  for (vorna_widget* at = page; at && !is_self_or_above(at, dump); at = at->parent)
    if (at->is_a("wform")) *caption = caption->empty() ? at->caption : at->caption + " :: " + *caption;
  // A setting edited on the home page itself (a host's Start and Stop)
  // leads there.
  if (caption->empty() && !page->parent)
    *caption = page->caption.empty() ? vorna_dico_translate("@vorna_console", nullptr) : page->caption;
}

void vorna_werrordump::render() {
  vorna_widget_write(this, "<DIV CLASS=\"werrordump\">");
  std::vector<vorna_errordump_entry> server_entries = recorded_for(VORNA_CONF_SUBJECT_SERVER);
  if (!server_entries.empty()) write_section(this, html_escape(vorna_dico_translate("@server", nullptr)), "root", server_entries);
  uint32_t index = 0;
  if (vorna_widget_host_index(this, &index)) {
    write_host_section(this, index, 0);
    write_host_section(this, index, 1);
  } else {
    for (uint32_t n = 0; write_host_section(this, n, 0); ++n) write_host_section(this, n, 1);
  }
  vorna_widget_write(this, "</DIV>");
}

// ---- wliveview ----

std::string vorna_wliveview_rows(vorna_server* server) {
  std::string rows;
  if (!server) return rows;
  vorna_datetime* now = vorna_datetime_create(nullptr, 0);
  if (!now || !vorna_datetime_set_now(now)) {
    if (now) vorna_object_release(now);
    return rows;
  }
  vorna::object_lock server_lock(server);
  for (uint32_t i = 0; server_lock.locked(); ++i) {
    vorna_conn* conn = vorna_server_connection_at(server, i);
    if (!conn) break;
    vorna::object_lock conn_lock(conn);
    if (!conn_lock.locked()) break;
    rows += connection_rows(conn, now);
  }
  vorna_object_release(now);
  return rows;
}

void vorna_wliveview::render() {
  // Built under the server's and the connections' locks, written after
  // they are released: a slow browser must not hold the accept loop.
  std::string rows = vorna_wliveview_rows(request ? vorna_trans_server(request) : nullptr);
  vorna_widget_write(this, "<DIV CLASS=\"wliveview\">" + rows + "</DIV>");
}

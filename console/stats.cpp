/*
 * Shows and resets the traffic counters of the server or of one host. A display field fetches
 * fresh copies of both modules' counters whenever its value is asked for and picks one by its own
 * name; it stores nothing. The page around the fields answers its buttons with redirects, Refresh
 * to itself and Reset to a confirming child page, and the counters are cleared by that child's OK.
 * Whether a host index is found for the widget decides the scope, for showing and clearing alike.
 */
#include "console/stats.h"

#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "console/dico.h"
#include "console/widget_host.h"
#include "console/xmlnode.h"
#include "modules/compress/compress.h"
#include "modules/stats/stats.h"
#include "runtime/ascii.h"

namespace {

std::string decimal(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

// Days, then two digits each for hours, minutes and seconds: 93784 gives "1:02:03:04".
std::string duration(uint64_t s) {
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 86400,
                (s % 86400) / 3600, (s % 3600) / 60, s % 60);
  return text;
}

// Copies of the counters the widget shows: its host's, or the server's
// outside a host. False when either module cannot give them.
bool counters_of(vorna_widget* widget, vorna_stats* stats, vorna_compress_counters* compression) {
  vorna_server* server = nullptr;
  vorna_vhost* host = nullptr;
  vorna_widget_host_objects(widget, &server, &host);
  uint32_t index = 0;
  // An index means host scope. If the host object is missing there, the lookup fails rather than
  // passing off the server's totals as the host's.
  if (vorna_widget_host_index(widget, &index)) {
    vorna_compress_host own{};
    if (!host || !vorna_stats_get_host(host, stats) || !vorna_compress_get_host_stats(host, &own)) return false;
    *compression = {own.total, own.original, own.compressed};
    return true;
  }
  return server && vorna_stats_get_server(server, stats) && vorna_compress_get_server_stats(server, compression);
}

}  // namespace

// Byte counts are shown in units of 1024, rounded down: 2047 bytes show as 1, and 10240 bytes
// compressed to 4096 show a saving of 6.
std::string vorna_wstat_text(const std::string& name, const vorna_stats& stats, uint64_t compressed_responses,
                             uint64_t original_bytes, uint64_t compressed_bytes) {
  // Tiny bodies grow under gzip: a total that grew saved nothing.
  uint64_t savings = original_bytes > compressed_bytes ? (original_bytes - compressed_bytes) / 1024 : 0;
  struct row {
    const char* name;
    uint64_t value;
  } const counts[] = {
      {"total", stats.total},     {"total-compressed", compressed_responses}, {"error", stats.error},
      {"html", stats.html},       {"image", stats.image},  {"notmodified", stats.notmodified},
      {"bytes", stats.bytes / 1024}, {"compression-savings", savings},
  };
  for (const row& r : counts)
    if (name == r.name) return decimal(r.value);
  if (name == "uptime") return duration(stats.uptime);
  if (name == "current-uptime") return duration(stats.current_uptime);
  return {};
}

// ---- wstat ----

std::optional<std::string> vorna_wstat::value() {
  vorna_stats stats{};
  vorna_compress_counters compression{};
  // A failed lookup shows as an empty text, not as a zero that would look like a real count.
  if (!counters_of(this, &stats, &compression)) return std::string();
  return vorna_wstat_text(name, stats, compression.total, compression.original, compression.compressed);
}

void vorna_wstat::render() {
  open_dir();
  load(nullptr);
  vorna_widget_write(this, "<span class=\"wvalue\">" + vorna_html_escape(value().value_or("")) + "</span>");
  if (!unit.empty()) vorna_widget_write(this, " <span class=\"wunit\">" + vorna_html_escape(unit) + "</span>");
  close_dir();
}

// ---- wstatsform ----

bool vorna_wstatsform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                            const char* widget_dpath) {
  if (!vorna_wautoform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  // The children list owns each button; the typed pointer beside it is for load and serve to test.
  for (auto [field, button_name, label] : {std::tuple{&reset_button, "breset", "@reset"},
                                           std::tuple{&refresh_button, "brefresh", "@refresh"}}) {
    vorna_widget_ptr made = create_child("wbutton", button_name, label, nullptr, nullptr, nullptr);
    if (!made) return false;
    *field = static_cast<vorna_wbutton*>(made.get());
    add_child(std::move(made));
  }
  drop_cancel();
  return true;
}

void vorna_wstatsform::load(const vorna_widget_arguments* arguments) {
  // Noted before the base load sets the mark, so that later calls do not add a second reset page.
  bool first = !loaded;
  // The attribute is read here and not in init, because create_child attaches the description only
  // after init has returned.
  if (first && reset_button && vorna_ascii_iequals(vorna::console::attribute(element, "b_reset"), "no")) {
    remove_child(reset_button);
    // The children list has let go of the button, so serve must not test the old pointer.
    reset_button = nullptr;
  }
  vorna_wautoform::load(arguments);
  if (!first) return;
  // The empty configuration part gives the page the same configuration path as this form. Its name
  // is what the "/reset" redirect in serve leads to.
  vorna_widget_ptr page = create_child("wresetstatsform", "reset", "@reset", "", nullptr, nullptr);
  if (!page) return;
  static_cast<vorna_wresetstatsform*>(page.get())->retpath = "/..";
  add_child(std::move(page));
}

bool vorna_wstatsform::serve() {
  if (reset_button && reset_button->pressed) {
    save_children();
    redirect("/reset", "");
    return true;
  }
  if (refresh_button && refresh_button->pressed) {
    // Two empty parts lead back to the form's own path, where a new request reads the counters
    // again.
    redirect("", "");
    return true;
  }
  return vorna_wautoform::serve();
}

// ---- wresetstatsform ----

bool vorna_wresetstatsform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                                 const char* widget_dpath) {
  if (!vorna_wautoform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  anchor_part = false;
  return true;
}

void vorna_wresetstatsform::buttons() {
  vorna_widget_write(this, "<DIV CLASS=\"wquestion\">" + vorna_html_escape(vorna_dico_translate("@reset_the_statistics", nullptr)) +
                               "</DIV>");
  vorna_wautoform::buttons();
}

bool vorna_wresetstatsform::serve() {
  if (ok_button && ok_button->pressed && parent) {
    vorna_server* server = nullptr;
    vorna_vhost* host = nullptr;
    vorna_widget_host_objects(this, &server, &host);
    uint32_t index = 0;
    // In host scope a missing host object clears nothing; the server-wide reset is not used in its
    // place.
    if (vorna_widget_host_index(this, &index)) {
      if (host) {
        vorna_stats_reset_host(host);
        vorna_compress_reset_host_stats(host);
      }
    } else if (server) {
      vorna_stats_reset_all(server);
      vorna_compress_reset_server_stats(server);
    }
  }
  return vorna_wautoform::serve();
}

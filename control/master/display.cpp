/*
 * Turns message levels, host replies, configuration errors and the console's port into the text a
 * user reads. One table ties a level to its prefix and system log priority, and the printers look
 * it up. The text builders only fill the caller's buffer and return the length kept; the master
 * then hands that text to a printer through its message callback. The configuration error printer
 * instead walks this process's own list, using the same builder as for records received over the
 * pipe.
 */
#include "control/master/display.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "control/conf_error.h"
#include "control/master/controller.h"
#include "runtime/string.h"

namespace {

struct level_prefix {
  uint32_t level;
  const char* prefix;
  int priority;
};

constexpr level_prefix level_table[] = {
    {VORNA_MESSAGE_CRITICAL, "Critical: ", LOG_ERR},
    {VORNA_MESSAGE_ERROR, "Error: ", LOG_ERR},
    {VORNA_MESSAGE_WARNING, "Warning: ", LOG_WARNING},
    {VORNA_MESSAGE_INFO, "", LOG_INFO},
};

const level_prefix& prefix_of(uint32_t level) {
  for (const level_prefix& row : level_table)
    if (row.level == level) return row;
  // An unknown level is shown as INFO, without a prefix. The index relies on that row staying
  // fourth.
  return level_table[3];
}

// ---- host listing ----

struct host_state_row {
  uint32_t flags;  // all of them set
  const char* text;
};

// Enabled hosts, first match wins.
constexpr host_state_row enabled_states[] = {
    {1 | 2, "is up and running"},
    {1 | 4, "has an unshared SSL/TLS context problem"},
    {1 | 16, "is waiting for a certificate"},
    {1, "has a listening problem"},
};

const char* host_state(const vorna_control_host_reply* host) {
  // The row testing bit 1 alone matches every enabled host, so it must stay last: flags 17 fail
  // 1|2 and 1|4, then match 1|16. Without bit 1 no row matches and the severity decides.
  for (const host_state_row& row : enabled_states)
    if ((host->flags & row.flags) == row.flags) return row.text;
  return host->severity < VORNA_CONF_SEVERITY_ERROR ? "is stopped" : "has errors and is stopped";
}

std::string port_suffix(int32_t port, int32_t default_port) {
  return port == default_port ? std::string() : ":" + std::to_string(port);
}

}  // namespace

void vorna_master_print_console(uint32_t level, void*, const char* text) {
  printf("%s%s\n", prefix_of(level).prefix, text);
  fflush(stdout);
}

void vorna_master_print_syslog(uint32_t level, void*, const char* text) {
  // The master sends empty texts as blank spacer lines, which are dropped here but printed on the
  // console.
  if (!text || !text[0]) return;
  syslog(prefix_of(level).priority, "%s", text);
}

size_t vorna_control_host_info(const vorna_control_host_reply* host, int32_t order, char* out, size_t size) {
  const char* text = host->text ? host->text : "";
  bool tls = host->tls != 0;
  int32_t default_port = tls ? 443 : 80;
  std::string label, local_url;
  if (!text[0] || host->named) {
    std::string who = text[0] ? text : "Default";
    std::string kind = tls ? " secure host" : " host";
    // Port 65535 is never printed; the order identifies the host instead, as in "Default host
    // (#3)".
    label = host->port == 65535 ? who + kind + " (#" + std::to_string(order) + ")"
                                : who + kind + " on port " + std::to_string(host->port);
  } else {
    label = std::string(tls ? "https://" : "http://") + text + port_suffix(host->port, default_port);
  }
  if (!text[0] && host->port != 65535)
    local_url = " (Local URL " + std::string(tls ? "https" : "http") + "://127.0.0.1" +
                port_suffix(host->port, default_port) + ")";
  int n = snprintf(out, size, "-- %s %s%s", label.c_str(), host_state(host), local_url.c_str());
  // snprintf returns the untruncated length, so 300 characters in a 256-byte buffer give 255. The
  // size must be at least 1.
  return n < 0 ? 0 : std::min(size_t(n), size - 1);
}

size_t vorna_master_conf_error_text(const vorna_control_error_reply* r, char* out, size_t size) {
  std::string text = r->message ? r->message : "";
  std::string where;
  if (r->key) where = std::string("key: ") + r->key;
  if (r->key && r->file) where += " - ";
  // Line and column appear only along with a file.
  if (r->file)
    where += std::string("file: ") + r->file + " - line: " + std::to_string(r->line) +
             " - col: " + std::to_string(r->column);
  if (!where.empty()) text += " (" + where + ")";
  int n = snprintf(out, size, "%s", text.c_str());
  return n < 0 ? 0 : std::min(size_t(n), size - 1);
}

void vorna_master_print_conf_errors(FILE* stream) {
  vorna_conf_error record{};
  for (uint32_t index = 0; vorna_conferr_get(index, &record); ++index) {
    auto text_of = [](vorna_string* text) { return text ? vorna_string_text(text) : nullptr; };
    vorna_control_error_reply reply{int32_t(record.scope),    int32_t(record.subject), int32_t(record.severity),
                                    int32_t(record.line),     int32_t(record.column),  text_of(record.message),
                                    text_of(record.key),      text_of(record.file)};
    // The builder omits null texts but would print an empty one as a bare "key: ".
    if (reply.key && !*reply.key) reply.key = nullptr;
    if (reply.file && !*reply.file) reply.file = nullptr;
    char text[4 * VORNA_CONTROL_REPLY_SIZE];
    vorna_master_conf_error_text(&reply, text, sizeof text);
    std::fprintf(stream, "%s%s\n", prefix_of(record.severity).prefix, text);
    // The reply borrows the record's texts, so clearing waits until the line is written.
    vorna_conf_error_clear(&record);
  }
  std::fflush(stream);
}

size_t vorna_master_console_text(int32_t console_port, int32_t console_tls, char* out, size_t size) {
  int n = console_port == 0 ? snprintf(out, size, "The console is not running\n")
                            : snprintf(out, size, "Console local URL: http%s://127.0.0.1%s\n", console_tls ? "s" : "",
                                       port_suffix(console_port, 80).c_str());
  return n < 0 ? 0 : std::min(size_t(n), size - 1);
}


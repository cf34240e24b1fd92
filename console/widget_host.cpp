/*
 * Connects a widget placed under a host's configuration element to that host: its path, index,
 * running object, status and address. The host is found from the first "host@" component of the
 * widget's conf_path, and its index together with the secure flag gives the id used to look up the
 * running host. Status is read from the running server but the address from the console's copy of
 * the configuration, so the two can differ.
 */
#include "console/widget_host.h"

#include <cstdlib>
#include <vector>

#include "console/console.h"
#include "console/dico.h"
#include "console/widget.h"
#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

constexpr uint32_t http_port = 80;
constexpr uint32_t https_port = 443;

std::string conf_text(const std::string& path, bool* present = nullptr) {
  return vorna_widget_conf_text(path, present);
}

// Missing or non-numeric text gives 0, which the address code takes as no port.
uint32_t conf_number(const std::string& path) { return uint32_t(std::strtoul(conf_text(path).c_str(), nullptr, 10)); }

// Keeps empty parts: "a//b" gives three, and an empty path gives one empty part.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Position of the first "host@*" component; -1 when there is none.
int64_t host_component(const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i)
    if (vorna_wildcard_matches("host@*", parts[i].c_str(), 1)) return int64_t(i);
  return -1;
}

// Whether the host carries TLS: an ACME certificate, or a stored one named.
bool has_tls(const std::string& element) {
  bool typed = false;
  std::string type = conf_text(element + "/certificatetype", &typed);
  if (type == "acme") return true;
  // A missing type counts as "store", while a type that is present but empty gives no TLS; typed
  // tells them apart.
  return (!typed || type == "store") && !conf_text(element + "/certificate").empty();
}

}  // namespace

std::optional<std::string> vorna_widget_host_conf_path(const vorna_widget* widget) {
  std::vector<std::string> parts = components(widget->conf_path());
  int64_t at = host_component(parts);
  if (at < 0) return std::nullopt;
  std::string path;
  // Joins the parts up to and including the host, so "root/server/host@2/names" gives
  // "root/server/host@2".
  for (int64_t i = 0; i <= at; ++i) path += (i ? "/" : "") + parts[size_t(i)];
  return path;
}

bool vorna_widget_host_index(const vorna_widget* widget, uint32_t* index) {
  std::vector<std::string> parts = components(widget->conf_path());
  int64_t at = host_component(parts);
  if (at < 0) return false;
  vorna::ref<vorna_string> component = vorna::ref<vorna_string>::adopt(vorna_string_new(parts[size_t(at)].c_str()));
  int32_t number = component ? vorna_path_at_index(component.get()) : -1;
  // A string that could not be made and a component without a usable index both end here, leaving
  // *index untouched.
  if (number < 0) return false;
  *index = uint32_t(number);
  return true;
}

vorna_vhost* vorna_widget_host_by_index(vorna_server* server, uint32_t index, int secure) {
  uint32_t id = vorna_widget_host_id(index, secure);
  // An id of 0 means no host, so the server is not asked.
  if (!server || !id) return nullptr;
  return vorna_server_host_by_id(server, id);
}

void vorna_widget_host_objects(const vorna_widget* widget, vorna_server** server, vorna_vhost** plain) {
  *server = widget->request ? vorna_trans_server(widget->request) : nullptr;
  *plain = nullptr;
  uint32_t index = 0;
  // The plain host stays null when there is no request or server, or the widget is not under a
  // host.
  if (*server && vorna_widget_host_index(widget, &index)) *plain = vorna_widget_host_by_index(*server, index, 0);
}

uint32_t vorna_widget_host_status(vorna_server* server, uint32_t index, int secure, bool* changed) {
  *changed = false;
  uint32_t id = vorna_widget_host_id(index, secure);
  // A plain host without an id is reported as new, with *changed still false.
  if (!secure && !id) return VORNA_WIDGET_HOST_NEW;
  *changed = vorna_console_host_changed(id) != 0;
  vorna_vhost* host = server && id ? vorna_server_host_by_id(server, id) : nullptr;
  // A secure variant the console added since the start is new; one the
  // start could not build (its certificate is missing or unusable) failed.
  if (!host && secure && (!id || vorna_console_host_changed(id - 1))) return VORNA_WIDGET_HOST_NEW;
  if (!host) return VORNA_WIDGET_HOST_ERROR;
  uint32_t flags = vorna_vhost_flags(host);
  // A disabled host counts as stopped only if its worst recorded configuration problem is below
  // error severity.
  if (!(flags & VORNA_VHOST_ENABLED))
    return vorna_conferr_max_severity(0, VORNA_CONF_SUBJECT_HOST + id) < VORNA_CONF_SEVERITY_ERROR
               ? VORNA_WIDGET_HOST_STOPPED
               : VORNA_WIDGET_HOST_ERROR;
  // Listening is tested first, so a host that listens is running whatever the later flags say.
  if (flags & VORNA_VHOST_LISTENING) return VORNA_WIDGET_HOST_RUNNING;
  if (flags & VORNA_VHOST_CERT_CONFLICT) return VORNA_WIDGET_HOST_UNSHARED_TLS;
  if (flags & VORNA_VHOST_AWAITING_CERT) return VORNA_WIDGET_HOST_AWAITING_CERT;
  return VORNA_WIDGET_HOST_LISTENING_ERROR;
}

std::optional<std::string> vorna_widget_host_url(uint32_t index, int secure) {
  std::string element = "root/server/host@" + std::to_string(index);
  if (!vorna_conf_exists(&vorna_console_conf, element.c_str())) return std::nullopt;
  bool tls = has_tls(element);
  uint32_t port = conf_number(element + "/port");
  uint32_t secure_port = conf_number(element + "/secureport");
  // The plain variant prefers port, so 8080 gives http even on a host with TLS. With only
  // secureport 8443 and TLS, this variant itself becomes https on 8443.
  if (!secure) {
    if (port) {
      tls = false;
    } else if (!secure_port) {
      // Without either port the server serves the host in plain text on
      // its default port; the address shown says so too.
      tls = false;
      port = http_port;
    }
  } else if (!tls || !port || !secure_port) {
    // A separate secure address needs TLS and both ports; with secureport alone, the plain variant
    // already shows it.
    return std::nullopt;
  }
  if (tls) port = secure_port;
  // Reached with 0 when only secureport is set and the host has no TLS.
  if (!port) return std::nullopt;
  // Only the first name is used; without one, the result is a translated description with the
  // port, not a URL.
  std::string name = conf_text(element + "/names/name@0");
  if (name.empty())
    return vorna_dico_format(tls ? "@default_secure_host_on_port;" : "@default_host_on_port;", nullptr,
                             {std::to_string(port)});
  std::string url = std::string(tls ? "https://" : "http://") + name;
  // The port is left out only when it is the scheme's default: https on 443 omits it, https on 80
  // keeps ":80".
  if (port != (tls ? https_port : http_port)) url += ":" + std::to_string(port);
  return url;
}

// What the console's host-related widgets share: the configured host that
// holds a widget, the running virtual hosts of a configured host, their
// state as the host rows and error pages tell it, and the address under
// which a configured host answers.
//
// A configured host at index i (root/server/host@i) runs as two virtual
// hosts: the plain one with the id stored at host@i/id and the TLS one with
// that id plus 1 (vorna_widget_host_id, console/console.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct vorna_server;
struct vorna_vhost;
struct vorna_widget;

// States of one variant of a configured host.
enum : uint32_t {
  VORNA_WIDGET_HOST_ERROR = 0,
  VORNA_WIDGET_HOST_LISTENING_ERROR = 1,  // started, not listening
  VORNA_WIDGET_HOST_UNSHARED_TLS = 2,     // its TLS context cannot share the listener
  VORNA_WIDGET_HOST_STOPPED = 3,
  VORNA_WIDGET_HOST_RUNNING = 4,
  VORNA_WIDGET_HOST_AWAITING_CERT = 5,
  VORNA_WIDGET_HOST_NEW = 6,  // not built by this server process
};

// The widget's configuration path up to and including its first component
// matching "host@*" (any case); none outside a host.
std::optional<std::string> vorna_widget_host_conf_path(const vorna_widget* widget);
// The index of that component; false outside a host.
bool vorna_widget_host_index(const vorna_widget* widget, uint32_t* index);
// The running variant of the configured host at the index; null when none
// (lent: the server keeps its hosts for the life of the process).
vorna_vhost* vorna_widget_host_by_index(vorna_server* server, uint32_t index, int secure);
// The request's server and, inside a host, the running plain variant of
// that host (null otherwise).
void vorna_widget_host_objects(const vorna_widget* widget, vorna_server** server, vorna_vhost** plain);
// One of the VORNA_WIDGET_HOST_* states; *changed tells whether the console
// changed the host since the start.
uint32_t vorna_widget_host_status(vorna_server* server, uint32_t index, int secure, bool* changed);
// The address of the variant from the console's copy of the configuration:
// "http://name:port" style, or the translated "default host on port" text
// for a host without names; none when the variant has no address.
std::optional<std::string> vorna_widget_host_url(uint32_t index, int secure);

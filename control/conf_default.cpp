/*
 * Builds the built-in configuration for a cursor. The packed XML is parsed by a reader, its server
 * section is looked up and appended under root, and the copy's first host then gets a port chosen
 * by probing.
 */
#include "control/conf_default.h"

#include <cstdint>

#include "control/conf_cursor.h"
#include "control/conf_file.h"
#include "runtime/context.h"
#include "runtime/packed.h"
#include "runtime/xml.h"

// conf_default.xml, packed at build time.
extern const uint8_t vorna_conf_default_packed[];

namespace {

// Tried in this order; the zero ends the list and is not a port.
constexpr uint16_t host_ports[] = {80, 8000, 8080, 0};
constexpr uint16_t host_port_fallback = 8000;

}  // namespace

int vorna_conffile_create_default(vorna_conf_cursor* cursor) {
  auto reader = vorna::ref<vorna_xml_reader>::adopt(
      vorna_xml_reader_create(vorna_context_pool(VORNA_CONTEXT_SHARED), VORNA_OBJECT_LOCKED));
  if (!reader || !vorna_xml_parse_buffer(reader.get(), vorna_packed_stream(vorna_conf_default_packed),
                                         vorna_packed_length(vorna_conf_default_packed)))
    return 0;
  auto document = vorna::ref<vorna_xml_node>::adopt(vorna_xml_reader_document(reader.get()));
  auto server = vorna::ref<vorna_xml_node>::adopt(
      document ? vorna_xml_node_lookup(document.get(), "root/server", '/', nullptr, nullptr) : nullptr);
  if (!server || !vorna_conf_append_copy(cursor, "root", server.get(), 1)) return 0;
  // The port goes into the appended copy, so the append has to come first.
  uint16_t port = vorna_conffile_pick_free_port(host_ports, host_port_fallback);
  return vorna_conf_set_uint(cursor, "root/server/host@0/port", port, 0, 1);
}

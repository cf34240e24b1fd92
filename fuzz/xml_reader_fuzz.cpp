// Feeds arbitrary bytes to the XML reader in chunks and walks whatever it
// built. A document that loads must write out as text that loads again to
// the same normalised tree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace {

using node_ref = vorna::ref<vorna_xml_node>;
using reader_ref = vorna::ref<vorna_xml_reader>;
using string_ref = vorna::ref<vorna_string>;

vorna_xml_node* kid(vorna_xml_node* node, uint32_t index) {
  return static_cast<vorna_xml_node*>(vorna_array_get(node->children, index));
}

// Chunks of the given size, then the closing call; the reader's document.
node_ref load(std::string_view text, size_t chunk, bool& complete) {
  reader_ref reader = reader_ref::adopt(vorna_xml_reader_new());
  complete = true;
  for (size_t at = 0; at < text.size() && complete; at += chunk) {
    std::string_view piece = text.substr(at, chunk);
    complete = vorna_xml_reader_parse(reader.get(), piece.data(), piece.size()) == 1;
  }
  complete = complete && vorna_xml_reader_parse(reader.get(), nullptr, 0) == 1;
  if (!complete) {
    vorna_xml_reader_error_line(reader.get());
    vorna_xml_reader_error_message(reader.get());
  }
  return node_ref::adopt(vorna_xml_reader_document(reader.get()));
}

// The document's own nodes as text, without the declaration: its encoding
// no longer describes the UTF-8 the tree holds.
string_ref write(vorna_xml_node* document) {
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  for (uint32_t i = 0; i < uint32_t(vorna_xml_node_child_count(document)); ++i)
    if (kid(document, i)->type != VORNA_XML_DECL) vorna_xml_node_to_string(kid(document, i), text.get());
  return text;
}

// A CDATA section holding "]]>" is written as two sections around a text,
// which normalises differently; such trees only have to load again.
bool splits_cdata(vorna_xml_node* node) {
  if (node->type == VORNA_XML_CDATA && vorna_string_view(node->name).find("]]>") != std::string_view::npos)
    return true;
  for (uint32_t i = 0; i < uint32_t(vorna_xml_node_child_count(node)); ++i)
    if (splits_cdata(kid(node, i))) return true;
  return false;
}

// Paths and queries over whatever was read, finished or not.
void query(vorna_xml_node* document) {
  static const char* const paths[] = {"0/0", "0/text()", "0/@0", "0/0/@1", "0/0/0/text()", "0/1/2/@a", "x/y"};
  for (const char* path : paths) {
    vorna_object_release(vorna_xml_node_get(document, path, '/'));
    uint32_t value = 0;
    vorna_xml_node_get_uint(document, path, '/', &value, 1);
    vorna_xml_node_get_bool(document, path, '/', &value, 1);
  }
  node_ref deepest = node_ref::borrow(document);
  while (vorna_xml_node_child_count(deepest.get()) > 0)
    deepest = node_ref::adopt(vorna_xml_node_child_at(deepest.get(), uint32_t(vorna_xml_node_child_count(deepest.get()) - 1)));
  string_ref path = string_ref::adopt(vorna_string_new(nullptr));
  vorna_xml_node_path(deepest.get(), path.get());
  vorna_xml_node_dump(document, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna_context_attach();
  vorna_debuglog_set_sink([](const char*) {});
  return 0;
}

// The first byte chooses the chunk size, so that chunk boundaries fall
// everywhere.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t(data[0] % 64) + 1;
  if (data[0] >= 0x80) chunk = size;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool complete = false;
  node_ref document = load(text, chunk, complete);
  if (!document) return 0;
  query(document.get());
  if (!complete) return 0;

  node_ref copy = node_ref::adopt(vorna_xml_node_clone_new(document.get()));
  if (!copy) __builtin_trap();
  string_ref first = write(copy.get());
  bool again = false;
  node_ref reread = load(vorna_string_view(first.get()), 1024, again);
  if (!again) __builtin_trap();  // what the writer made does not load
  if (splits_cdata(document.get())) return 0;
  vorna_xml_node_normalize_space(copy.get(), 1);
  vorna_xml_node_normalize_space(reread.get(), 1);
  if (vorna_string_view(write(copy.get()).get()) != vorna_string_view(write(reread.get()).get()))
    __builtin_trap();  // the text written says something else
  return 0;
}

// XML documents as trees of node objects: built by program code or read by
// the expat-driven reader (always below a pseudo-element "ROOT" that the
// reader makes itself), searched by paths, normalised, and written back as
// indented text.
//
// Results: 1 or a pointer on success; 0 or null after the last error is set
// (EINVAL for a null argument, ENOENT for something absent, ERANGE for an
// index out of range). Getters that give objects hand out new references.
// Trees are not locked: one thread at a time, or under the owner's lock.
#pragma once

#include <cstdint>

#include "runtime/object.h"

struct vorna_array;
struct vorna_file;
struct vorna_mempool;
struct vorna_nvlist;
struct vorna_string;
struct XML_ParserStruct;

// Node types, one bit each so that searches take a mask.
enum : uint32_t {
  VORNA_XML_ELEMENT = 1,
  VORNA_XML_TEXT = 2,
  VORNA_XML_CDATA = 4,
  VORNA_XML_COMMENT = 8,
  VORNA_XML_PI = 16,
  VORNA_XML_DECL = 32,
};

// A declaration's standalone value, kept in its aux field.
enum : uint32_t {
  VORNA_XML_STANDALONE_ABSENT = 0,
  VORNA_XML_STANDALONE_NO = 1,
  VORNA_XML_STANDALONE_YES = 2,
};

// The name string holds an element's name, the content of text, CDATA and
// comment nodes, a processing instruction's target or a declaration's
// version; the value string a processing instruction's data or a
// declaration's encoding. Strings, attributes and the children array belong
// to the node, live in its pool and are never tracked.
struct vorna_xml_node : vorna_object {
  uint32_t type;
  uint32_t aux;
  uint32_t line;  // 0 for nodes made by program code
  uint32_t column;
  vorna_nvlist* attributes;  // elements only; made on the first attribute
  vorna_string* name;
  vorna_string* value;
  vorna_array* children;    // made on the first child; one reference per child
  vorna_xml_node* parent;   // not a counted reference
};

struct vorna_xml_writer;
// Takes one piece of serialized text; non-zero on success.
using vorna_xml_write_fn = int (*)(vorna_xml_node* node, uint32_t depth, vorna_xml_writer* writer, const char* bytes,
                                   uint32_t length);

struct vorna_xml_writer {
  vorna_xml_write_fn routine;
  void* context;
};

struct vorna_xml_reader : vorna_object {
  XML_ParserStruct* parser;
  vorna_mempool* pool;  // every node read is made here, untracked
  vorna_xml_node* document;  // "ROOT"; the reader holds one reference
  vorna_xml_node* current;   // element or CDATA node receiving content
  uint32_t error_line;
  uint32_t error_column;
  const char* error_message;  // null until a parse fails; static text
  uint32_t depth;             // elements open below "ROOT"
};

// ---- nodes ----

vorna_xml_node* vorna_xml_node_create(vorna_mempool* pool, uint32_t flags, const char* name, const char* value,
                                      uint32_t type, uint32_t aux, uint32_t line, uint32_t column);
vorna_xml_node* vorna_xml_node_new(const char* name, const char* value, uint32_t type, uint32_t aux, uint32_t line,
                                   uint32_t column);
// Deep copy; every copy has line and column 0.
vorna_xml_node* vorna_xml_node_clone(vorna_mempool* pool, uint32_t flags, vorna_xml_node* node);
vorna_xml_node* vorna_xml_node_clone_new(vorna_xml_node* node);

uint32_t vorna_xml_node_type(const vorna_xml_node* node);  // 0xFFFFFFFF for null
int64_t vorna_xml_node_standalone(const vorna_xml_node* node);
int64_t vorna_xml_node_line(const vorna_xml_node* node);
int64_t vorna_xml_node_column(const vorna_xml_node* node);
// Null with last error 0 at the top, or when the string is unset.
vorna_xml_node* vorna_xml_node_parent(vorna_xml_node* node);
vorna_string* vorna_xml_node_name(vorna_xml_node* node);
vorna_string* vorna_xml_node_value(vorna_xml_node* node);

int64_t vorna_xml_node_child_count(const vorna_xml_node* node);
vorna_xml_node* vorna_xml_node_child_at(vorna_xml_node* node, uint32_t index);
// Index of that very child; 0xFFFFFFFF when it is not one, 0xFFFFFFFE with
// EINVAL when the node has no children or an argument is null.
uint32_t vorna_xml_node_child_index(vorna_xml_node* node, vorna_xml_node* child);
int vorna_xml_node_swap_children(vorna_xml_node* node, uint32_t i, uint32_t j);
// The n-th (from 0) child whose type is in the mask and, when a name is
// given, whose name compares equal under the string flags.
vorna_xml_node* vorna_xml_node_find_child(vorna_xml_node* node, const char* name, uint32_t string_flags,
                                          uint32_t type_mask, uint32_t n);
// Moves the child from a former parent; a declaration goes first.
int vorna_xml_node_append_child(vorna_xml_node* node, vorna_xml_node* child);
int vorna_xml_node_remove_child(vorna_xml_node* node, vorna_xml_node* child);
int vorna_xml_node_append_text(vorna_xml_node* node, const void* bytes, uint64_t length);
// Appends the bytes to the last child when it is a text node (a CDATA node
// with the flag), else to a new one; gives that node.
vorna_xml_node* vorna_xml_node_add_chardata(vorna_xml_node* node, const void* bytes, uint64_t length, int cdata);

int vorna_xml_node_add_attribute(vorna_xml_node* node, const char* name, const char* value);
vorna_string* vorna_xml_node_attribute(vorna_xml_node* node, const char* name);
int64_t vorna_xml_node_attribute_count(const vorna_xml_node* node);
vorna_string* vorna_xml_node_attribute_name_at(vorna_xml_node* node, uint32_t index);
vorna_string* vorna_xml_node_attribute_value_at(vorna_xml_node* node, uint32_t index);

// Trims text nodes and reduces their inner runs of white space to one
// space, dropping those left empty (with the flag also attribute values and
// the declaration); CDATA, comments and processing instructions stay.
int vorna_xml_node_normalize_space(vorna_xml_node* node, int attributes);

// Paths: steps separated by the separator byte, each a child element name
// (exact) or a decimal child index; an empty step ends at the node reached.
// The out parameters tell, also after a failure, the rest of the path and
// the node of the last step tried.
vorna_xml_node* vorna_xml_node_lookup(vorna_xml_node* node, const char* path, char separator, const char** rest,
                                      vorna_xml_node** last);
// Text of the text or CDATA node at the path; a last step "@name" or "@N"
// reads an attribute, "text()" joins an element's text and CDATA children.
vorna_string* vorna_xml_node_get(vorna_xml_node* node, const char* path, char separator);
int vorna_xml_node_get_uint(vorna_xml_node* node, const char* path, char separator, uint32_t* value,
                            uint32_t fallback);
int vorna_xml_node_get_bool(vorna_xml_node* node, const char* path, char separator, uint32_t* value,
                            uint32_t fallback);
// Appends "/name" per level below the top, with "@N" where siblings share
// the name.
int vorna_xml_node_path(vorna_xml_node* node, vorna_string* destination);

// ---- writing ----

// Indented with tabs; 1 when this node's own pieces were written.
int vorna_xml_node_write(vorna_xml_node* node, uint32_t depth, vorna_file* file);
// The same pieces without indentation; stops at the first failed piece.
int vorna_xml_node_serialize(vorna_xml_node* node, uint32_t depth, vorna_xml_writer* writer);
int vorna_xml_node_to_string(vorna_xml_node* node, vorna_string* destination);
// Diagnostic listing through the debug log, values as they are.
void vorna_xml_node_dump(vorna_xml_node* node, uint32_t depth);

// ---- reading ----

vorna_xml_reader* vorna_xml_reader_create(vorna_mempool* pool, uint32_t flags);
vorna_xml_reader* vorna_xml_reader_new();
// Feeds one chunk; null bytes or length 0 end the document, which fails
// when the document is incomplete. VORNA_ERROR_PARSE after a parser error,
// and for every chunk after it.
int vorna_xml_reader_parse(vorna_xml_reader* reader, const void* bytes, uint64_t length);
int vorna_xml_reader_parse_file(vorna_xml_reader* reader, const char* path);
vorna_xml_node* vorna_xml_reader_document(vorna_xml_reader* reader);
// Where and why the first failed parse stopped: -1 (EINVAL) for null; 0 and
// an empty text before any failure.
int64_t vorna_xml_reader_error_line(const vorna_xml_reader* reader);
int64_t vorna_xml_reader_error_column(const vorna_xml_reader* reader);
const char* vorna_xml_reader_error_message(const vorna_xml_reader* reader);

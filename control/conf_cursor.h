// The configuration cursor: a position in an XML document bound to a file,
// through which every part of the server reads and writes its settings.
//
// Two ways to address values:
// - stepwise from the current node (enter, leave and the typed getters),
//   where entering a missing element opens a virtual level on which every
//   getter gives its default;
// - by path (exists, get, set, remove, count, copy, reorder): the path text
//   is appended to the current path, split at "/", empty components dropped and
//   ".." folded with the component before it, then followed from the document's
//   top. A component is a name, "name@N" (the N-th child of that name, from 0),
//   "name@-" (one that never exists, so setters append) or "*" (any name).
//   Setters ignore paths with a component beginning with "$".
//
// Getters record configuration errors (conf_error.h) with the severity the
// caller passes, the key, the file, the line and the column of the value;
// severity 0 fails without a record. The direction lets one routine both
// load (read) and store (write) values through the io accessors.
#pragma once

#include <cstdint>

#include "control/conf_error.h"
#include "runtime/object.h"

struct vorna_array;
struct vorna_datetime;
struct vorna_ipaddr;
struct vorna_mempool;
struct vorna_mutex;
struct vorna_string;
struct vorna_xml_node;
struct vorna_conf_cursor;

// Gets the path components (vorna_string elements) of a changed element;
// runs on the changing thread with the cursor's lock held.
using vorna_conf_change_fn = void (*)(vorna_conf_cursor* cursor, vorna_array* components);

enum : uint32_t { VORNA_CONF_READ = 0, VORNA_CONF_WRITE = 1 };

constexpr uint32_t VORNA_CONF_KEEP_OWNER = 0xFFFFFFFF;

// A plain record owned by whoever declares it: vorna_conf_open fills it,
// vorna_conf_close empties it.
struct vorna_conf_cursor {
  vorna_mempool* pool;         // every object the cursor makes; one reference held
  vorna_string* key_path;      // path of the last value read
  vorna_string* current_path;  // "root/server/host@1" style
  uint32_t column;             // of the last value read; 0 when absent
  uint32_t line;
  uint32_t subject;  // put into error records
  uint32_t scope;
  vorna_string* file_path;       // canonical; empty when no file is bound
  vorna_xml_node* current_node;  // the deepest existing level
  vorna_xml_node* root_node;     // the document's "ROOT"
  uint32_t virtual_depth;        // levels entered below current_node that do not exist
  vorna_mutex* lock;             // recursive
  uint32_t modified;             // set by changes; cleared by a load and a save
  uint32_t change_notified;      // set by a change reported to the callback; cleared by a load
  uint32_t direction;            // VORNA_CONF_READ or VORNA_CONF_WRITE
  uint32_t owner_uid;            // given to the saved file; VORNA_CONF_KEEP_OWNER keeps it
  uint32_t owner_gid;
  vorna_conf_change_fn change_callback;  // set by the owner directly
};

// ---- life cycle (1 success, 0 failure) ----

int vorna_conf_open(vorna_conf_cursor* cursor, vorna_mempool* pool);
void vorna_conf_close(vorna_conf_cursor* cursor);
// A copy without a document, kept to report errors later at the copied
// position (subject, scope, file, line, column, key).
int vorna_conf_copy(vorna_conf_cursor* destination, const vorna_conf_cursor* source);
uint32_t vorna_conf_visit(vorna_conf_cursor* cursor, vorna_visitor* visitor, void* argument);
int vorna_conf_lock(vorna_conf_cursor* cursor);
int vorna_conf_unlock(vorna_conf_cursor* cursor);
// With the relative flag the name is taken inside the configuration root.
int vorna_conf_set_file(vorna_conf_cursor* cursor, const char* name, int relative);
const char* vorna_conf_file_name(vorna_conf_cursor* cursor);
// An unopenable file loads as an empty "<root/>" document; a file that does
// not parse fails the load and leaves the document as it was.
int vorna_conf_load_file(vorna_conf_cursor* cursor);
// The same, recording a file that is not well-formed with the severity
// given (vorna_conf_load_file: a warning) and "Not well-formed XML: "
// before the parser's message.
int vorna_conf_load_file_reporting(vorna_conf_cursor* cursor, uint32_t severity);
// Writes a new file beside the bound one and renames it over, so a failed
// save never leaves a damaged configuration behind. Only when the folder
// refuses a new file (EACCES) is an existing file written over in place.
int vorna_conf_save_file(vorna_conf_cursor* cursor);
int vorna_conf_set_owner(vorna_conf_cursor* cursor, uint32_t uid, uint32_t gid);
int vorna_conf_chown_file(vorna_conf_cursor* cursor);
uint32_t vorna_conf_is_modified(const vorna_conf_cursor* cursor);
int vorna_conf_set_writing(vorna_conf_cursor* cursor, uint32_t direction);
uint32_t vorna_conf_is_writing(const vorna_conf_cursor* cursor);

// ---- error context ----

int vorna_conf_set_subject(vorna_conf_cursor* cursor, uint32_t scope, uint32_t subject);
int vorna_conf_report_error(vorna_conf_cursor* cursor, uint32_t severity, const char* message);
int vorna_conf_report_last_error(vorna_conf_cursor* cursor, uint32_t severity);

// ---- stepwise navigation and typed getters ----
// The getters leave their out parameter alone whenever they fail.

// 1 when the element exists; else a virtual level is entered and 0 given.
int vorna_conf_enter(vorna_conf_cursor* cursor, const char* name, uint32_t index);
// Enters only an existing element.
int vorna_conf_enter_existing(vorna_conf_cursor* cursor, const char* name, uint32_t index);
// Enters every component of the path from the top (after the current path with
// the relative flag), existing or not.
int vorna_conf_enter_path(vorna_conf_cursor* cursor, const char* path, int relative);
int vorna_conf_leave(vorna_conf_cursor* cursor);
// Borrowed; null on a virtual level.
vorna_xml_node* vorna_conf_node(vorna_conf_cursor* cursor);

// The text of the named child (the current element without a name) as a new
// string, else the default as a new string, else null. Always 1.
int vorna_conf_get_string(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback);
// The same without trailing "/" ("/" when nothing else is left).
int vorna_conf_get_vpath(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback);
int vorna_conf_get_header_name(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback,
                               uint32_t severity);
int vorna_conf_get_header_value(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback,
                                uint32_t severity);
int vorna_conf_get_uint(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity);
int vorna_conf_get_port(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity);
// The word for 1 or for 0 (any case); anything else records the message.
int vorna_conf_get_choice(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                          uint32_t severity, const char* word_for_1, const char* word_for_0, const char* message);
int vorna_conf_get_bool(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity);
// "ad" (allow before deny) gives 1, "da" 0.
int vorna_conf_get_order(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                         uint32_t severity);
int vorna_conf_get_double(vorna_conf_cursor* cursor, const char* name, float* out, float fallback, uint32_t severity);

// ---- path-based operations (under the lock) ----

int vorna_conf_exists(vorna_conf_cursor* cursor, const char* path);
// Elements name@0, name@1, ... that exist one after the other.
uint32_t vorna_conf_count(vorna_conf_cursor* cursor, const char* name);
// New reference to the text at the path, else the default retained (or null).
vorna_string* vorna_conf_get(vorna_conf_cursor* cursor, const char* path, vorna_string* fallback);
// Stores the text (as a CDATA section with the flag), making missing
// elements; a null or empty text never makes an element. With notify the
// change callback runs while the cursor is modified.
int vorna_conf_set(vorna_conf_cursor* cursor, const char* path, const char* text, int cdata, int notify);
int vorna_conf_set_uint(vorna_conf_cursor* cursor, const char* path, uint32_t value, int cdata, int notify);
int vorna_conf_remove(vorna_conf_cursor* cursor, const char* path, int notify);
// Exchanges two siblings; 1 when they were exchanged.
int vorna_conf_reorder(vorna_conf_cursor* cursor, const char* path_a, const char* path_b, int notify);
int vorna_conf_append_copy(vorna_conf_cursor* cursor, const char* path, vorna_xml_node* node, int notify);
int vorna_conf_copy_node(vorna_conf_cursor* cursor, const char* destination, const char* source, int notify);
int vorna_conf_copy_children(vorna_conf_cursor* cursor, const char* destination, const char* source, int notify);

// ---- direction-dependent accessors ----
// Reading takes the name from the current node; writing stores the value at
// the path with vorna_conf_set.

int vorna_conf_io_u64(vorna_conf_cursor* cursor, const char* name, uint64_t* value, uint64_t fallback,
                      uint32_t severity, int notify);
int vorna_conf_io_uint(vorna_conf_cursor* cursor, const char* name, uint32_t* value, uint32_t fallback,
                       uint32_t severity, int notify);
// Reading an absent value gives 0 and leaves the object alone.
int vorna_conf_io_date(vorna_conf_cursor* cursor, const char* name, vorna_datetime* value, vorna_datetime* fallback,
                       uint32_t severity, int notify);
int vorna_conf_io_ipaddr(vorna_conf_cursor* cursor, const char* name, vorna_ipaddr* value, vorna_ipaddr* fallback,
                         uint32_t severity, int notify);

// ---- texts ----

// Every CR LF and then every lone CR as LF; a new string, null on failure.
vorna_string* vorna_conf_normalize_newlines(const vorna_string* text);
// Decimal digits after white space and signs; a minus gives 0 with *end after
// the signs, an overflow all ones with *end at the text's start.
uint64_t vorna_conf_parse_u64(const char* text, const char** end);

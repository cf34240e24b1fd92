/*
 * Holds an XML configuration document with a current position, and reads, changes and saves its
 * values. The position is current_node plus virtual_depth, the number of entered levels below it
 * that do not exist; current_path spells out both. Typed getters go through read_value, which
 * leaves line, column and key_path behind for vorna_conf_report_error. Changes set modified, which
 * a load or a successful save clears. Functions call each other while holding the cursor's guard,
 * so the lock has to let its own thread in again. A cursor made by vorna_conf_copy has no document
 * until a file is loaded.
 */
#include "control/conf_cursor.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "control/conf_path.h"
#include "control/install.h"
#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/ipaddr.h"
#include "runtime/mempool.h"
#include "runtime/mutex.h"
#include "runtime/nvlist.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/token.h"
#include "runtime/xml.h"

using namespace vorna::conf;

namespace {

void drop(vorna_object* object) {
  if (object) vorna_object_release(object);
}


// The current path with "/" and the component appended ("/" left out while the
// path is empty).
bool append_component(vorna_string* path, std::string_view component) {
  if (vorna_string_length(path) && !vorna_string_append_text(path, "/")) return false;
  return vorna_string_append_bytes(path, component.data(), component.size());
}

// Index 0 is left out of the text: "host" with 0 is appended as "host", with 2 as "host@2".
bool append_level(vorna_string* path, const char* name, uint32_t index) {
  if (!append_component(path, name ? name : "")) return false;
  if (index == 0) return true;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "@%u", index);
  return vorna_string_append_text(path, suffix);
}

// "root/server/host@2" becomes "root/server", and a path without a slash becomes empty.
void cut_last_level(vorna_string* path) {
  uint64_t slash = vorna_string_find_char(path, vorna_string_length(path), '/', VORNA_STRING_REVERSE);
  vorna_string_set_length(path, slash == VORNA_STRING_NPOS ? 0 : slash);
}

// The new node is retained before the old one is released. That order matters when both are the
// same node, or when the old one holds the last reference that keeps the new one alive.
void replace_node(vorna_xml_node*& field, vorna_xml_node* node) {
  if (node) vorna_object_retain(node);
  drop(std::exchange(field, node));
}

// The empty document every cursor starts from.
node_ref empty_document(vorna_mempool* pool) {
  // Parsed from text so that it has the shape of a loaded file, a document with a "root" element
  // inside, and the same paths work on both.
  static constexpr std::string_view text = "<root/>";
  auto reader = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_create(pool, 0));
  if (!reader || !vorna_xml_reader_parse(reader.get(), text.data(), text.size())) return {};
  node_ref document = node_ref::adopt(vorna_xml_reader_document(reader.get()));
  if (document && !vorna_xml_node_normalize_space(document.get(), 1)) return {};
  return document;
}

// ---- reading values ----

// What a getter found: the text (null when absent) of the element it names.
// Line and column come from the element whose text was read, so that a
// record points at the value that is wrong even among repeated elements.
string_ref read_value(vorna_conf_cursor* cursor, const char* name) {
  // Cleared first, so that an absent value does not leave the position of an earlier read behind.
  cursor->line = 0;
  cursor->column = 0;
  vorna_string_assign(cursor->key_path, cursor->current_path);
  if (name) append_component(cursor->key_path, name);
  // On a level that does not exist there is nothing to look up. key_path is already set by now, so
  // a report can still name the key that was asked for.
  if (cursor->virtual_depth || !cursor->current_node) return {};
  std::string path = name ? std::string(name) + "/text()" : "text()";
  const char* rest = nullptr;
  vorna_xml_node* last = nullptr;
  node_ref found = node_ref::adopt(vorna_xml_node_lookup(cursor->current_node, path.c_str(), '/', &rest, &last));
  // The element exists when the lookup stopped with just "text()" left over. For the name
  // "log/file" without a file element more than that remains, and the value counts as absent.
  if (found || !last || !rest || std::string_view(rest) != "text()") return {};
  string_ref text = string_ref::adopt(vorna_xml_node_get(last, "text()", '/'));
  // An element without text also counts as absent, so the getters use their default for it.
  if (!text) return {};
  cursor->line = last->line;
  cursor->column = last->column;
  // The getters hand out their own strings, never the tree's.
  return string_ref::adopt(vorna_string_create(cursor->pool, 0, vorna_string_text(text.get())));
}

// The common exit for a value that is present but wrong. It has to run under the same guard as the
// read, as the record uses the position that read_value left in the cursor.
int bad_value(vorna_conf_cursor* cursor, uint32_t severity, const char* message) {
  vorna_conf_report_error(cursor, severity, message);
  return vorna_fail(EINVAL);
}

// The whole text as an unsigned number up to `max`. A minus sign or a value
// beyond the type never wraps into a number.
bool read_unsigned(const char* text, uint64_t max, uint64_t* value) {
  // Needed besides the parser's own sign handling, which lets an even number of minus signs cancel
  // out: it would read "--5" as 5.
  if (std::strchr(text, '-')) return false;
  const char* end = nullptr;
  uint64_t number = vorna_conf_parse_u64(text, &end);
  // The whole text must be used up, so "80x" fails. On overflow the parser puts end back to the
  // start of the text, which makes *end non-zero and fails here as well.
  if (*end || number > max) return false;
  *value = number;
  return true;
}

// strtod takes the decimal point from the current locale. The value is read as a double and then
// narrowed to float.
bool read_float(const char* text, float* value) {
  char* end = nullptr;
  double number = std::strtod(text, &end);
  if (*end) return false;
  *value = float(number);
  return true;
}

// Ignores case. A null word matches nothing, so a caller can leave one of the two choices out.
bool same_word(const vorna_string* text, const char* word) {
  return word && vorna_string_compare_text(text, word, VORNA_STRING_NOCASE) == 0;
}

// The common shape of the typed getters: an absent value gives the
// default, a present one must parse, else the message is recorded and the
// out parameter stays as it was.
template <class T, class Parse>
int get_parsed(vorna_conf_cursor* cursor, const char* name, T* out, T fallback, uint32_t severity, const char* message,
               Parse parse) {
  if (!cursor || !out) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  string_ref value = read_value(cursor, name);
  // Parsing works on a local copy that starts with the default; *out is written only after
  // success.
  T result = fallback;
  if (value && !parse(value.get(), &result)) return bad_value(cursor, severity, message);
  *out = result;
  return 1;
}

// A text getter whose value must pass a check (an absent one included).
int get_checked(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback,
                uint32_t severity, bool (*check)(const vorna_string* value), const char* message) {
  if (!cursor || !out) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  vorna_string* made = nullptr;
  // This lookup also sets key_path, line and column, which the report below needs when the check
  // fails.
  vorna_conf_get_string(cursor, name, &made, fallback);
  string_ref value = string_ref::adopt(made);
  // The check sees the default too, so an unsuitable fallback fails like a bad value from the
  // file. *out is not touched then.
  if (!check(value.get())) return bad_value(cursor, severity, message);
  *out = value.release();
  return 1;
}

// An absent name is put to the check as an empty text.
bool is_header_name(const vorna_string* value) {
  return vorna_httptoken_is_valid_name(value ? vorna_string_text(value) : "");
}

// Unlike a header name, a header value may be missing; null passes without a check.
bool is_header_value_or_absent(const vorna_string* value) {
  return !value || vorna_httptoken_is_valid_value(vorna_string_text(value));
}

// The limit has to fit T, since the number is narrowed by a cast after the check. The getters pair
// uint32_t with UINT32_MAX and uint64_t with UINT64_MAX.
template <class T>
auto unsigned_parser(uint64_t max) {
  return [max](const vorna_string* text, T* value) {
    uint64_t number = 0;
    if (!read_unsigned(vorna_string_text(text), max, &number)) return false;
    *value = T(number);
    return true;
  };
}

// A path's components and the node they lead to (null when none).
struct located {
  array_ref components;
  node_ref node;
};

// The path counts from the current position. The components are kept beside the node because
// notify_change passes them to the callback; when the path cannot be split, both are null.
located locate(vorna_conf_cursor* cursor, const char* path) {
  located place{split_path(cursor, path, 1), {}};
  if (place.components) place.node = resolve(cursor, place.components.get());
  return place;
}

// ---- writing values ----

bool is_text_kind(const vorna_xml_node* node) { return node->type == VORNA_XML_TEXT || node->type == VORNA_XML_CDATA; }

string_ref text_of(vorna_xml_node* element) { return string_ref::adopt(vorna_xml_node_get(element, "text()", '/')); }

// Tells vorna_conf_set whether a store would change anything, so that storing an equal value does
// not mark the document as modified.
bool same_text(vorna_xml_node* element, const char* text, int cdata) {
  string_ref old_text = text_of(element);
  if (!cdata) return vorna_string_view(old_text.get()) == std::string_view(text ? text : "");
  // CDATA is compared with its line ends made equal: a stored "a\nb" and a new "a\r\nb" count as
  // the same text. If a string cannot be made the texts count as different and the new one is
  // written.
  if (!old_text) old_text = string_ref::adopt(vorna_string_new(nullptr));
  string_ref new_text = string_ref::adopt(vorna_string_new(text));
  if (!old_text || !new_text) return false;
  string_ref a = string_ref::adopt(vorna_conf_normalize_newlines(old_text.get()));
  string_ref b = string_ref::adopt(vorna_conf_normalize_newlines(new_text.get()));
  return a && b && vorna_string_view(a.get()) == vorna_string_view(b.get());
}

bool replace_text(vorna_xml_node* element, const char* text, int cdata) {
  // Backwards, because removing a child moves the ones after it down by one. Child elements stay;
  // only text and CDATA are removed.
  for (int64_t i = vorna_xml_node_child_count(element); i-- > 0;) {
    node_ref child = node_ref::adopt(vorna_xml_node_child_at(element, uint32_t(i)));
    if (child && is_text_kind(child.get()) && !vorna_xml_node_remove_child(element, child.get())) return false;
  }
  // Null or empty text ends here, leaving the element without any text node.
  if (!text || !*text) return true;
  return node_ref::adopt(vorna_xml_node_add_chardata(element, text, std::strlen(text), cdata)).get() != nullptr;
}

void notify_change(vorna_conf_cursor* cursor, vorna_array* components, int notify) {
  // The flag covers the whole document and not this one change: while an earlier change is
  // unsaved, storing an equal value with notify set also calls back.
  if (!notify || !cursor->modified) return;
  // Set even when no callback is installed. The callback itself runs while the calling function
  // still holds the guard.
  cursor->change_notified = 1;
  if (cursor->change_callback) cursor->change_callback(cursor, components);
}

// The format has to take an unsigned long long. The largest value has 20 digits, so 32 bytes are
// enough.
int store_formatted(vorna_conf_cursor* cursor, const char* name, const char* format, uint64_t value, int notify) {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
  return vorna_conf_set(cursor, name, text, 0, notify);
}

// Stores the text that `append` writes for a value.
template <class Append>
int store_appended(vorna_conf_cursor* cursor, const char* name, int notify, Append append) {
  // The value is written into a string of its own first; if append fails, the document is not
  // touched.
  string_ref text = make_text(cursor, "");
  if (!text || !append(text.get())) return 0;
  return vorna_conf_set(cursor, name, vorna_string_text(text.get()), 0, notify);
}

// ---- the file ----

// The bound file's document. Null with ENOENT only when the file cannot be
// opened at all; a file that opens but does not parse is a configuration
// error at the place the parser stopped.
node_ref read_document(vorna_conf_cursor* cursor, vorna_xml_reader* reader, uint32_t severity) {
  const char* path = vorna_string_text(cursor->file_path);
  if (vorna_xml_reader_parse_file(reader, path)) {
    node_ref document = node_ref::adopt(vorna_xml_reader_document(reader));
    if (document) return document;
  }
  // A failed parse does not tell a missing file from a malformed one, so the file is opened once
  // more just to find out.
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, path, VORNA_FILE_READ_ONLY, VORNA_OBJECT_UNTRACKED));
  if (!file) return vorna_error_set(ENOENT), node_ref();
  const char* message = vorna_xml_reader_error_message(reader);
  if (message && *message) {
    std::string text = std::string("Not well-formed XML: ") + message;
    vorna_conferr_add(cursor->scope, cursor->subject, severity, text.c_str(), path,
                      uint32_t(vorna_xml_reader_error_line(reader)), uint32_t(vorna_xml_reader_error_column(reader)),
                      nullptr);
  }
  // Any code but ENOENT makes the loader give up; with ENOENT it would go on with an empty
  // document and hide the broken file.
  vorna_error_set(VORNA_ERROR_PARSE);
  return {};
}

// Each save gets a fresh name, so two savers never write into one file.
std::string temporary_name(const std::string& target) {
  // The process id separates processes and the counter separates saves within one: "conf.xml" in
  // process 120 gives "conf.xml.120.0.tmp", then "conf.xml.120.1.tmp".
  static std::atomic<uint32_t> serial{0};
  return target + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
}

// Where the bytes go: through a symbolic link to the file it names.
std::string save_target(const char* path) {
  // A rename onto a symbolic link would replace the link and leave the file behind it unchanged.
  // When the path cannot be resolved, as for a file that does not exist yet, the given path is
  // used.
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

bool write_nodes(vorna_conf_cursor* cursor, vorna_file* file) {
  vorna_xml_node* root = cursor->root_node;
  // Declarations that came with a loaded file are taken out of the tree, since a new one is
  // written below and XML allows only one. Backwards, because each removal shifts the later
  // children.
  for (int64_t i = vorna_xml_node_child_count(root); i-- > 0;) {
    node_ref child = node_ref::adopt(vorna_xml_node_child_at(root, uint32_t(i)));
    if (child && child->type == VORNA_XML_DECL) vorna_xml_node_remove_child(root, child.get());
  }
  // Written straight to the file without being added to the tree, so saving again does not pile up
  // declarations.
  node_ref declaration = node_ref::adopt(
      vorna_xml_node_create(cursor->pool, VORNA_OBJECT_UNTRACKED, "1.0", "UTF-8", VORNA_XML_DECL, 0, 0, 0));
  if (!declaration || !vorna_xml_node_write(declaration.get(), 0, file)) return false;
  int64_t count = vorna_xml_node_child_count(root);
  for (int64_t i = 0; i < count; ++i) {
    node_ref child = node_ref::adopt(vorna_xml_node_child_at(root, uint32_t(i)));
    if (!child || !vorna_xml_node_write(child.get(), 0, file)) return false;
  }
  // Forces the data to disk before the caller renames the file; otherwise a crash could leave the
  // new name on a file with missing content.
  return ::fsync(file->record.fd) == 0 || (vorna_error_set(errno), false);
}

// The server saves its files after the switch to the configured account,
// which may write them but not the root-owned folder that holds them. Then
// there can be no new file beside the target, and the document is written
// over the target itself. Only then: a write cut short here damages it.
bool write_in_place(vorna_conf_cursor* cursor, const std::string& target) {
  // The reason why no new file could be created. It is put back if the target cannot be opened
  // either, so the caller sees the first failure and not the second.
  uint32_t refused = vorna_error_get();
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, target.c_str(), VORNA_FILE_TRUNCATE, VORNA_OBJECT_UNTRACKED));
  if (!file) return vorna_error_set(refused), false;
  return write_nodes(cursor, file.get());
}

// The document goes into a new file beside the target, which then replaces
// the target in one rename: whatever fails on the way, the old file stays
// whole. The new file keeps the old one's owner where the process may.
bool write_document(vorna_conf_cursor* cursor, const char* path) {
  std::string target = save_target(path);
  std::string temporary = temporary_name(target);
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, temporary.c_str(), VORNA_FILE_CREATE_NEW, VORNA_OBJECT_UNTRACKED));
  // Only a refused permission leads to writing in place. Other failures, such as a full disk, end
  // the save with the old file untouched.
  if (!file) return vorna_error_get() == EACCES && write_in_place(cursor, target);
  take_owner_of(target.c_str(), file->record.fd);
  bool written = write_nodes(cursor, file.get());
  // The handle is given up before the rename, and before the unlink on the failure path.
  file.reset();
  if (written && vorna_file_rename(temporary.c_str(), target.c_str())) return true;
  // A failed rename leaves its reason in errno, while a failed write has already set the library's
  // error.
  if (written) vorna_error_set(errno);
  // Kept across the unlink, which may set an error of its own and hide why the save failed.
  int saved = vorna_error_get();
  vorna_file_unlink(temporary.c_str());
  vorna_error_set(saved);
  return false;
}

}  // namespace

// ---- life cycle ----

int vorna_conf_open(vorna_conf_cursor* cursor, vorna_mempool* pool) {
  // The structure is overwritten without releasing anything, so a cursor that is already open has
  // to be closed before it is opened again.
  if (!cursor) return vorna_fail(EINVAL);
  *cursor = vorna_conf_cursor{};
  // The zeroed fields would otherwise name user and group 0, which is root, as the owner to set.
  cursor->owner_uid = VORNA_CONF_KEEP_OWNER;
  cursor->owner_gid = VORNA_CONF_KEEP_OWNER;
  if (pool) vorna_object_retain(pool);
  cursor->pool = pool;
  cursor->lock = vorna_mutex_create(pool);
  if (cursor->lock) vorna_object_set_untracked(cursor->lock, 1);
  cursor->key_path = make_text(cursor, "").release();
  cursor->current_path = make_text(cursor, "").release();
  cursor->file_path = make_text(cursor, "").release();
  node_ref document = empty_document(pool);
  // All parts are checked together at the end: close releases those that were made and leaves the
  // structure without references.
  if (!cursor->lock || !cursor->key_path || !cursor->current_path || !cursor->file_path || !document) {
    vorna_conf_close(cursor);
    return 0;
  }
  // Root and position each hold a reference of their own, so moving the position never frees the
  // tree.
  replace_node(cursor->root_node, document.get());
  replace_node(cursor->current_node, document.get());
  return 1;
}

// Does not take the lock, because it releases it; no other thread may still be using the cursor.
void vorna_conf_close(vorna_conf_cursor* cursor) {
  if (!cursor) return;
  vorna_drop(cursor->file_path);
  vorna_drop(cursor->current_path);
  vorna_drop(cursor->key_path);
  vorna_drop(cursor->current_node);
  vorna_drop(cursor->root_node);
  vorna_drop(cursor->lock);
  // After the objects that were created from it.
  vorna_drop(cursor->pool);
  cursor->virtual_depth = 0;
}

// Copies the settings, the paths and the callback but not the document: both nodes stay null, so
// getters find nothing until a file is loaded. The copy gets its own lock. What the destination
// held before is overwritten, not released.
int vorna_conf_copy(vorna_conf_cursor* destination, const vorna_conf_cursor* source) {
  if (!destination || !source) return vorna_fail(EINVAL);
  *destination = *source;
  destination->current_node = nullptr;
  destination->root_node = nullptr;
  destination->virtual_depth = 0;
  // The structure copy brought the pool pointer over without a reference. The lock and the three
  // texts are replaced below, so closing the copy does not release what the source holds.
  if (destination->pool) vorna_object_retain(destination->pool);
  destination->lock = vorna_mutex_create(destination->pool);
  if (destination->lock) vorna_object_set_untracked(destination->lock, 1);
  destination->key_path = copy_text(destination, source->key_path).release();
  destination->current_path = copy_text(destination, source->current_path).release();
  destination->file_path = copy_text(destination, source->file_path).release();
  if (destination->lock && destination->key_path && destination->current_path && destination->file_path) return 1;
  vorna_conf_close(destination);
  return 0;
}

uint32_t vorna_conf_visit(vorna_conf_cursor* cursor, vorna_visitor* visitor, void* argument) {
  if (!cursor) return 1;
  // These are the fields that close releases. A new field that owns an object belongs here, in
  // close and in copy. The walk stops with 0 at the first visit that returns 0.
  vorna_object* fields[] = {cursor->pool,         cursor->key_path,  cursor->current_path, cursor->file_path,
                            cursor->current_node, cursor->root_node, cursor->lock};
  for (vorna_object* field : fields)
    if (field && !vorna_object_visit(field, visitor, argument)) return 0;
  return 1;
}

// For callers that need several calls to act as one, such as entering a level, reading from it and
// leaving it: the position is shared by everyone who uses the cursor.
int vorna_conf_lock(vorna_conf_cursor* cursor) {
  if (!cursor || !cursor->lock) return vorna_fail(EINVAL);
  return vorna_mutex_lock(cursor->lock);
}

int vorna_conf_unlock(vorna_conf_cursor* cursor) {
  if (!cursor || !cursor->lock) return vorna_fail(EINVAL);
  return vorna_mutex_unlock(cursor->lock);
}

// The text belongs to the cursor and follows later calls of vorna_conf_set_file.
const char* vorna_conf_file_name(vorna_conf_cursor* cursor) {
  return cursor ? vorna_string_text(cursor->file_path) : nullptr;
}

// Only notes the ids; vorna_conf_chown_file applies them to the file.
int vorna_conf_set_owner(vorna_conf_cursor* cursor, uint32_t uid, uint32_t gid) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor->owner_uid = uid;
  cursor->owner_gid = gid;
  return 1;
}

uint32_t vorna_conf_is_modified(const vorna_conf_cursor* cursor) { return cursor ? cursor->modified : 0; }

// Selects what the vorna_conf_io_* functions do: with VORNA_CONF_WRITE they store the caller's
// value, otherwise they read into it. One routine can thus serve for loading and saving.
int vorna_conf_set_writing(vorna_conf_cursor* cursor, uint32_t direction) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor->direction = direction;
  return 1;
}

uint32_t vorna_conf_is_writing(const vorna_conf_cursor* cursor) { return cursor ? cursor->direction : 0; }

// ---- the bound file ----

int vorna_conf_set_file(vorna_conf_cursor* cursor, const char* name, int relative) {
  if (!cursor || !name) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  // An absolute name stays where it points, configuration root or not.
  std::string joined = relative && name[0] != '/' ? std::string(vorna_install_configuration_root()) + name : name;
  // A relative name is joined directly to the configuration root, so the root has to bring its own
  // closing slash. The cursor's path is assigned last, and a failure before that keeps the old
  // binding.
  string_ref path = make_text(cursor, joined);
  string_ref canonical = make_text(cursor, "");
  if (!path || !canonical || !vorna_path_canonical(canonical.get(), path.get())) return 0;
  return vorna_string_assign(cursor->file_path, canonical.get());
}

int vorna_conf_load_file(vorna_conf_cursor* cursor) {
  return vorna_conf_load_file_reporting(cursor, VORNA_CONF_SEVERITY_WARNING);
}

int vorna_conf_load_file_reporting(vorna_conf_cursor* cursor, uint32_t severity) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  auto reader = vorna::ref<vorna_xml_reader>::adopt(vorna_xml_reader_create(cursor->pool, 0));
  if (!reader) return 0;
  node_ref document;
  if (vorna_string_length(cursor->file_path)) document = read_document(cursor, reader.get(), severity);
  // A file that cannot be opened is no failure: the cursor then starts from an empty document. One
  // that opens but does not parse ends the load here, with the old tree and position still in
  // place.
  if (!document && vorna_error_get() != ENOENT) return 0;
  if (!document) document = empty_document(cursor->pool);
  if (!document || !vorna_xml_node_normalize_space(document.get(), 1)) return 0;
  // Reached only with a complete new document. The position goes back to the top with it, because
  // the old node belongs to the tree that is being replaced.
  replace_node(cursor->root_node, document.get());
  replace_node(cursor->current_node, document.get());
  cursor->virtual_depth = 0;
  vorna_string_clear(cursor->current_path);
  cursor->modified = 0;
  cursor->change_notified = 0;
  return 1;
}

int vorna_conf_save_file(vorna_conf_cursor* cursor) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  if (!vorna_string_length(cursor->file_path) || !cursor->root_node) return vorna_fail(EINVAL);
  if (!write_document(cursor, vorna_string_text(cursor->file_path))) return 0;
  // Cleared only after the file is written, so a failed save can be tried again. change_notified
  // is left as it is.
  cursor->modified = 0;
  return 1;
}

int vorna_conf_chown_file(vorna_conf_cursor* cursor) {
  if (!cursor) return vorna_fail(EINVAL);
  // With nothing to change the call succeeds without touching the file, which then need not exist.
  if (cursor->owner_uid == VORNA_CONF_KEEP_OWNER && cursor->owner_gid == VORNA_CONF_KEEP_OWNER) return 1;
  if (::chown(vorna_string_text(cursor->file_path), cursor->owner_uid, cursor->owner_gid) != 0) return vorna_fail(errno);
  return 1;
}

// ---- error context ----

int vorna_conf_set_subject(vorna_conf_cursor* cursor, uint32_t scope, uint32_t subject) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  cursor->scope = scope;
  cursor->subject = subject;
  return 1;
}

int vorna_conf_report_error(vorna_conf_cursor* cursor, uint32_t severity, const char* message) {
  if (!cursor) return vorna_fail(EINVAL);
  // Severity 0 means the caller wants no record; that counts as success.
  if (severity == 0) return 1;
  cursor_guard guard(cursor);
  return vorna_conferr_add(cursor->scope, cursor->subject, severity, message, vorna_string_text(cursor->file_path),
                           cursor->line, cursor->column, vorna_string_text(cursor->key_path));
}

// Must be called before anything else can set an error, as the text is taken from the last one.
int vorna_conf_report_last_error(vorna_conf_cursor* cursor, uint32_t severity) {
  char text[1024];
  vorna_error_last_text(text, sizeof text);
  return vorna_conf_report_error(cursor, severity, text);
}

// ---- stepwise navigation ----

int vorna_conf_enter(vorna_conf_cursor* cursor, const char* name, uint32_t index) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  node_ref child;
  // Once the position is below a missing level, no child is searched for: current_node is then an
  // ancestor and could match a wrong element.
  if (!cursor->virtual_depth && cursor->current_node)
    child = node_ref::adopt(vorna_xml_node_find_child(cursor->current_node, name ? name : "", 0, any_node, index));
  if (child)
    replace_node(cursor->current_node, child.get());
  else
    ++cursor->virtual_depth;
  append_level(cursor->current_path, name, index);
  return child ? 1 : 0;
}

int vorna_conf_enter_existing(vorna_conf_cursor* cursor, const char* name, uint32_t index) {
  if (vorna_conf_enter(cursor, name, index)) return 1;
  // Takes back the level that vorna_conf_enter adds even for a missing element, so after a 0 the
  // caller must not leave.
  vorna_conf_leave(cursor);
  return 0;
}

int vorna_conf_enter_path(vorna_conf_cursor* cursor, const char* path, int relative) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  // Split before the position is reset, so a path that cannot be split leaves the cursor where it
  // was.
  array_ref components = split_path(cursor, path, relative);
  if (!components) return 0;
  replace_node(cursor->current_node, cursor->root_node);
  cursor->virtual_depth = 0;
  vorna_string_clear(cursor->current_path);
  // Components that do not exist are entered as missing levels, and the call still returns 1;
  // vorna_conf_node tells whether the place exists.
  for (uint32_t i = 0; i < vorna_array_count(components.get()); ++i) {
    path_step step = step_of(component_at(components.get(), i));
    vorna_conf_enter(cursor, vorna_string_text(step.name.get()), uint32_t(step.index));
  }
  return 1;
}

int vorna_conf_leave(vorna_conf_cursor* cursor) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  // Missing levels are left first; current_node did not move when they were entered and so stays.
  if (cursor->virtual_depth) {
    --cursor->virtual_depth;
  } else {
    // At the top there is no parent: the call fails, and node and path stay unchanged.
    if (!cursor->current_node || !cursor->current_node->parent) return 0;
    replace_node(cursor->current_node, cursor->current_node->parent);
  }
  cut_last_level(cursor->current_path);
  return 1;
}

vorna_xml_node* vorna_conf_node(vorna_conf_cursor* cursor) {
  if (!cursor) return vorna_fail(EINVAL), nullptr;
  cursor_guard guard(cursor);
  // Lent without a new reference, so it may be used only as long as the tree keeps the node. Null
  // on a level that does not exist.
  return cursor->virtual_depth ? nullptr : cursor->current_node;
}

// ---- typed getters ----

int vorna_conf_get_string(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback) {
  if (!cursor || !out) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  string_ref value = read_value(cursor, name);
  if (!value && fallback) value = string_ref::adopt(vorna_string_create(cursor->pool, 0, fallback));
  *out = value.release();
  return 1;
}

int vorna_conf_get_vpath(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback) {
  vorna_string* value = nullptr;
  if (!vorna_conf_get_string(cursor, name, &value, fallback)) return 0;
  if (vorna_string_length(value)) {
    // "/docs/" becomes "/docs". The root path "/" would be trimmed to nothing and is put back
    // below.
    vorna_string_trim_right(value, "/");
    if (!vorna_string_length(value)) vorna_string_assign_text(value, "/");
  }
  *out = value;
  return 1;
}

int vorna_conf_get_header_name(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback,
                               uint32_t severity) {
  return get_checked(cursor, name, out, fallback, severity, is_header_name, "Bad header name");
}

int vorna_conf_get_header_value(vorna_conf_cursor* cursor, const char* name, vorna_string** out, const char* fallback,
                                uint32_t severity) {
  return get_checked(cursor, name, out, fallback, severity, is_header_value_or_absent, "Bad header value");
}

int vorna_conf_get_uint(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity) {
  return get_parsed(cursor, name, out, fallback, severity, "Bad integer", unsigned_parser<uint32_t>(UINT32_MAX));
}

int vorna_conf_get_port(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity) {
  if (!cursor || !out) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  uint32_t port = 0;
  if (!vorna_conf_get_uint(cursor, name, &port, fallback, severity)) return 0;
  // The range also applies to the fallback: an absent port with the fallback 0 fails with this
  // message, so a caller that allows no port has to handle that itself.
  if (port < 1 || port > 65535) return bad_value(cursor, severity, "Bad port value");
  *out = port;
  return 1;
}

int vorna_conf_get_choice(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                          uint32_t severity, const char* word_for_1, const char* word_for_0, const char* message) {
  // Any text other than the two words is an error and not a 0, so a misspelt word is reported.
  return get_parsed(cursor, name, out, fallback, severity, message, [&](const vorna_string* text, uint32_t* value) {
    if (!same_word(text, word_for_1) && !same_word(text, word_for_0)) return false;
    *value = same_word(text, word_for_1) ? 1 : 0;
    return true;
  });
}

// Only "yes" and "no" in any case are taken; "1" or "true" is recorded as bad.
int vorna_conf_get_bool(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                        uint32_t severity) {
  return vorna_conf_get_choice(cursor, name, out, fallback, severity, "yes", "no", "Bad Boolean");
}

// Gives 1 for "ad" and 0 for "da".
int vorna_conf_get_order(vorna_conf_cursor* cursor, const char* name, uint32_t* out, uint32_t fallback,
                         uint32_t severity) {
  return vorna_conf_get_choice(cursor, name, out, fallback, severity, "ad", "da", "Bad value");
}

int vorna_conf_get_double(vorna_conf_cursor* cursor, const char* name, float* out, float fallback, uint32_t severity) {
  return get_parsed(cursor, name, out, fallback, severity, "Bad floating number",
                    [](const vorna_string* text, float* value) { return read_float(vorna_string_text(text), value); });
}

// ---- path-based operations ----

int vorna_conf_exists(vorna_conf_cursor* cursor, const char* path) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  return locate(cursor, path).node ? 1 : 0;
}

// Tries name@0, name@1 and so on until one is missing, so the result is also the index for the
// next new element. With three elements the probe of @3 fails and 3 is returned.
uint32_t vorna_conf_count(vorna_conf_cursor* cursor, const char* name) {
  if (!cursor || !name) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  uint32_t count = 0;
  for (;; ++count) {
    std::string path = std::string(name) + "@" + std::to_string(count);
    if (!vorna_conf_exists(cursor, path.c_str())) return count;
  }
}

vorna_string* vorna_conf_get(vorna_conf_cursor* cursor, const char* path, vorna_string* fallback) {
  if (!cursor) return vorna_fail(EINVAL), nullptr;
  cursor_guard guard(cursor);
  located place = locate(cursor, path);
  // An element that exists but has no text gives the fallback too. Unlike the typed getters, this
  // neither sets the error position nor makes a copy of its own.
  if (string_ref text = place.node ? text_of(place.node.get()) : string_ref()) return text.release();
  // The caller releases the result in either case, so the lent fallback needs a reference of its
  // own.
  if (fallback) vorna_object_retain(fallback);
  return fallback;
}

int vorna_conf_set(vorna_conf_cursor* cursor, const char* path, const char* text, int cdata, int notify) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  array_ref components = split_path(cursor, path, 1);
  if (!components) return 0;
  // Such a path is accepted without storing anything, and the caller sees success.
  if (holds_unstored_component(components.get())) return 1;
  bool no_text = !text || !*text;
  // Clearing a value must not create the elements on its path, so an empty text only looks the
  // target up. If there is none, the value is already gone and the call succeeds.
  node_ref target = no_text ? resolve(cursor, components.get()) : make_path(cursor, components.get());
  if (!target) return no_text ? 1 : 0;
  if (!same_text(target.get(), text, cdata)) {
    // Set before the text is replaced, because a replacement that fails halfway may already have
    // removed the old text.
    cursor->modified = 1;
    if (!replace_text(target.get(), text, cdata)) return 0;
  }
  notify_change(cursor, components.get(), notify);
  return 1;
}

int vorna_conf_set_uint(vorna_conf_cursor* cursor, const char* path, uint32_t value, int cdata, int notify) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return vorna_conf_set(cursor, path, text, cdata, notify);
}

int vorna_conf_remove(vorna_conf_cursor* cursor, const char* path, int notify) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  located place = locate(cursor, path);
  // A node without a parent is the top of the tree and cannot be removed. A missing element
  // returns 0 as well.
  if (!place.node || !place.node->parent) return 0;
  if (!vorna_xml_node_remove_child(place.node->parent, place.node.get())) return 0;
  cursor->modified = 1;
  notify_change(cursor, place.components.get(), notify);
  return 1;
}

int vorna_conf_reorder(vorna_conf_cursor* cursor, const char* path_a, const char* path_b, int notify) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  located a = locate(cursor, path_a);
  located b = locate(cursor, path_b);
  // Only children of the same parent can change places, since the swap works on two positions in
  // one child list.
  if (!a.node || !b.node || !a.node->parent || a.node->parent != b.node->parent) return 0;
  vorna_xml_node* parent = a.node->parent;
  uint32_t index_a = vorna_xml_node_child_index(parent, a.node.get());
  uint32_t index_b = vorna_xml_node_child_index(parent, b.node.get());
  // Two paths to the same element give equal indexes: nothing is swapped and the result is 0.
  bool exchanged = index_a != index_b && vorna_xml_node_swap_children(parent, index_a, index_b);
  if (exchanged) cursor->modified = 1;
  notify_change(cursor, a.components.get(), notify);
  notify_change(cursor, b.components.get(), notify);
  return exchanged ? 1 : 0;
}

// Puts a copy of the node below the element at the path, creating that element if needed. Its own
// text is removed, but child elements stay, so repeated calls add one copy after another.
int vorna_conf_append_copy(vorna_conf_cursor* cursor, const char* path, vorna_xml_node* node, int notify) {
  if (!cursor || !node) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  if (!guard.locked()) return 0;
  array_ref components = split_path(cursor, path, 1);
  if (!components) return 0;
  if (holds_unstored_component(components.get())) return 1;
  node_ref target = make_path(cursor, components.get());
  if (!target || !replace_text(target.get(), nullptr, 0)) return 0;
  // The target gets a clone, so the source keeps its place and may come from another tree. The
  // clone uses the pool of the document that will hold it.
  node_ref copy = node_ref::adopt(vorna_xml_node_clone(cursor->root_node->pool, VORNA_OBJECT_UNTRACKED, node));
  if (!copy || !vorna_xml_node_normalize_space(copy.get(), 1)) return 0;
  if (!vorna_xml_node_append_child(target.get(), copy.get())) return 0;
  cursor->modified = 1;
  notify_change(cursor, components.get(), notify);
  return 1;
}

// The source element becomes a child of the destination: copying "a/b" to "c" gives "c/b". The
// node is held by `place` during the copy.
int vorna_conf_copy_node(vorna_conf_cursor* cursor, const char* destination, const char* source, int notify) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  located place = locate(cursor, source);
  if (!place.node) return vorna_fail(ENOENT);
  return vorna_conf_append_copy(cursor, destination, place.node.get(), notify);
}

int vorna_conf_copy_children(vorna_conf_cursor* cursor, const char* destination, const char* source, int notify) {
  if (!cursor) return vorna_fail(EINVAL);
  cursor_guard guard(cursor);
  located place = locate(cursor, source);
  if (!place.node) return vorna_fail(ENOENT);
  // Counted first: a destination inside the source must not feed the loop.
  int64_t count = vorna_xml_node_child_count(place.node.get());
  // Each child is stored and notified by itself, so a failure partway leaves the children copied
  // so far in place.
  for (int64_t i = 0; i < count; ++i) {
    node_ref child = node_ref::adopt(vorna_xml_node_child_at(place.node.get(), uint32_t(i)));
    if (!child || !vorna_conf_append_copy(cursor, destination, child.get(), notify)) return 0;
  }
  return 1;
}

// ---- direction-dependent accessors ----

int vorna_conf_io_u64(vorna_conf_cursor* cursor, const char* name, uint64_t* value, uint64_t fallback,
                      uint32_t severity, int notify) {
  if (!cursor || !value) return vorna_fail(EINVAL);
  // Writing ignores the fallback and the severity; reading ignores notify.
  if (cursor->direction == VORNA_CONF_WRITE) return store_formatted(cursor, name, "%llu", *value, notify);
  return get_parsed(cursor, name, value, fallback, severity, "Bad integer", unsigned_parser<uint64_t>(UINT64_MAX));
}

int vorna_conf_io_uint(vorna_conf_cursor* cursor, const char* name, uint32_t* value, uint32_t fallback,
                       uint32_t severity, int notify) {
  if (!cursor || !value) return vorna_fail(EINVAL);
  // The value widens to 64 bits, so both integer accessors share one format.
  if (cursor->direction == VORNA_CONF_WRITE) return store_formatted(cursor, name, "%llu", *value, notify);
  return vorna_conf_get_uint(cursor, name, value, fallback, severity);
}

int vorna_conf_io_date(vorna_conf_cursor* cursor, const char* name, vorna_datetime* value, vorna_datetime* fallback,
                       uint32_t severity, int notify) {
  if (!cursor || !value) return vorna_fail(EINVAL);
  if (cursor->direction == VORNA_CONF_WRITE) {
    // Written in the HTTP date style, which the reading side below parses again.
    return store_appended(cursor, name, notify, [value](vorna_string* text) {
      return vorna_datetime_append_text(value, text, VORNA_DATETIME_STYLE_HTTP);
    });
  }
  cursor_guard guard(cursor);
  string_ref text = read_value(cursor, name);
  if (!text) return vorna_fail(ENOENT);
  // Parsed into a record of its own first, so a bad date leaves the caller's value as it was.
  vorna_datetime_record record{};
  if (!vorna_datetime_record_parse(&record, vorna_string_text(text.get())))
    return bad_value(cursor, severity, "Bad date");
  return vorna_datetime_set_record(value, &record);
}

int vorna_conf_io_ipaddr(vorna_conf_cursor* cursor, const char* name, vorna_ipaddr* value, vorna_ipaddr* fallback,
                         uint32_t severity, int notify) {
  if (!cursor || !value) return vorna_fail(EINVAL);
  if (cursor->direction == VORNA_CONF_WRITE)
    return store_appended(cursor, name, notify,
                          [value](vorna_string* text) { return vorna_ipaddr_append_text(value, text); });
  cursor_guard guard(cursor);
  string_ref text = read_value(cursor, name);
  if (!text) return vorna_fail(ENOENT);
  // Parsing goes into a separate object, and the caller's address is overwritten only once the
  // text has proved good.
  auto parsed = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_create(cursor->pool, VORNA_OBJECT_UNTRACKED));
  if (!parsed) return 0;
  if (!vorna_ipaddr_parse(parsed.get(), vorna_string_text(text.get())))
    return bad_value(cursor, severity, "Bad IP address");
  return vorna_ipaddr_copy(value, parsed.get());
}

// ---- texts ----

vorna_string* vorna_conf_normalize_newlines(const vorna_string* text) {
  auto table = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  // The pair comes before the single CR: taken one by one, CR LF would turn into two line ends.
  // "a\r\nb\rc" becomes "a\nb\nc".
  if (!table || !vorna_nvlist_add(table.get(), "\r\n", "\n") || !vorna_nvlist_add(table.get(), "\r", "\n"))
    return nullptr;
  string_ref result = string_ref::adopt(vorna_string_new(nullptr));
  if (!result || !vorna_string_replace_table(result.get(), text, table.get(), 0)) return nullptr;
  return result.release();
}

// Skips white space, then reads signs and decimal digits; `end` may be null and otherwise gets the
// place where reading stopped.
uint64_t vorna_conf_parse_u64(const char* text, const char** end) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  for (; *p == '+' || *p == '-'; ++p) negative ^= *p == '-';
  // A negative number is not converted: the result is 0 and end points at the first digit, so a
  // caller that checks *end sees unread text.
  if (negative) {
    if (end) *end = p;
    return 0;
  }
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // further 5 gives exactly UINT64_MAX and passes, while for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      // Pointing back at the start marks the overflow, which the returned maximum alone would not:
      // it is also a valid value.
      if (end) *end = text;
      return UINT64_MAX;
    }
    value = value * 10 + digit;
  }
  if (end) *end = p;
  return value;
}

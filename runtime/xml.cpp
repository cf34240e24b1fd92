/*
 * Builds XML trees in memory, reads them from documents through expat, finds values by path and
 * writes trees out again as text. Expat's callbacks hang each new node under reader->current, and
 * an element or CDATA section stays current until it ends. A parent's children array owns its
 * nodes, while the parent pointer is a plain back link that must be cleared when a node leaves the
 * array. Writing is one recursive walk in emitter, whose derived classes decide where the pieces
 * go. A parse is complete only after a call without bytes, which ends the document.
 */
#include "runtime/xml.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

using node_ref = vorna::ref<vorna_xml_node>;
using string_ref = vorna::ref<vorna_string>;
using bytes = std::optional<std::string_view>;

// Sets the error and gives a null of the caller's pointer type, so that a failed check and its
// return fit in one statement.
template <class T>
T* fail_null(uint32_t code) {
  vorna_error_set(code);
  return nullptr;
}

// A numeric field of a record, or -1 (EINVAL) without one.
template <class Record>
int64_t number_or_minus_one(const Record* record, uint32_t Record::*field) {
  // The result is 64 bits wide, so a field holding 0xFFFFFFFF stays distinct from -1.
  if (!record) return vorna_fail(EINVAL), -1;
  return record->*field;
}

// Adds a reference that the caller must release. Getters use it for objects that the tree goes on
// owning.
template <class T>
T* retained(T* object) {
  vorna_object_retain(object);
  return object;
}

// Keeps a null text apart from an empty one: null leaves the name or value of a node unset, while
// "" puts an empty string object there.
bytes text_bytes(const char* text) { return text ? bytes(text) : std::nullopt; }

std::string_view view_of(const vorna_string* string) { return vorna_string_view(string); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of a step, saturating instead of overflowing:
// an absurd index is simply out of range.
uint32_t leading_number(std::string_view text) {
  uint64_t number = 0;
  // The first other character ends the number, so "12ab" gives 12 and a text without leading
  // digits gives 0.
  for (char c : text) {
    if (!is_digit(c)) break;
    // The number is at most 0xFFFFFFFF before it is multiplied, so ten times it plus nine still
    // fits in 64 bits. "4294967296" ends as 4294967295.
    number = std::min<uint64_t>(number * 10 + uint64_t(c - '0'), 0xFFFFFFFFu);
  }
  return uint32_t(number);
}

// ---------------------------------------------------------------------------
// Node objects

// A node's own strings: in its pool, never tracked (the node owns them).
vorna_string* make_owned_string(vorna_xml_node* node, std::string_view content) {
  vorna_string* string = vorna_string_create(node->pool, VORNA_OBJECT_UNTRACKED, nullptr);
  // A string that could not take its bytes is released here, so the caller gets either the
  // complete string or null and has nothing to clean up.
  if (string && !vorna_string_append_bytes(string, content.data(), content.size())) {
    vorna_object_release(string);
    return nullptr;
  }
  return string;
}

uint32_t child_total(const vorna_xml_node* node) { return vorna_array_count(node->children); }

// Adds no reference. The pointer is good while the array holds the child, so code that removes the
// child must hold its own reference to use it afterwards.
vorna_xml_node* child_of(vorna_xml_node* node, uint32_t index) {
  return static_cast<vorna_xml_node*>(vorna_array_get(node->children, index));
}

// Compares addresses, not contents, in a linear search. The 64-bit result keeps -1 apart from
// every index.
int64_t position_of(vorna_xml_node* node, const vorna_xml_node* child) {
  for (uint32_t i = 0; i < child_total(node); ++i)
    if (child_of(node, i) == child) return i;
  return -1;
}

// A node that dies while a parent still lists it (a reference was lost
// somewhere) leaves the list without a second release.
void forget_child(vorna_xml_node* parent, vorna_xml_node* child) {
  int64_t at = position_of(parent, child);
  if (at < 0) return;
  // With the slot emptied first, the array's release callback does not get hold of a child that is
  // already being destroyed.
  parent->children->items[at] = nullptr;
  vorna_array_remove(parent->children, uint32_t(at));
}

// Leaves a parent that still lists the node, cuts the back links of the children, then releases
// the parts. The links must go before the array does: releasing the array may destroy children,
// and a child with its parent still set would search this half-destroyed node in forget_child.
void destroy_node(vorna_object* object) {
  auto* node = static_cast<vorna_xml_node*>(object);
  if (node->parent) forget_child(std::exchange(node->parent, nullptr), node);
  // Children that outlive this node (someone else holds them) must not
  // point back at it.
  for (uint32_t i = 0; i < child_total(node); ++i)
    if (vorna_xml_node* child = child_of(node, i)) child->parent = nullptr;
  // The list is built in full before the loop starts, so all four fields are null by the first
  // release and nothing it triggers can reach a part that is going away.
  for (vorna_object* part : {static_cast<vorna_object*>(std::exchange(node->attributes, nullptr)),
                             static_cast<vorna_object*>(std::exchange(node->children, nullptr)),
                             static_cast<vorna_object*>(std::exchange(node->name, nullptr)),
                             static_cast<vorna_object*>(std::exchange(node->value, nullptr))})
    if (part) vorna_object_release(part);
}

// The parent is offered as well, although the node holds no reference to it. The first visit that
// answers 0 ends the walk, and the 0 is passed up.
uint32_t visit_node(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* node = static_cast<vorna_xml_node*>(object);
  for (vorna_object* part : {static_cast<vorna_object*>(node->parent), static_cast<vorna_object*>(node->attributes),
                             static_cast<vorna_object*>(node->children), static_cast<vorna_object*>(node->name),
                             static_cast<vorna_object*>(node->value)})
    if (!vorna_object_visit(part, visitor, argument)) return 0;
  return 1;
}

// The result carries one reference, which the caller must adopt or release. Name and value are
// optional, and a missing one leaves the field null.
vorna_xml_node* make_node(vorna_mempool* pool, uint32_t flags, bytes name, bytes value, uint32_t type, uint32_t aux,
                          uint32_t line, uint32_t column) {
  auto* node = vorna_object_create_as<vorna_xml_node>(pool, flags);
  if (!node) return nullptr;
  node->type = type;
  node->aux = aux;
  node->line = line;
  node->column = column;
  node->attributes = nullptr;
  node->name = nullptr;
  node->value = nullptr;
  node->children = nullptr;
  node->parent = nullptr;
  // All pointer fields are null by now, which matters because an early return below drops this
  // reference and destroy_node releases whatever it finds set.
  node_ref made = node_ref::adopt(node);
  if (!vorna_object_set_destructor(node, destroy_node, visit_node)) return nullptr;
  if (name && !(node->name = make_owned_string(node, *name))) return nullptr;
  if (value && !(node->value = make_owned_string(node, *value))) return nullptr;
  return made.release();
}

// Made for the node by the node, so never tracked.
vorna_xml_node* make_child_node(vorna_xml_node* parent, uint32_t type) {
  return make_node(parent->pool, VORNA_OBJECT_UNTRACKED, std::nullopt, std::nullopt, type, 0, 0, 0);
}

// The array is made for the first child, so leaves carry none. Its release callback is what makes
// it the owner: removing an entry or dropping the array releases the nodes.
bool ensure_children(vorna_xml_node* node) {
  if (!node->children)
    node->children =
        vorna_array_create(node->pool, VORNA_OBJECT_UNTRACKED, vorna_array_release_object, vorna_array_visit_object);
  return node->children != nullptr;
}

// Made for the first attribute; until then the list stays null.
bool ensure_attributes(vorna_xml_node* node) {
  if (!node->attributes) node->attributes = vorna_nvlist_create(node->pool, VORNA_OBJECT_UNTRACKED, 0);
  return node->attributes != nullptr;
}

// Text and CDATA nodes keep their content in name, so this provides the buffer that
// vorna_xml_node_append_text grows.
bool ensure_name(vorna_xml_node* node) {
  if (!node->name) node->name = make_owned_string(node, {});
  return node->name != nullptr;
}

// Adopting a node that holds the new parent would make a cycle of
// references that nothing could free, and endless walks.
bool is_self_or_ancestor(const vorna_xml_node* candidate, const vorna_xml_node* node) {
  // Follows the parent links, so the cost is the depth of node and not the size of the tree. It
  // starts at node itself, which rules out making a node its own child.
  for (const vorna_xml_node* at = node; at; at = at->parent)
    if (at == candidate) return true;
  return false;
}

// A child without a parent counts as detached. Removal gives up the array's reference, so the
// caller must hold one of its own or the child may be destroyed here.
bool detach(vorna_xml_node* child) {
  return !child->parent || vorna_xml_node_remove_child(child->parent, child);
}

// Adds no reference: on success the array takes over one that the caller holds, on failure the
// caller still has it. The child must have left its former parent before.
bool attach(vorna_xml_node* node, vorna_xml_node* child) {
  if (!ensure_children(node)) return false;
  // A declaration goes to the front whatever was attached earlier, because XML allows it only at
  // the very start of a document.
  bool stored = child->type == VORNA_XML_DECL ? vorna_array_insert(node->children, 0, child)
                                              : vorna_array_push(node->children, child);
  if (stored) child->parent = node;
  return stored;
}

// Hands names and values on as views with their lengths, so nothing here depends on where a NUL
// byte stands. Without attributes the copy's list stays null.
bool copy_attributes(vorna_xml_node* copy, vorna_xml_node* node) {
  uint32_t count = vorna_nvlist_count(node->attributes);
  if (count && !ensure_attributes(copy)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(node->attributes->entries, i);
    std::string_view name = view_of(entry->name), value = view_of(entry->value);
    if (!vorna_nvlist_add_bytes(copy->attributes, name.data(), name.size(), value.data(), value.size()))
      return false;
  }
  return true;
}

bytes string_bytes(const vorna_string* string) {
  return string ? bytes(view_of(string)) : std::nullopt;
}

// Copies the node, then its children by recursion, one stack frame per level. The caller's flags
// apply to the top node; those below are untracked, since their parent owns them. The copy has no
// parent, and its line and column are 0. On a failure the local references free whatever was
// built.
vorna_xml_node* clone_tree(vorna_mempool* pool, uint32_t flags, vorna_xml_node* node) {
  node_ref copy = node_ref::adopt(
      make_node(pool, flags, string_bytes(node->name), string_bytes(node->value), node->type, node->aux, 0, 0));
  if (!copy || !copy_attributes(copy.get(), node)) return nullptr;
  for (uint32_t i = 0; i < child_total(node); ++i) {
    node_ref child = node_ref::adopt(clone_tree(pool, VORNA_OBJECT_UNTRACKED, child_of(node, i)));
    if (!child || !attach(copy.get(), child.get())) return nullptr;
    child.release();  // the copy's children array holds it now
  }
  return copy.release();
}

// ---------------------------------------------------------------------------
// Texts, paths and values

// The text of a text or CDATA node; one that never got bytes reads empty.
vorna_string* text_of(vorna_xml_node* node) {
  // The caller gets a reference to release in both cases. The first is the node's own string, so
  // changing it would change the tree.
  return node->name ? retained(node->name) : vorna_string_new(nullptr);
}

bool holds_text(const vorna_xml_node* node) { return node->type == VORNA_XML_TEXT || node->type == VORNA_XML_CDATA; }

// Serves the "text()" step. Direct text and CDATA children are joined in order without descending:
// the text x, an element holding y and the text z give "xz". The result is made at the first such
// child, so an element without one answers ENOENT instead of an empty string.
vorna_string* joined_text(vorna_xml_node* node) {
  if (holds_text(node)) return text_of(node);
  if (node->type != VORNA_XML_ELEMENT) return fail_null<vorna_string>(ENOENT);
  string_ref joined;
  for (uint32_t i = 0; i < child_total(node); ++i) {
    vorna_xml_node* child = child_of(node, i);
    if (!holds_text(child)) continue;
    if (!joined) joined = string_ref::adopt(vorna_string_new(nullptr));
    std::string_view piece = view_of(child->name);
    if (!joined || !vorna_string_append_bytes(joined.get(), piece.data(), piece.size())) return nullptr;
  }
  if (!joined) return fail_null<vorna_string>(ENOENT);
  return joined.release();
}

// "@name" or "@N" at the end of a path, on the node the lookup reached last.
vorna_string* attribute_step(vorna_xml_node* node, std::string_view step, char separator) {
  // An attribute has to be the last step, so "@id/x" with "/" as separator finds nothing. A
  // separator of 0 means that the path is one single step.
  if (separator && step.find(separator) != std::string_view::npos) return fail_null<vorna_string>(ENOENT);
  // The step reaches to the end of the caller's path, so its data is NUL-terminated. A leading
  // digit selects by position: "@0" is the first attribute, and "@12x" is read as 12.
  if (step.empty() || !is_digit(step[0])) return vorna_xml_node_attribute(node, step.data());
  uint32_t index = leading_number(step);
  if (index >= vorna_nvlist_count(node->attributes)) return fail_null<vorna_string>(ERANGE);
  return vorna_xml_node_attribute_value_at(node, index);
}

// Where a lookup reports how far it came. Each node entered overwrites both targets, so after a
// failure they hold the last node tried and the part of the path that was to be matched below it.
// vorna_xml_node_get builds on this. Either pointer may be null.
struct lookup_trace {
  const char** rest;
  vorna_xml_node** last;
};

vorna_xml_node* lookup_from(vorna_xml_node* node, const char* path, char separator, const lookup_trace& trace);

// Tries the child, telling "nothing there" (worth trying the next) from
// every other failure.
enum class step_result { found, absent, failed };

step_result try_child(vorna_xml_node* child, const char* remainder, char separator, const lookup_trace& trace,
                      vorna_xml_node*& found) {
  found = lookup_from(child, remainder, separator, trace);
  if (found) return step_result::found;
  // The error code is the only thing that separates the two cases, so each way of finding nothing
  // in lookup_from has to set ENOENT.
  return vorna_error_get() == ENOENT ? step_result::absent : step_result::failed;
}

// A depth-first search that backtracks. For "a/b" below a node with two a children, of which the
// second holds b, the first a comes back as absent and the loop goes on to the second. The node
// found carries a new reference.
vorna_xml_node* lookup_from(vorna_xml_node* node, const char* path, char separator, const lookup_trace& trace) {
  if (trace.rest) *trace.rest = path;
  if (trace.last) *trace.last = node;
  std::string_view whole(path);
  size_t cut = separator ? whole.find(separator) : std::string_view::npos;
  std::string_view step = whole.substr(0, cut);
  // Without a further separator this points at the closing NUL, so the next level sees an empty
  // step and returns its node.
  const char* remainder = cut == std::string_view::npos ? path + whole.size() : path + cut + 1;
  // An empty step ends the walk: "" gives the node itself and "a/" its child a. The test stands
  // before the type check so that a path may end on a text or comment reached by its index.
  if (step.empty()) return retained(node);
  if (node->type != VORNA_XML_ELEMENT) return fail_null<vorna_xml_node>(ENOENT);
  vorna_xml_node* found = nullptr;
  // A numeric step counts children of every type from 0. When the rest of the path is absent below
  // that child, the step is still tried as an element name further down, but an index out of range
  // ends the search at once.
  if (is_digit(step[0])) {
    uint32_t index = leading_number(step);
    if (index >= child_total(node)) return fail_null<vorna_xml_node>(ENOENT);
    step_result result = try_child(child_of(node, index), remainder, separator, trace, found);
    // After a failure other than "absent" found is null, so this returns the node or passes on
    // null with the error already set.
    if (result != step_result::absent) return found;
  }
  for (uint32_t i = 0; i < child_total(node); ++i) {
    vorna_xml_node* child = child_of(node, i);
    if (child->type != VORNA_XML_ELEMENT || view_of(child->name) != step) continue;
    if (try_child(child, remainder, separator, trace, found) != step_result::absent) return found;
  }
  return fail_null<vorna_xml_node>(ENOENT);
}

// Empty text reads as 0, like any text that is wholly consumed.
bool read_decimal(const vorna_string* text, uint32_t& value) {
  char* end = nullptr;
  unsigned long number = std::strtoul(vorna_string_text(text), &end, 10);
  // Characters left over make the value unreadable: "12px" is refused. Leading blanks pass,
  // because strtoul skips them.
  if (*end) return false;
  value = uint32_t(number);
  return true;
}

bool read_yes_no(const vorna_string* text, uint32_t& value) {
  // A copy: the string found may be the tree's own text.
  string_ref word = string_ref::adopt(vorna_string_new_substring(text, 0, vorna_string_length(text)));
  if (!word || !vorna_string_collapse_blanks(word.get())) return false;
  // The words must be in lower case; "Yes" or "1" is refused.
  if (view_of(word.get()) != "yes" && view_of(word.get()) != "no") return false;
  value = view_of(word.get()) == "yes";
  return true;
}

// The value at the path read by the reader, or the fallback when the path
// gives nothing; unreadable text stores nothing.
int typed_value(vorna_xml_node* node, const char* path, char separator, uint32_t* value, uint32_t fallback,
                bool (*read)(const vorna_string*, uint32_t&)) {
  if (!node || !path || !value) return vorna_fail(EINVAL);
  string_ref text = string_ref::adopt(vorna_xml_node_get(node, path, separator));
  if (!text) {
    *value = fallback;
    return 1;
  }
  uint32_t read_value = 0;
  if (!read(text.get(), read_value)) return vorna_fail(EINVAL);
  *value = read_value;
  return 1;
}

// Position among the siblings of the same kind and name, and whether the
// name is shared at all.
std::pair<uint32_t, bool> sibling_rank(vorna_xml_node* node) {
  // Must not be null; append_path returns earlier for a node without a parent.
  vorna_xml_node* parent = node->parent;
  uint32_t before = 0, same = 0;
  bool passed = false;
  // The loop goes on after node was passed, because later siblings also decide whether the name is
  // shared. For the elements a, b, a the first a gives {0, true}, the second {1, true} and b gives
  // {0, false}.
  for (uint32_t i = 0; i < child_total(parent); ++i) {
    vorna_xml_node* sibling = child_of(parent, i);
    if (sibling == node) passed = true;
    if (sibling->type != node->type || view_of(sibling->name) != view_of(node->name)) continue;
    ++same;
    if (!passed) ++before;
  }
  return {before, same > 1};
}

// The recursion writes the ancestors first. The topmost node adds nothing, so paths in a document
// that was read start below its pseudo-element. With a, b, a under the top, the second a is "/a@1"
// and b is "/b".
bool append_path(vorna_xml_node* node, vorna_string* destination) {
  if (!node->parent) return true;
  if (!append_path(node->parent, destination)) return false;
  std::string_view name = view_of(node->name);
  if (!vorna_string_append_text(destination, "/") ||
      !vorna_string_append_bytes(destination, name.data(), name.size()))
    return false;
  auto [before, shared] = sibling_rank(node);
  if (!shared) return true;
  // Holds "@", up to ten digits and the closing NUL.
  char rank[16];
  std::snprintf(rank, sizeof rank, "@%u", before);
  return vorna_string_append_text(destination, rank);
}

// Cleans children before judging them. CDATA sections, comments and processing instructions stay
// as they are, and a declaration's version and encoding count as attributes, so they change only
// when these are asked for.
void normalize(vorna_xml_node* node, bool attributes) {
  switch (node->type) {
    case VORNA_XML_ELEMENT:
      for (uint32_t i = 0; attributes && i < vorna_nvlist_count(node->attributes); ++i)
        vorna_string_collapse_blanks(vorna_nvlist_peek_value_at(node->attributes, i));
      // Runs backwards because removing a child moves the later ones down, and a forward loop
      // would then skip one.
      for (uint32_t i = child_total(node); i-- > 0;) {
        vorna_xml_node* child = child_of(node, i);
        normalize(child, attributes);
        // Tested after the recursion has collapsed the text, so a text left empty by that goes
        // too. The child must not be touched after the removal, which may destroy it.
        if (child->type == VORNA_XML_TEXT && vorna_string_length(child->name) == 0)
          vorna_xml_node_remove_child(node, child);
      }
      break;
    case VORNA_XML_TEXT:
      if (node->name) vorna_string_collapse_blanks(node->name);
      break;
    case VORNA_XML_DECL:
      if (!attributes) break;
      if (node->name) vorna_string_collapse_blanks(node->name);
      if (node->value) vorna_string_collapse_blanks(node->value);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Writing

// Bytes that XML 1.0 cannot carry at all, not even as character
// references; they are left out of whatever is written.
bool unwritable(char c) {
  // Where plain char is signed, the bytes from 0x80 up in UTF-8 sequences would be negative and
  // pass for control characters without this cast.
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

// Compacts in place. kept never runs ahead of the read position, so a byte is overwritten only
// after it was read, and the length is cut at the very end, when the view is no longer needed. The
// bytes 'a', 0x01, 'b' become "ab".
void drop_unwritable(vorna_string* string) {
  std::string_view content = view_of(string);
  uint64_t kept = 0;
  for (char c : content)
    if (!unwritable(c)) string->data[kept++] = c;
  vorna_string_set_length(string, kept);
}

// Work areas of a walk live on the heap, so that writing a large tree
// leaves nothing behind in the caller's pool.
string_ref work_string() { return string_ref::adopt(vorna_string_create(nullptr, VORNA_OBJECT_UNTRACKED, nullptr)); }

// Where the pieces of a tree go and how the walk reacts to failures. The
// scratch string is the work area for escaping and cleaning; every piece is
// handed on before the scratch is used again.
class emitter {
 public:
  // The indent unit is kept as a view and must outlive the emitter; the derived classes pass
  // literals. Making the scratch string can fail, which emit() checks, since a constructor has no
  // result.
  emitter(std::string_view indent_unit, bool stop_everything, bool verbatim)
      : indent_unit_(indent_unit),
        stop_everything_(stop_everything),
        verbatim_(verbatim),
        scratch_(work_string()) {}
  virtual ~emitter() = default;

  bool emit(vorna_xml_node* node, uint32_t depth);

 protected:
  // The step that a derived class supplies. The piece is not empty, because put() filters those
  // out, and it may point into the scratch string, so it has to be used up before the call
  // returns. False reports a failure.
  virtual bool take(vorna_xml_node* node, uint32_t depth, std::string_view piece) = 0;

 private:
  bool put(vorna_xml_node* node, uint32_t depth, std::string_view piece);
  bool put_clean(vorna_xml_node* node, uint32_t depth, std::string_view text);
  bool put_escaped(vorna_xml_node* node, uint32_t depth, const vorna_string* text);
  bool indent(vorna_xml_node* node, uint32_t depth);
  std::optional<std::string_view> cleaned(std::string_view text);
  bool emit_element(vorna_xml_node* node, uint32_t depth);
  bool emit_attributes(vorna_xml_node* node, uint32_t depth);
  bool emit_text(vorna_xml_node* node, uint32_t depth);
  bool emit_cdata(vorna_xml_node* node, uint32_t depth);
  bool emit_comment(vorna_xml_node* node, uint32_t depth);
  bool emit_pi(vorna_xml_node* node, uint32_t depth);
  bool emit_declaration(vorna_xml_node* node, uint32_t depth);

  std::string_view indent_unit_;
  bool stop_everything_;  // a failed piece also ends the children and the end tag
  bool verbatim_;         // diagnostic listing: nothing escaped, split or dropped
  string_ref scratch_;
};

bool emitter::put(vorna_xml_node* node, uint32_t depth, std::string_view piece) {
  return piece.empty() || take(node, depth, piece);
}

// Returns the text itself when nothing has to go. Otherwise the view points into scratch_ and is
// good until the scratch is used again. nullopt means that the copy failed, which is not the same
// as a text that became empty.
std::optional<std::string_view> emitter::cleaned(std::string_view text) {
  if (verbatim_ || std::ranges::none_of(text, unwritable)) return text;
  vorna_string_clear(scratch_.get());
  if (!vorna_string_append_bytes(scratch_.get(), text.data(), text.size())) return std::nullopt;
  drop_unwritable(scratch_.get());
  return view_of(scratch_.get());
}

bool emitter::put_clean(vorna_xml_node* node, uint32_t depth, std::string_view text) {
  std::optional<std::string_view> clean = cleaned(text);
  return clean && put(node, depth, *clean);
}

// The text must not be the scratch string, which is cleared before the text is read.
bool emitter::put_escaped(vorna_xml_node* node, uint32_t depth, const vorna_string* text) {
  if (verbatim_) return put(node, depth, view_of(text));
  vorna_string_clear(scratch_.get());
  if (!vorna_codec_html_escape(scratch_.get(), text)) return false;
  drop_unwritable(scratch_.get());
  return put(node, depth, view_of(scratch_.get()));
}

// An empty indent unit, as in writer_emitter, writes nothing, because put() skips empty pieces.
bool emitter::indent(vorna_xml_node* node, uint32_t depth) {
  for (uint32_t i = 0; i < depth; ++i)
    if (!put(node, depth, indent_unit_)) return false;
  return true;
}

// Picks the form by node type; emit_element comes back here for each child with depth one higher.
// A type not listed leaves just its indentation.
bool emitter::emit(vorna_xml_node* node, uint32_t depth) {
  // Escaping and cleaning need the work string, so without it the walk fails before the first
  // piece.
  if (!scratch_) return false;
  switch (node->type) {
    case VORNA_XML_ELEMENT:
      return emit_element(node, depth);
    case VORNA_XML_TEXT:
      return emit_text(node, depth);
    case VORNA_XML_CDATA:
      return emit_cdata(node, depth);
    case VORNA_XML_COMMENT:
      return emit_comment(node, depth);
    case VORNA_XML_PI:
      return emit_pi(node, depth);
    case VORNA_XML_DECL:
      return emit_declaration(node, depth);
    default:
      return indent(node, depth);
  }
}

bool emitter::emit_attributes(vorna_xml_node* node, uint32_t depth) {
  for (uint32_t i = 0; i < vorna_nvlist_count(node->attributes); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(node->attributes->entries, i);
    // A value holding a double quote, such as say "hi", goes between apostrophes; others go
    // between double quotes.
    std::string_view quote = view_of(entry->value).find('"') == std::string_view::npos ? "\"" : "'";
    if (!put(node, depth, " ") || !put_clean(node, depth, view_of(entry->name)) || !put(node, depth, "=") ||
        !put(node, depth, quote) || !put_escaped(node, depth, entry->value) || !put(node, depth, quote))
      return false;
  }
  return true;
}

bool emitter::emit_element(vorna_xml_node* node, uint32_t depth) {
  bool parent = child_total(node) > 0;
  // The steps are chained, so the first piece that fails keeps the rest of the start tag from
  // being written.
  bool ok = indent(node, depth) && put(node, depth, "<") && put_clean(node, depth, view_of(node->name)) &&
            emit_attributes(node, depth) && put(node, depth, parent ? ">\n" : "/>\n");
  // After a failed start tag a walk that stops everything returns here. The others still visit the
  // children, but leave out the end tag and answer false.
  if (!parent || (!ok && stop_everything_)) return ok;
  for (uint32_t i = 0; i < child_total(node); ++i)
    if (!emit(child_of(node, i), depth + 1) && stop_everything_) return false;
  return ok && indent(node, depth) && put(node, depth, "</") && put_clean(node, depth, view_of(node->name)) &&
         put(node, depth, ">\n");
}

bool emitter::emit_text(vorna_xml_node* node, uint32_t depth) {
  if (!indent(node, depth)) return false;
  // A text node that never got bytes has a null name and adds nothing after its indentation.
  return !node->name || (put_escaped(node, depth, node->name) && put(node, depth, "\n"));
}

// "]]>" cannot stand inside a section: the section is closed before it and
// the sequence goes out as text.
bool emitter::emit_cdata(vorna_xml_node* node, uint32_t depth) {
  // The view may point into scratch_. The code below calls only put() and indent(), neither of
  // which touches the scratch, so it stays good to the end.
  std::optional<std::string_view> clean = cleaned(view_of(node->name));
  if (!indent(node, depth) || !clean) return false;
  std::string_view text = *clean;
  // For "a]]>b" the first section holds a, the escaped sequence follows outside it, and the
  // section written after the loop holds b. A verbatim listing skips the split.
  for (size_t at; !verbatim_ && (at = text.find("]]>")) != std::string_view::npos; text.remove_prefix(at + 3)) {
    if (!put(node, depth, "<![CDATA[") || !put(node, depth, text.substr(0, at)) || !put(node, depth, "]]>\n") ||
        !put(node, depth, "]]&gt;"))
      return false;
  }
  return put(node, depth, "<![CDATA[") && put(node, depth, text) && put(node, depth, "]]>\n");
}

bool emitter::emit_comment(vorna_xml_node* node, uint32_t depth) {
  return indent(node, depth) && put(node, depth, "<!--") && put_clean(node, depth, view_of(node->name)) &&
         put(node, depth, "-->\n");
}

// The target is in name and the data in value, as on_processing_instruction stores them.
bool emitter::emit_pi(vorna_xml_node* node, uint32_t depth) {
  return indent(node, depth) && put(node, depth, "<?") && put_clean(node, depth, view_of(node->name)) &&
         put(node, depth, " ") && put_clean(node, depth, view_of(node->value)) && put(node, depth, "?>\n");
}

// Indexed by the aux field of a declaration: 0 for no statement, 1 for no and 2 for yes, the
// numbers that on_declaration stores. The bound check in emit_declaration writes nothing for
// larger ones.
constexpr std::array<std::string_view, 3> standalone_texts = {"", " standalone=\"no\"", " standalone=\"yes\""};

// The version is in name and the encoding in value; a null one is left out. XML prescribes this
// order of version, encoding and standalone.
bool emitter::emit_declaration(vorna_xml_node* node, uint32_t depth) {
  bool ok = indent(node, depth) && put(node, depth, "<?xml");
  if (ok && node->name)
    ok = put(node, depth, " version=\"") && put_clean(node, depth, view_of(node->name)) && put(node, depth, "\"");
  if (ok && node->value)
    ok = put(node, depth, " encoding=\"") && put_clean(node, depth, view_of(node->value)) && put(node, depth, "\"");
  if (ok && node->aux < standalone_texts.size()) ok = put(node, depth, standalone_texts[node->aux]);
  return ok && put(node, depth, "?>\n");
}

// The pieces of a tree are small (a tag, a tab, a line end); they are
// gathered and written in large blocks, not one system call each.
class file_emitter : public emitter {
 public:
  // The file is borrowed and must outlive the emitter. Destroying the emitter writes nothing, so
  // its owner must call flush() after emit() or the last block is lost.
  explicit file_emitter(vorna_file* file) : emitter("\t", false, false), file_(file) {}

  // Writes what was gathered; false when this or an earlier write failed.
  bool flush() {
    if (!pending_.empty() && !vorna_file_write(file_, pending_.data(), pending_.size())) failed_ = true;
    pending_.clear();
    return !failed_;
  }

 protected:
  bool take(vorna_xml_node*, uint32_t, std::string_view piece) override {
    pending_.append(piece);
    // True may mean gathered and not yet written. A block can exceed the limit by part of its last
    // piece: 65530 bytes gathered and a piece of 10 make one write of 65540.
    return pending_.size() < block_size || flush();
  }

 private:
  static constexpr size_t block_size = 65536;
  vorna_file* file_;
  std::string pending_;
  // Stays set once a write has failed, so that a later write that succeeds cannot hide the gap in
  // the file.
  bool failed_ = false;
};

// Hands the pieces to a routine of the caller, without indentation. The first call that answers 0
// ends the whole walk, end tags included.
class writer_emitter : public emitter {
 public:
  explicit writer_emitter(vorna_xml_writer* writer) : emitter("", true, false), writer_(writer) {}

 protected:
  // The routine takes 32-bit lengths; longer pieces go in parts.
  bool take(vorna_xml_node* node, uint32_t depth, std::string_view piece) override {
    // A piece of 1.5 GiB, for example, is passed as 1 GiB and then 0.5 GiB. The routine therefore
    // cannot take one call for one complete piece.
    constexpr size_t largest = 1u << 30;
    for (; !piece.empty(); piece.remove_prefix(std::min(piece.size(), largest))) {
      auto length = uint32_t(std::min(piece.size(), largest));
      if (!writer_->routine(node, depth, writer_, piece.data(), length)) return false;
    }
    return true;
  }

 private:
  vorna_xml_writer* writer_;
};

// One debug-log line per line of the listing.
class dump_emitter : public emitter {
 public:
  dump_emitter() : emitter("  ", false, true), line_(work_string()) {}

 protected:
  bool take(vorna_xml_node*, uint32_t, std::string_view piece) override {
    if (!vorna_string_append_bytes(line_.get(), piece.data(), piece.size())) return false;
    // back() needs a piece that is not empty, which put() ensures. Pieces gather until one ends in
    // a line end, so a tag reaches the log as one line and not in fragments.
    if (piece.back() != '\n') return true;
    // The line is passed as an argument, so percent signs in the content are not read as format
    // directives.
    vorna_debuglog_printf("%s", vorna_string_text(line_.get()));
    vorna_string_clear(line_.get());
    return true;
  }

 private:
  string_ref line_;
};

// The routine behind vorna_xml_node_to_string, where context carries the destination string.
int append_piece(vorna_xml_node*, uint32_t, vorna_xml_writer* writer, const char* piece, uint32_t length) {
  return vorna_string_append_bytes(static_cast<vorna_string*>(writer->context), piece, length);
}

// ---------------------------------------------------------------------------
// Reader

// Deeper documents are refused: every walk over a tree recurses once per
// level, and the runtime's threads run on small stacks.
constexpr uint32_t deepest_nesting = 128;
// error_message keeps a pointer and no copy, so the text needs static storage.
constexpr char too_deep[] = "elements nested too deeply";

vorna_xml_reader* reader_of(void* user_data) { return static_cast<vorna_xml_reader*>(user_data); }

// The message is kept by pointer and must outlive the reader, as literals and expat's own texts
// do. A null message is replaced by a text because receiver() takes a message that is not null as
// the sign of a failed parse.
void keep_error(vorna_xml_reader* reader, const char* message) {
  // Expat counts lines from 1 and columns from 0, and both are stored as they come.
  reader->error_line = uint32_t(XML_GetCurrentLineNumber(reader->parser));
  reader->error_column = uint32_t(XML_GetCurrentColumnNumber(reader->parser));
  reader->error_message = message ? message : "unknown error";
}

// Stops the parse from inside a handler, which is where the position of
// the cause is known.
void halt(vorna_xml_reader* reader, const char* reason) {
  keep_error(reader, reason);
  // XML_FALSE makes the stop final, so the parse cannot be resumed. The XML_Parse call in progress
  // then returns an error, which brings control to parse_failed().
  XML_StopParser(reader->parser, XML_FALSE);
}

void halt_out_of_memory(vorna_xml_reader* reader) { halt(reader, XML_ErrorString(XML_ERROR_NO_MEMORY)); }

// The node that receives content, or null once the document is closed or
// the parse failed (a stopped parser may still report an event or two).
vorna_xml_node* receiver(vorna_xml_reader* reader) { return reader->error_message ? nullptr : reader->current; }

// Inside a handler the position is the start of the construct being reported. The position is read
// from the parser at the moment of the call, so the node must be made before the handler returns.
vorna_xml_node* make_read_node(vorna_xml_reader* reader, const char* name, const char* value, uint32_t type,
                               uint32_t aux = 0) {
  return make_node(reader->pool, VORNA_OBJECT_UNTRACKED, text_bytes(name), text_bytes(value), type, aux,
                   uint32_t(XML_GetCurrentLineNumber(reader->parser)),
                   uint32_t(XML_GetCurrentColumnNumber(reader->parser)));
}

// Appends a node read to the node receiving content; false when there is
// none or the node could not be made or stored (which stops the parse).
bool append_read_node(vorna_xml_reader* reader, vorna_xml_node* node) {
  vorna_xml_node* parent = receiver(reader);
  if (!parent) return false;
  // The tree takes a reference of its own, so the caller keeps the one it made and has to drop it.
  if (node && vorna_xml_node_append_child(parent, node)) return true;
  halt_out_of_memory(reader);
  return false;
}

// The node is made before anyone looks for a receiver; when there is none, the local reference
// frees it on return.
void read_leaf(vorna_xml_reader* reader, const char* name, const char* value, uint32_t type, uint32_t aux = 0) {
  node_ref node = node_ref::adopt(make_read_node(reader, name, value, type, aux));
  append_read_node(reader, node.get());
}

void XMLCALL on_element_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  vorna_xml_reader* reader = reader_of(user_data);
  if (!receiver(reader)) return;
  // depth counts the open elements below the pseudo-element, so 128 nested elements load and the
  // 129th stops the parse.
  if (reader->depth >= deepest_nesting) return halt(reader, too_deep);
  node_ref element = node_ref::adopt(make_read_node(reader, name, nullptr, VORNA_XML_ELEMENT));
  // The list runs name, value, name, value and ends with a null. An attribute that cannot be
  // stored drops the whole element, and append_read_node then finds null and stops the parse.
  for (const XML_Char** pair = attributes; element && *pair; pair += 2)
    if (!vorna_xml_node_add_attribute(element.get(), pair[0], pair[1])) element.reset();
  if (!append_read_node(reader, element.get())) return;
  // A borrowed pointer: the parent's children array keeps the element alive after the local
  // reference is gone.
  reader->current = element.get();
  ++reader->depth;
}

// Goes up one level. Above the pseudo-element there is null, which closes the document for further
// content.
void leave_current(vorna_xml_reader* reader) {
  if (vorna_xml_node* current = receiver(reader)) reader->current = current->parent;
}

void XMLCALL on_element_end(void* user_data, const XML_Char*) {
  vorna_xml_reader* reader = reader_of(user_data);
  leave_current(reader);
  if (reader->depth) --reader->depth;
}

void XMLCALL on_cdata_start(void* user_data) {
  vorna_xml_reader* reader = reader_of(user_data);
  node_ref section = node_ref::adopt(make_read_node(reader, nullptr, nullptr, VORNA_XML_CDATA));
  // The section becomes current, so the data that follows lands in it and not in a text node
  // beside it. depth stays the same, because elements cannot open inside a section.
  if (append_read_node(reader, section.get())) reader->current = section.get();
}

void XMLCALL on_cdata_end(void* user_data) { leave_current(reader_of(user_data)); }

// Expat may report one run of text in several calls, for instance around line ends and at chunk
// borders. Both branches append to what is already there, so the run still ends up in one node.
void XMLCALL on_character_data(void* user_data, const XML_Char* data, int length) {
  vorna_xml_reader* reader = reader_of(user_data);
  vorna_xml_node* current = receiver(reader);
  if (!current) return;
  if (current->type == VORNA_XML_CDATA) {
    if (!vorna_xml_node_append_text(current, data, uint64_t(length))) halt_out_of_memory(reader);
    return;
  }
  // Comes with a reference for the caller, released below, because the tree holds the node.
  vorna_xml_node* text = vorna_xml_node_add_chardata(current, data, uint64_t(length), 0);
  if (!text) return halt_out_of_memory(reader);
  vorna_object_release(text);
}

void XMLCALL on_comment(void* user_data, const XML_Char* data) {
  read_leaf(reader_of(user_data), data, nullptr, VORNA_XML_COMMENT);
}

void XMLCALL on_processing_instruction(void* user_data, const XML_Char* target, const XML_Char* data) {
  read_leaf(reader_of(user_data), target, data, VORNA_XML_PI);
}

void XMLCALL on_declaration(void* user_data, const XML_Char* version, const XML_Char* encoding, int standalone) {
  // Expat reports -1 for no standalone statement, 0 for no and 1 for yes; stored they are 0, 1 and
  // 2.
  auto aux = uint32_t(std::clamp(standalone + 1, 0, 2));
  read_leaf(reader_of(user_data), version, encoding, VORNA_XML_DECL, aux);
}

// Everything no other handler takes, among it references to entities of a
// document type declaration, which are therefore not expanded.
void XMLCALL on_default(void* user_data, const XML_Char* data, int length) {
  vorna_xml_reader* reader = reader_of(user_data);
  vorna_xml_node* current = receiver(reader);
  // Outside a CDATA section the data is dropped, so a document type declaration leaves no node in
  // the tree.
  if (current && current->type == VORNA_XML_CDATA && !vorna_xml_node_append_text(current, data, uint64_t(length)))
    halt_out_of_memory(reader);
}

// Keeps where the first failure happened: later chunks fail as well, but
// the first position is the one worth reporting.
int parse_failed(vorna_xml_reader* reader) {
  // When a handler called halt(), its reason is already stored and must not give way to expat's
  // general code for an aborted parse.
  if (!reader->error_message) keep_error(reader, XML_ErrorString(XML_GetErrorCode(reader->parser)));
  return vorna_fail(VORNA_ERROR_PARSE);
}

// The first data of a document opens the pseudo-element that holds it.
bool open_document(vorna_xml_reader* reader) {
  // An ordinary element without a parent. Declaration, comments and the top element all become its
  // children, so lookups and writing need no special case for a document.
  reader->document = make_read_node(reader, "ROOT", nullptr, VORNA_XML_ELEMENT);
  // document holds the reference; current only borrows it.
  reader->current = reader->document;
  reader->depth = 0;
  return reader->document != nullptr;
}

int feed(vorna_xml_reader* reader, const char* data, uint64_t length) {
  // Has to come before XML_Parse, whose handlers need a current node to append to.
  if (!reader->document && !open_document(reader)) return 0;
  constexpr uint64_t largest = 1u << 30;  // expat takes int lengths
  for (uint64_t done = 0; done < length;) {
    auto piece = int(std::min(length - done, largest));
    if (XML_Parse(reader->parser, data + done, piece, XML_FALSE) != XML_STATUS_OK) return parse_failed(reader);
    done += uint64_t(piece);
  }
  return 1;
}

// The parser learns that nothing follows, so a document cut short fails
// here instead of loading as whatever was read.
int finish(vorna_xml_reader* reader) {
  if (XML_Parse(reader->parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK) return parse_failed(reader);
  // Expat has accepted the document, so every element is closed and current is the pseudo-element.
  // This step makes it null.
  leave_current(reader);
  return 1;
}

void destroy_reader(vorna_object* object) {
  auto* reader = static_cast<vorna_xml_reader*>(object);
  // Drops the reader's own reference, so a tree that a caller got from vorna_xml_reader_document
  // lives on. Both fields are tested because creation may have stopped before they were filled.
  if (reader->document) vorna_object_release(std::exchange(reader->document, nullptr));
  if (reader->parser) XML_ParserFree(std::exchange(reader->parser, nullptr));
}

// The document is the one tree reference a reader holds; current points into the same tree without
// owning anything.
uint32_t visit_reader(vorna_object* object, vorna_visitor* visitor, void* argument) {
  return vorna_object_visit(static_cast<vorna_xml_reader*>(object)->document, visitor, argument);
}

void install_handlers(vorna_xml_reader* reader) {
  XML_Parser parser = reader->parser;
  // The handlers get this pointer back as user_data. It adds no reference, so the parser must not
  // run once the reader is gone.
  XML_SetUserData(parser, reader);
  XML_SetXmlDeclHandler(parser, on_declaration);
  XML_SetElementHandler(parser, on_element_start, on_element_end);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  XML_SetCharacterDataHandler(parser, on_character_data);
  XML_SetProcessingInstructionHandler(parser, on_processing_instruction);
  XML_SetCommentHandler(parser, on_comment);
  // The plain default handler, unlike its Expand variant, makes expat pass references to internal
  // entities through instead of replacing them.
  XML_SetDefaultHandler(parser, on_default);
}

}  // namespace

// ---------------------------------------------------------------------------
// Nodes

vorna_xml_node* vorna_xml_node_create(vorna_mempool* pool, uint32_t flags, const char* name, const char* value,
                                      uint32_t type, uint32_t aux, uint32_t line, uint32_t column) {
  return make_node(pool, flags, text_bytes(name), text_bytes(value), type, aux, line, column);
}

vorna_xml_node* vorna_xml_node_new(const char* name, const char* value, uint32_t type, uint32_t aux, uint32_t line,
                                   uint32_t column) {
  return vorna_xml_node_create(vorna_context_default_pool(), 0, name, value, type, aux, line, column);
}

vorna_xml_node* vorna_xml_node_clone(vorna_mempool* pool, uint32_t flags, vorna_xml_node* node) {
  if (!node) return fail_null<vorna_xml_node>(EINVAL);
  return clone_tree(pool, flags, node);
}

vorna_xml_node* vorna_xml_node_clone_new(vorna_xml_node* node) {
  return vorna_xml_node_clone(vorna_context_default_pool(), 0, node);
}

uint32_t vorna_xml_node_type(const vorna_xml_node* node) {
  // This result has 32 bits and no room for -1, so all ones stand for a null node.
  if (!node) return vorna_fail(EINVAL), 0xFFFFFFFFu;
  return node->type;
}

// Gives aux as stored, without looking at the type. For a declaration that was read it is 0 for no
// statement, 1 for no and 2 for yes.
int64_t vorna_xml_node_standalone(const vorna_xml_node* node) { return number_or_minus_one(node, &vorna_xml_node::aux); }

int64_t vorna_xml_node_line(const vorna_xml_node* node) { return number_or_minus_one(node, &vorna_xml_node::line); }

int64_t vorna_xml_node_column(const vorna_xml_node* node) { return number_or_minus_one(node, &vorna_xml_node::column); }

namespace {

// Clears the error when there is nothing to return, so callers can tell a top node or an unset
// name, null with error 0, from a bad argument, null with EINVAL.
template <class T>
T* retained_or_unset(T* object) {
  if (object) return retained(object);
  vorna_error_set(0);
  return nullptr;
}

}  // namespace

vorna_xml_node* vorna_xml_node_parent(vorna_xml_node* node) {
  if (!node) return fail_null<vorna_xml_node>(EINVAL);
  return retained_or_unset(node->parent);
}

vorna_string* vorna_xml_node_name(vorna_xml_node* node) {
  if (!node) return fail_null<vorna_string>(EINVAL);
  return retained_or_unset(node->name);
}

vorna_string* vorna_xml_node_value(vorna_xml_node* node) {
  if (!node) return fail_null<vorna_string>(EINVAL);
  return retained_or_unset(node->value);
}

int64_t vorna_xml_node_child_count(const vorna_xml_node* node) {
  if (!node) return vorna_fail(EINVAL), -1;
  return child_total(node);
}

vorna_xml_node* vorna_xml_node_child_at(vorna_xml_node* node, uint32_t index) {
  if (!node) return fail_null<vorna_xml_node>(EINVAL);
  if (index >= child_total(node)) return fail_null<vorna_xml_node>(ERANGE);
  return retained(child_of(node, index));
}

uint32_t vorna_xml_node_child_index(vorna_xml_node* node, vorna_xml_node* child) {
  // There are two failure values: 0xFFFFFFFE for a bad call, which includes a node that has no
  // children array yet, and 0xFFFFFFFF when the child is not in the list.
  if (!node || !child || !node->children) return vorna_fail(EINVAL), 0xFFFFFFFEu;
  int64_t at = position_of(node, child);
  return at < 0 ? 0xFFFFFFFFu : uint32_t(at);
}

int vorna_xml_node_swap_children(vorna_xml_node* node, uint32_t i, uint32_t j) {
  if (!node) return vorna_fail(EINVAL);
  if (i >= child_total(node) || j >= child_total(node)) return vorna_fail(ERANGE);
  // Only the slots trade places; parent links and references stay as they are. Equal indexes
  // change nothing.
  std::swap(node->children->items[i], node->children->items[j]);
  return 1;
}

vorna_xml_node* vorna_xml_node_find_child(vorna_xml_node* node, const char* name, uint32_t string_flags,
                                          uint32_t type_mask, uint32_t n) {
  if (!node) return fail_null<vorna_xml_node>(EINVAL);
  for (uint32_t i = 0; i < child_total(node); ++i) {
    vorna_xml_node* child = child_of(node, i);
    // Types are tested as bits, so one mask can admit several kinds of node.
    if (!(child->type & type_mask)) continue;
    if (name && vorna_string_compare_text(child->name, name, string_flags) != 0) continue;
    // Only children that passed both tests count. n is compared before it is lowered, so 0 gives
    // the first match and 1 the second.
    if (n-- == 0) return retained(child);
  }
  return fail_null<vorna_xml_node>(ENOENT);
}

int vorna_xml_node_append_child(vorna_xml_node* node, vorna_xml_node* child) {
  if (!node || !child || is_self_or_ancestor(child, node)) return vorna_fail(EINVAL);
  // Keeps the child alive between its old parent, whose array may hold the last reference, and the
  // new one.
  node_ref held = node_ref::borrow(child);
  // Detaching first also allows a move within one parent: with the children a, b, appending a
  // gives b, a. When storing fails after that, the child has already left its old parent.
  if (!detach(child) || !attach(node, child)) return 0;
  held.release();  // the children array holds this reference now
  return 1;
}

int vorna_xml_node_remove_child(vorna_xml_node* node, vorna_xml_node* child) {
  if (!node || !child) return vorna_fail(EINVAL);
  // The parent link is compared first, so a node from elsewhere is turned away without a search.
  int64_t at = child->parent == node ? position_of(node, child) : -1;
  if (at < 0) return vorna_fail(ENOENT);
  // Must precede the removal, which may destroy the child: destroy_node would otherwise follow the
  // link back into the list that is being changed.
  child->parent = nullptr;
  return vorna_array_remove(node->children, uint32_t(at));
}

int vorna_xml_node_append_text(vorna_xml_node* node, const void* bytes, uint64_t length) {
  if (!node || (!bytes && length)) return vorna_fail(EINVAL);
  // The bytes go to name whatever the type is, so on an element this lengthens the tag name.
  return ensure_name(node) && vorna_string_append_bytes(node->name, bytes, length);
}

vorna_xml_node* vorna_xml_node_add_chardata(vorna_xml_node* node, const void* bytes, uint64_t length, int cdata) {
  if (!node || (!bytes && length)) return fail_null<vorna_xml_node>(EINVAL);
  uint32_t type = cdata ? VORNA_XML_CDATA : VORNA_XML_TEXT;
  uint32_t count = child_total(node);
  node_ref target;
  // Only the last child is considered, and its type must be the same. Text after text is joined,
  // while text after an element or after a CDATA section starts a new node.
  if (count && child_of(node, count - 1)->type == type) {
    target = node_ref::borrow(child_of(node, count - 1));
  } else {
    target = node_ref::adopt(make_child_node(node, type));
    if (!target || !vorna_xml_node_append_child(node, target.get())) return nullptr;
  }
  if (!vorna_xml_node_append_text(target.get(), bytes, length)) return nullptr;
  // This reference belongs to the caller and comes on top of the one the tree holds.
  return target.release();
}

int vorna_xml_node_add_attribute(vorna_xml_node* node, const char* name, const char* value) {
  if (!node || !name) return vorna_fail(EINVAL);
  if (node->type != VORNA_XML_ELEMENT) return vorna_fail(ENOENT);
  return ensure_attributes(node) && vorna_nvlist_add(node->attributes, name, value);
}

vorna_string* vorna_xml_node_attribute(vorna_xml_node* node, const char* name) {
  if (!node || !name) return fail_null<vorna_string>(EINVAL);
  if (!node->attributes) return fail_null<vorna_string>(ENOENT);
  return vorna_nvlist_get(node->attributes, name);
}

int64_t vorna_xml_node_attribute_count(const vorna_xml_node* node) {
  if (!node) return vorna_fail(EINVAL), -1;
  return vorna_nvlist_count(node->attributes);
}

vorna_string* vorna_xml_node_attribute_name_at(vorna_xml_node* node, uint32_t index) {
  if (!node) return fail_null<vorna_string>(EINVAL);
  if (index >= vorna_nvlist_count(node->attributes)) return fail_null<vorna_string>(ERANGE);
  return vorna_nvlist_name_at(node->attributes, index);
}

vorna_string* vorna_xml_node_attribute_value_at(vorna_xml_node* node, uint32_t index) {
  if (!node) return fail_null<vorna_string>(EINVAL);
  if (index >= vorna_nvlist_count(node->attributes)) return fail_null<vorna_string>(ERANGE);
  return vorna_nvlist_value_at(node->attributes, index);
}

int vorna_xml_node_normalize_space(vorna_xml_node* node, int attributes) {
  if (!node) return vorna_fail(EINVAL);
  normalize(node, attributes != 0);
  return 1;
}

// The result carries a reference for the caller, but *last does not and must not be released.
vorna_xml_node* vorna_xml_node_lookup(vorna_xml_node* node, const char* path, char separator, const char** rest,
                                      vorna_xml_node** last) {
  if (!node || !path) return fail_null<vorna_xml_node>(EINVAL);
  return lookup_from(node, path, separator, lookup_trace{rest, last});
}

// Tries the whole path as nodes first and reads what is left as an attribute or text step. For
// "a/@id" the lookup enters a, finds no element called "@id" and fails with last at a and rest at
// "@id". A path that ends on an element gives ENOENT; its text needs a final "text()".
vorna_string* vorna_xml_node_get(vorna_xml_node* node, const char* path, char separator) {
  if (!node || !path) return fail_null<vorna_string>(EINVAL);
  const char* rest = path;
  vorna_xml_node* last = node;
  node_ref found = node_ref::adopt(vorna_xml_node_lookup(node, path, separator, &rest, &last));
  if (found) return holds_text(found.get()) ? text_of(found.get()) : fail_null<vorna_string>(ENOENT);
  if (vorna_error_get() != ENOENT) return nullptr;
  std::string_view unmatched(rest);
  if (unmatched.starts_with('@')) return attribute_step(last, unmatched.substr(1), separator);
  if (unmatched == "text()") return joined_text(last);
  return nullptr;
}

int vorna_xml_node_get_uint(vorna_xml_node* node, const char* path, char separator, uint32_t* value,
                            uint32_t fallback) {
  return typed_value(node, path, separator, value, fallback, read_decimal);
}

int vorna_xml_node_get_bool(vorna_xml_node* node, const char* path, char separator, uint32_t* value,
                            uint32_t fallback) {
  return typed_value(node, path, separator, value, fallback, read_yes_no);
}

// Adds to what the destination already holds, and a failed append may leave part of the path
// there.
int vorna_xml_node_path(vorna_xml_node* node, vorna_string* destination) {
  if (!node || !destination) return vorna_fail(EINVAL);
  return append_path(node, destination);
}

// ---------------------------------------------------------------------------
// Writing

int vorna_xml_node_write(vorna_xml_node* node, uint32_t depth, vorna_file* file) {
  // Nothing to write counts as success here, while vorna_xml_node_serialize refuses a null node.
  if (!node) return 1;
  if (!file) return vorna_fail(EINVAL);
  file_emitter out(file);
  bool emitted = out.emit(node, depth);
  // flush() stands first so that it runs even after a failed walk; with the operands exchanged,
  // the pieces gathered by then would stay unwritten.
  return out.flush() && emitted ? 1 : 0;
}

int vorna_xml_node_serialize(vorna_xml_node* node, uint32_t depth, vorna_xml_writer* writer) {
  if (!node || !writer || !writer->routine) return vorna_fail(EINVAL);
  return writer_emitter(writer).emit(node, depth);
}

int vorna_xml_node_to_string(vorna_xml_node* node, vorna_string* destination) {
  if (!destination) return vorna_fail(EINVAL);
  // The text is appended to the destination, and a walk that fails leaves there what it had added.
  vorna_xml_writer writer{append_piece, destination};
  return vorna_xml_node_serialize(node, 0, &writer);
}

void vorna_xml_node_dump(vorna_xml_node* node, uint32_t depth) {
  if (!node) return;
  dump_emitter().emit(node, depth);
}

// ---------------------------------------------------------------------------
// Reader

vorna_xml_reader* vorna_xml_reader_create(vorna_mempool* pool, uint32_t flags) {
  auto* reader = vorna_object_create_as<vorna_xml_reader>(pool, flags);
  if (!reader) return nullptr;
  reader->parser = nullptr;
  reader->pool = pool;
  reader->document = nullptr;
  reader->current = nullptr;
  reader->error_line = 0;
  reader->error_column = 0;
  reader->error_message = nullptr;
  reader->depth = 0;
  // From here on an early return drops the reader, and destroy_reader may then run, so the fields
  // it reads had to be set before.
  vorna::ref<vorna_xml_reader> made = vorna::ref<vorna_xml_reader>::adopt(reader);
  if (!vorna_object_set_destructor(reader, destroy_reader, visit_reader)) return nullptr;
  // No encoding is imposed: expat takes it from the document and assumes UTF-8 when nothing there
  // says otherwise.
  reader->parser = XML_ParserCreate(nullptr);
  if (!reader->parser) return fail_null<vorna_xml_reader>(ENOMEM);
  install_handlers(reader);
  return made.release();
}

vorna_xml_reader* vorna_xml_reader_new() { return vorna_xml_reader_create(vorna_context_default_pool(), 0); }

int vorna_xml_reader_parse(vorna_xml_reader* reader, const void* bytes, uint64_t length) {
  if (!reader) return vorna_fail(EINVAL);
  // A call without bytes is the end mark, so a caller that feeds a document in parts must not pass
  // an empty part before the last one.
  if (!bytes || !length) return finish(reader);
  return feed(reader, static_cast<const char*>(bytes), length);
}

int vorna_xml_reader_parse_file(vorna_xml_reader* reader, const char* path) {
  if (!reader || !path) return vorna_fail(EINVAL);
  vorna::ref<vorna_file> file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(reader->pool, path, VORNA_FILE_READ_ONLY | VORNA_FILE_READ, VORNA_OBJECT_UNTRACKED));
  if (!file) return 0;
  // Expat carries unfinished tokens over to the next call, so a tag or a character may be cut at
  // the end of the buffer.
  std::array<char, 1024> buffer;
  for (;;) {
    int64_t count = vorna_file_read(file.get(), buffer.data(), uint32_t(buffer.size()));
    if (count < 0) return 0;
    // At the end of the file count is 0, and this same call then runs finish(). The test for 0
    // comes after it, so 1 is returned only for a complete document.
    if (!vorna_xml_reader_parse(reader, buffer.data(), uint64_t(count))) return 0;
    if (count == 0) return 1;
  }
}

vorna_xml_node* vorna_xml_reader_document(vorna_xml_reader* reader) {
  if (!reader) return fail_null<vorna_xml_node>(EINVAL);
  // Also answers before the end of a parse or after a failed one, with the tree as far as it was
  // read. Whether it is complete shows only in the results of the parse calls. Before the first
  // data it gives null with error 0.
  return retained_or_unset(reader->document);
}

int64_t vorna_xml_reader_error_line(const vorna_xml_reader* reader) { return number_or_minus_one(reader, &vorna_xml_reader::error_line); }

int64_t vorna_xml_reader_error_column(const vorna_xml_reader* reader) { return number_or_minus_one(reader, &vorna_xml_reader::error_column); }

const char* vorna_xml_reader_error_message(const vorna_xml_reader* reader) {
  if (!reader) return fail_null<const char>(EINVAL);
  // An empty text means that no failure was recorded. The pointer is not the caller's to free.
  return reader->error_message ? reader->error_message : "";
}

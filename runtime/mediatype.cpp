/*
 * Parses a header value into a type string and a parameter list, and matches one parsed value
 * against another. The scanner moves once through the text and hands out views into it, which the
 * parser copies into the object's string and list. Creation builds both members, then parses, and
 * gives up the whole object if a step fails. Matching is one-sided: it walks the parameters of the
 * left value and looks for them in the right.
 */
#include "runtime/mediatype.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace {

// Walks a header value: blanks are spaces and tabs, tokens are runs of
// bytes above 32 (those from 128 up included).
class header_scanner {
 public:
  // The text is borrowed, not copied: it must be NUL-terminated and outlive the views returned.
  explicit header_scanner(const char* text) : at_(text) {}

  bool at_end() const { return *at_ == '\0'; }
  char peek() const { return *at_; }
  void skip() { ++at_; }
  void skip_blanks() {
    while (*at_ == ' ' || *at_ == '\t') ++at_;
  }
  // Blanks, control bytes and the NUL end a token as well as the stops do, so the result may be
  // empty. Without the unsigned cast, bytes from 128 up would be negative where char is signed and
  // would end it too.
  std::string_view token(std::string_view stops) {
    const char* start = at_;
    while (static_cast<unsigned char>(*at_) > 32 && stops.find(*at_) == std::string_view::npos) ++at_;
    return {start, size_t(at_ - start)};
  }
  // From an opening double quote to the closing one (or the end of the
  // text), which is passed. A backslash keeps the byte after it in the
  // value, and stays there itself.
  std::string_view quoted() {
    // The two-byte step needs a byte after the backslash, so a backslash at the very end cannot
    // carry the scan past the NUL.
    const char* start = ++at_;
    while (*at_ && *at_ != '"') at_ += (at_[0] == '\\' && at_[1]) ? 2 : 1;
    std::string_view value(start, size_t(at_ - start));
    if (*at_ == '"') ++at_;
    return value;
  }

 private:
  const char* at_;
};

// What follows a parameter name: nothing, ";" or "=" and a value. False for
// any other byte.
bool read_parameter_value(header_scanner& in, std::string_view& value) {
  value = "";
  if (in.at_end()) return true;
  char next = in.peek();
  if (next != ';' && next != '=') return false;
  in.skip();
  if (next == '=') value = in.peek() == '"' ? in.quoted() : in.token(";\"");
  return true;
}

// Names and values are both compared under the caller's flags, with the wanted entry as the left
// operand.
bool has_equal_parameter(vorna_nvlist* list, const vorna_nvlist_entry* wanted, uint32_t flags) {
  for (uint32_t i = 0; i < vorna_recarray_count(list->entries); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(list->entries, i);
    if (vorna_string_compare(wanted->name, entry->name, flags) == 0 &&
        vorna_string_compare(wanted->value, entry->value, flags) == 0)
      return true;
  }
  return false;
}

// Accepts null members, since creation may fail after making just one of them.
void destroy_mediatype(vorna_object* object) {
  auto* mediatype = static_cast<vorna_mediatype*>(object);
  if (mediatype->parameters) vorna_object_release(std::exchange(mediatype->parameters, nullptr));
  if (mediatype->type) vorna_object_release(std::exchange(mediatype->type, nullptr));
}

uint32_t visit_mediatype(vorna_object* object, vorna_visitor* visitor, void* argument) {
  auto* mediatype = static_cast<vorna_mediatype*>(object);
  return vorna_object_visit(mediatype->type, visitor, argument) &&
         vorna_object_visit(mediatype->parameters, visitor, argument);
}

}  // namespace

vorna_mediatype* vorna_mediatype_create(vorna_mempool* pool, uint32_t flags, const char* text) {
  auto* mediatype = vorna_object_create_as<vorna_mediatype>(pool, flags);
  if (!mediatype) return nullptr;
  mediatype->type = vorna_string_create(mediatype->pool, VORNA_OBJECT_UNTRACKED, nullptr);
  mediatype->parameters = vorna_nvlist_create(mediatype->pool, VORNA_OBJECT_UNTRACKED, 1);
  // The destructor is set first in this chain, so that when a member is missing or the text does
  // not parse, the release below also frees what was made.
  bool made = vorna_object_set_destructor(mediatype, destroy_mediatype, visit_mediatype) && mediatype->type &&
              mediatype->parameters && vorna_mediatype_parse(mediatype, text);
  if (!made) {
    vorna_object_release(mediatype);
    return nullptr;
  }
  return mediatype;
}

vorna_mediatype* vorna_mediatype_new(const char* text) {
  return vorna_mediatype_create(vorna_context_default_pool(), 0, text);
}

int vorna_mediatype_parse(vorna_mediatype* mediatype, const char* text) {
  if (!mediatype) return vorna_fail(EINVAL);
  // The old content goes before the text is checked, so even a null text leaves the object
  // emptied.
  vorna_string_clear(mediatype->type);
  if (!vorna_nvlist_remove_range(mediatype->parameters, 0, vorna_nvlist_count(mediatype->parameters))) return 0;
  if (!text) return vorna_fail(EINVAL);

  header_scanner in(text);
  in.skip_blanks();
  std::string_view type = in.token(";");
  if (type.empty()) return vorna_fail(EINVAL);
  if (!vorna_string_append_bytes(mediatype->type, type.data(), type.size())) return 0;
  for (;;) {
    in.skip_blanks();
    if (in.at_end()) return 1;
    if (in.peek() != ';') return vorna_fail(EINVAL);
    in.skip();
    in.skip_blanks();
    std::string_view name = in.token("=;");
    // An empty name passes over doubled or trailing semicolons: in "a/b;;c=1" the second ";" gives
    // no name and the next turn reads c.
    if (name.empty()) continue;
    in.skip_blanks();
    std::string_view value;
    if (!read_parameter_value(in, value)) return vorna_fail(EINVAL);
    if (!vorna_nvlist_set_bytes(mediatype->parameters, name.data(), name.size(), value.data(), value.size()))
      return 0;
  }
}

int32_t vorna_mediatype_match(const vorna_mediatype* a, const vorna_mediatype* b, uint32_t flags) {
  if (!a || !b) return -1;
  if (flags & VORNA_STRING_SWAP) {
    // The exchange is done once here and the flag dropped, so the string compares below do not see
    // it.
    std::swap(a, b);
    flags &= ~uint32_t(VORNA_STRING_SWAP);
  }
  if (vorna_string_compare(a->type, b->type, flags) != 0) return -1;
  // Extra parameters in b do not matter: with no flags "text/html" matches
  // "text/html;charset=utf-8", while the reverse gives -1.
  for (uint32_t i = 0; i < vorna_recarray_count(a->parameters->entries); ++i)
    if (!has_equal_parameter(b->parameters, vorna_recarray_at<vorna_nvlist_entry>(a->parameters->entries, i), flags))
      return -1;
  return 0;
}

// The transaction's header lists and its request body held in memory.
#include <algorithm>
#include <cerrno>
#include <charconv>

#include "http/body.h"
#include "http/trans.h"
#include "http/trans_parts.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/file.h"
#include "runtime/nvlist.h"
#include "runtime/token.h"

using namespace vorna::trans_parts;

namespace {

constexpr uint32_t pattern_flags = VORNA_STRING_WILDCARD | VORNA_STRING_NOCASE;

using list_operation = int (*)(vorna_nvlist* list, const char* name, const char* value);

int append_with_comma(vorna_nvlist* list, const char* name, const char* value) {
  return vorna_nvlist_append_value(list, name, value, ", ");
}

// Every header that goes out is first checked to be a token name and a
// value without control bytes, so nothing can split the head.
int checked(vorna_trans* trans, vorna_nvlist* vorna_trans::*list, const char* name, const char* value,
            list_operation operation) {
  if (!trans || !name || !value) return vorna_fail(EINVAL);
  if (!vorna_httptoken_check_header(name, value)) return 0;
  return operation(trans->*list, name, value);
}

int remove_matching(vorna_trans* trans, vorna_nvlist* vorna_trans::*list, const char* pattern) {
  if (!trans || !pattern) return vorna_fail(EINVAL);
  return vorna_nvlist_remove(trans->*list, pattern, pattern_flags);
}

// A length as header text, in decimal.
struct decimal {
  char text[24];
  explicit decimal(uint64_t value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0'; }
};

// Names mostly come spelt as asked, which one byte compare settles.
bool same_name(const vorna_nvlist* list, std::string_view have, std::string_view wanted) {
  return have == wanted || (!list->case_sensitive && vorna_ascii_iequals(have, wanted));
}

// One bit per name length (modulo 64) among the names asked for.
uint64_t length_bit(size_t length) { return uint64_t(1) << (length & 63); }

// Names already found (in a list looked at before) keep their value, so each
// gets the first entry in the order the lists are read. An entry whose name
// has none of the asked names' lengths (most of them) is passed over
// without a comparison.
void peek_into(vorna_nvlist* list, const std::string_view* names, vorna_string** values, uint32_t count) {
  uint64_t lengths = 0;
  for (uint32_t n = 0; n < count; ++n) lengths |= length_bit(names[n].size());
  vorna_recarray* array = list->entries;
  auto* entries = reinterpret_cast<const vorna_nvlist_entry*>(array->data);
  for (uint32_t i = 0; i < array->count; ++i) {
    std::string_view name = vorna_string_view(entries[i].name);
    if (!(lengths & length_bit(name.size()))) continue;
    for (uint32_t n = 0; n < count; ++n) {
      if (!values[n] && name.size() == names[n].size() && same_name(list, name, names[n]))
        values[n] = entries[i].value;
    }
  }
}

// `fits`: the text is known to pass the check every header value gets.
int store_content_type(vorna_trans* trans, const char* text, bool fits) {
  // The type a response already has (its lookup sets it, then its handler
  // again) is in place, checked when it was set.
  vorna_string* present = vorna_nvlist_peek(trans->response_headers, "Content-Type");
  std::string_view type(text);
  if (present && vorna_string_view(present) == type && vorna_string_view(trans->content_type) == type) return 1;
  // The name is our own token; the value, wherever it came from, is checked.
  if (!fits && !vorna_httptoken_check_header(nullptr, text)) return 0;
  // A type not yet set is appended without a second search.
  int stored = present ? vorna_nvlist_set_bytes(trans->response_headers, "Content-Type", 12, type.data(), type.size())
                       : vorna_nvlist_add_bytes(trans->response_headers, "Content-Type", 12, type.data(), type.size());
  return stored && vorna_string_assign_text(trans->content_type, text);
}

// A decoded body arrives a piece at a time: room grows by doubling, or
// every piece would copy the whole body again, but never past the bound.
bool keep_in_memory(vorna_string* body, const char* bytes, uint64_t length) {
  if (!length) return true;
  uint64_t held = vorna_string_length(body);
  if (held + length >= body->capacity &&
      !vorna_string_reserve(body, std::min(std::max(held + length, 2 * held), VORNA_BODY_MEMORY_BOUND + 1)))
    return false;
  return vorna_string_append_bytes(body, bytes, length) == 1;
}

// What lies past the memory bound waits in a file with no name, so that a
// body of any size costs the process no more memory than the bound.
bool spool(vorna_trans* trans, const char* bytes, uint64_t length) {
  if (!length) return true;
  if (!trans->body_spool && !(trans->body_spool = vorna_file_create_anonymous(trans->pool, VORNA_OBJECT_UNTRACKED)))
    return false;
  return vorna_file_write(trans->body_spool, bytes, length) == 1;
}

}  // namespace

void vorna_trans_peek_request_headers(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                      uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) values[n] = nullptr;
  if (trans) peek_into(trans->request_headers, names, values, count);
}

void vorna_trans_peek_response_headers(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                       uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) values[n] = nullptr;
  if (!trans) return;
  peek_into(trans->response_headers, names, values, count);
  peek_into(trans->kept_headers, names, values, count);
}

void vorna_trans_peek_response_list(vorna_trans* trans, const std::string_view* names, vorna_string** values,
                                    uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) values[n] = nullptr;
  if (trans) peek_into(trans->response_headers, names, values, count);
}

vorna_string* vorna_trans_request_header(vorna_trans* trans, const char* name) {
  if (!trans || !name) return vorna_fail(EINVAL), nullptr;
  return vorna_nvlist_get(trans->request_headers, name);
}

int vorna_trans_has_request_header(vorna_trans* trans, const char* name) {
  if (!trans || !name) return vorna_fail(EINVAL);
  return vorna_nvlist_find(trans->request_headers, name, 0, 1) >= 0 ? 1 : 0;
}

int vorna_trans_set_request_header(vorna_trans* trans, const char* name, const char* value) {
  if (!checked(trans, &vorna_trans::request_headers, name, value, vorna_nvlist_set)) return 0;
  if (vorna_ascii_iequals(name, "Transfer-Encoding")) trans->request_coding = 1;
  return 1;
}

int vorna_trans_remove_request_headers(vorna_trans* trans, const char* pattern) {
  return remove_matching(trans, &vorna_trans::request_headers, pattern);
}

int vorna_trans_copy_request_headers(vorna_trans* trans, vorna_trans* other) {
  if (!trans || !other) return vorna_fail(EINVAL);
  trans->request_coding |= other->request_coding;
  return vorna_nvlist_set_all(trans->request_headers, other->request_headers);
}

int vorna_trans_inherit_request_headers(vorna_trans* trans, vorna_trans* other) {
  int copied = vorna_trans_copy_request_headers(trans, other);
  if (trans) vorna_trans_drop_body_headers(trans);
  return copied;
}

int vorna_trans_drop_body_headers(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL);
  vorna_nvlist_remove(trans->request_headers, "Content-*", pattern_flags);
  vorna_nvlist_remove(trans->request_headers, "If-*", pattern_flags);
  trans->body_length = 0;
  trans->body_read = 0;
  return 1;
}

int vorna_trans_export_request_headers(vorna_trans* trans, vorna_nvlist* list) {
  if (!trans || !list) return vorna_fail(EINVAL);
  return vorna_nvlist_set_all(list, trans->request_headers);
}

int vorna_trans_append_body(vorna_trans* trans, const void* bytes, uint64_t length) {
  if (!trans) return vorna_fail(EINVAL);
  if (!bytes) {
    vorna_drop(trans->memory_body);
    vorna_drop(trans->body_spool);
    return 1;
  }
  if (!trans->memory_body) {
    if (!(trans->memory_body = make_string(trans, nullptr))) return 0;
    trans->body_length = 0;
    trans->body_read = 0;
    trans->body_unsized = 0;
    vorna_nvlist_remove(trans->request_headers, "Transfer-Encoding", VORNA_STRING_NOCASE);
  }
  auto* next = static_cast<const char*>(bytes);
  uint64_t held = vorna_string_length(trans->memory_body);
  uint64_t to_memory = held < VORNA_BODY_MEMORY_BOUND ? std::min(length, VORNA_BODY_MEMORY_BOUND - held) : 0;
  if (!keep_in_memory(trans->memory_body, next, to_memory) || !spool(trans, next + to_memory, length - to_memory))
    return 0;
  trans->body_length += length;
  return vorna_trans_set_request_header(trans, "Content-Length", decimal(trans->body_length).text);
}

int vorna_trans_clear_body(vorna_trans* trans) {
  static const char nothing[1] = {0};
  // Any body held so far goes first, so that the length starts again at 0.
  if (trans) {
    vorna_drop(trans->memory_body);
    vorna_drop(trans->body_spool);
  }
  return vorna_trans_append_body(trans, nothing, 0);
}

uint64_t vorna_trans_body_length(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), 0xFFFFFFFFu;
  return trans->body_length;
}

int vorna_trans_add_response_header(vorna_trans* trans, const char* name, const char* value) {
  return checked(trans, &vorna_trans::response_headers, name, value, vorna_nvlist_add);
}

int vorna_trans_set_response_header(vorna_trans* trans, const char* name, const char* value) {
  return checked(trans, &vorna_trans::response_headers, name, value, vorna_nvlist_set);
}

int vorna_trans_append_response_header(vorna_trans* trans, const char* name, const char* value) {
  return checked(trans, &vorna_trans::response_headers, name, value, append_with_comma);
}

int vorna_trans_add_kept_header(vorna_trans* trans, const char* name, const char* value) {
  return checked(trans, &vorna_trans::kept_headers, name, value, vorna_nvlist_add);
}

int vorna_trans_set_kept_header(vorna_trans* trans, const char* name, const char* value) {
  return checked(trans, &vorna_trans::kept_headers, name, value, vorna_nvlist_set);
}

vorna_string* vorna_trans_response_header(vorna_trans* trans, const char* name) {
  if (!trans || !name) return vorna_fail(EINVAL), nullptr;
  vorna_string* value = vorna_nvlist_get(trans->response_headers, name);
  return value ? value : vorna_nvlist_get(trans->kept_headers, name);
}

int vorna_trans_has_response_header(vorna_trans* trans, const char* name) {
  if (!trans || !name) return vorna_fail(EINVAL);
  return vorna_nvlist_find(trans->response_headers, name, 0, 1) >= 0 ||
                 vorna_nvlist_find(trans->kept_headers, name, 0, 1) >= 0
             ? 1
             : 0;
}

int vorna_trans_remove_response_headers(vorna_trans* trans, const char* pattern) {
  return remove_matching(trans, &vorna_trans::response_headers, pattern);
}

int vorna_trans_remove_kept_headers(vorna_trans* trans, const char* pattern) {
  return remove_matching(trans, &vorna_trans::kept_headers, pattern);
}

int vorna_trans_copy_response_headers(vorna_trans* trans, vorna_trans* other) {
  if (!trans || !other) return vorna_fail(EINVAL);
  return vorna_nvlist_set_all(trans->kept_headers, other->kept_headers) &&
         vorna_nvlist_set_all(trans->response_headers, other->response_headers);
}

int vorna_trans_set_content_type(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  return store_content_type(trans, text, false);
}

int vorna_trans_set_fitting_content_type(vorna_trans* trans, const char* text) {
  if (!trans || !text) return vorna_fail(EINVAL);
  return store_content_type(trans, text, true);
}

int vorna_trans_set_content_length(vorna_trans* trans, uint64_t length) {
  if (!trans) return vorna_fail(EINVAL);
  // Our own digits: the check every other header value gets has nothing to find here.
  char text[24];
  auto digits = std::to_chars(text, text + sizeof text, length);
  return vorna_nvlist_set_bytes(trans->response_headers, "Content-Length", 14, text, uint64_t(digits.ptr - text));
}

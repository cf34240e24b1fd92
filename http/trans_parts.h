// What the sources of the transaction share among themselves.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/trans.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace vorna::trans_parts {

// The strings and lists of a transaction live in its pool and belong to it
// alone, so they stay out of every tracker.
constexpr uint32_t part_flags = VORNA_OBJECT_UNTRACKED;

inline vorna_string* make_string(vorna_trans* trans, const char* text) {
  return vorna_string_create(trans->pool, part_flags, text);
}

// The bytes go into the string's own block, made in one step.
inline vorna_string* make_string(vorna_trans* trans, std::string_view bytes) {
  return vorna_string_create_bytes(trans->pool, part_flags, bytes.data(), bytes.size());
}

// A new reference to a field's string for the caller.
inline vorna_string* hand_out(vorna_string* string) {
  if (!string) return nullptr;
  vorna_object_retain(string);
  return string;
}

// A getter's new reference to one string field, EINVAL for no transaction.
template <vorna_string* vorna_trans::*field>
vorna_string* hand_out_field(vorna_trans* trans) {
  if (!trans) return vorna_fail(EINVAL), nullptr;
  return hand_out(trans->*field);
}

}  // namespace vorna::trans_parts

namespace vorna::trans_parts {

// Output areas come from the transaction's pool; with the process heap as
// pool they must be given back one by one.
void free_area(vorna_trans* trans, vorna_trans_buffer& buffer);
void free_output(vorna_trans* trans);

}  // namespace vorna::trans_parts

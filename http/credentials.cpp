/*
 * Turns Basic authentication data into strings and back, through reference-counted temporaries
 * that are freed on every return path. Both token readers go through decode_token, which checks
 * the alphabet, the padding and the decoded text before either of them appends to a caller's
 * string. The transaction functions write the challenge, split the request header and record the
 * user, and they build their new strings completely before changing the transaction. Text bound
 * for a header or the user field is converted from UTF-8 to ISO-8859-1 on the way.
 */
#include "http/credentials.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "http/trans.h"
#include "http/trans_parts.h"
#include "runtime/codec.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

using namespace vorna::trans_parts;

namespace {

using string_ref = vorna::ref<vorna_string>;

constexpr char latin1_replacement = '?';

string_ref scratch(vorna_trans* trans) { return string_ref::adopt(make_string(trans, nullptr)); }

int append_latin1(vorna_string* out, const char* utf8) {
  return vorna_utf_append_latin1(out, utf8, std::strlen(utf8), 0, latin1_replacement);
}

bool in_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four, "=" only as the padding of the last one. The
// runtime's decoder skips whatever lies outside the alphabet, so a token is
// checked here before it is decoded.
bool is_padded_base64(std::string_view token) {
  if (token.empty() || token.size() % 4 != 0) return false;
  // At most two "=" count as padding, and the loop tests the rest: "YTo=" has three characters
  // checked, while "====" fails because its first "=" is not in the alphabet.
  size_t padding = token.ends_with("==") ? 2 : token.ends_with('=') ? 1 : 0;
  for (size_t i = 0; i < token.size() - padding; ++i) {
    if (!in_base64_alphabet(token[i])) return false;
  }
  return true;
}

// The decoded text of a token, or null (EINVAL) when it is no Basic token.
string_ref decode_token(const vorna_string* token) {
  if (!token || !is_padded_base64(vorna_string_view(token))) return vorna_fail(EINVAL), string_ref();
  string_ref text = string_ref::adopt(vorna_string_new(nullptr));
  if (!text || !vorna_codec_base64_decode(text.get(), token)) return string_ref();
  std::string_view bytes = vorna_string_view(text.get());
  // vorna_http_basic_decode relies on this colon: without one, its colon + 1 would wrap to 0 and
  // the whole text would become the password. An empty user or password passes, so ":" alone is
  // accepted.
  if (bytes.find(':') == std::string_view::npos || bytes.find('\0') != std::string_view::npos) {
    return vorna_fail(EINVAL), string_ref();
  }
  return text;
}

int append_view(vorna_string* out, std::string_view bytes) {
  // A null destination counts as success, which lets a caller ask for only one half.
  return !out || vorna_string_append_bytes(out, bytes.data(), bytes.size());
}

}  // namespace

int vorna_trans_basic_challenge(vorna_trans* trans, const char* realm) {
  if (!trans || !realm) return vorna_fail(EINVAL);
  string_ref value = scratch(trans);
  if (!value || !vorna_string_append_text(value.get(), "Basic Realm=\"") || !append_latin1(value.get(), realm) ||
      !vorna_string_append_text(value.get(), "\"")) {
    return 0;
  }
  // The header goes first, so a failure here leaves the status as it was.
  if (!vorna_trans_set_kept_header(trans, "WWW-Authenticate", vorna_string_text(value.get()))) return 0;
  return vorna_trans_set_status(trans, 401);
}

int vorna_trans_authorization(vorna_trans* trans, vorna_string* scheme, vorna_string* credentials) {
  if (!trans || !scheme || !credentials) return vorna_fail(EINVAL);
  vorna_string* value = vorna_nvlist_peek(trans->request_headers, "authorization");
  if (!value) return 1;
  // From here on the header exists, so a blank value leaves both strings empty, with result 1.
  vorna_string_clear(scheme);
  vorna_string_clear(credentials);
  uint64_t start = vorna_string_skip_blanks(value, 0);
  if (start == VORNA_STRING_NPOS) return 1;
  uint64_t length = vorna_string_word_length(value, start);
  if (!vorna_string_append_substring(scheme, value, start, length)) return 0;
  // For "Basic  YTpi" with two blanks, start is 0, length 5 and rest 7, so the last 4 of 11 bytes
  // are copied.
  uint64_t rest = vorna_string_skip_blanks(value, start + length);
  if (rest == VORNA_STRING_NPOS) return 1;
  return vorna_string_append_substring(credentials, value, rest, value->length - rest);
}

int vorna_trans_set_auth(vorna_trans* trans, const char* type, const char* user) {
  if (!trans || !type || !user) return vorna_fail(EINVAL);
  string_ref type_copy = string_ref::adopt(make_string(trans, type));
  string_ref user_copy = scratch(trans);
  if (!type_copy || !user_copy || !append_latin1(user_copy.get(), user)) return 0;
  // Both copies exist by now, so a failed allocation or conversion keeps the earlier pair intact.
  vorna_drop(trans->auth_type);
  vorna_drop(trans->user);
  trans->auth_type = type_copy.release();
  trans->user = user_copy.release();
  return 1;
}

int vorna_http_basic_decode(const vorna_string* token, vorna_string* user, vorna_string* password) {
  string_ref text = decode_token(token);
  if (!text) return 0;
  std::string_view bytes = vorna_string_view(text.get());
  // The first colon divides the text: "a:b:c" gives user "a" and password "b:c".
  size_t colon = bytes.find(':');
  return append_view(user, bytes.substr(0, colon)) && append_view(password, bytes.substr(colon + 1));
}

int vorna_http_basic_latin1_token(const vorna_string* token, vorna_string* out) {
  if (!out) return vorna_fail(EINVAL);
  string_ref text = decode_token(token);
  string_ref latin1 = string_ref::adopt(vorna_string_new(nullptr));
  // User, colon and password are converted in one go; the UTF-8 bytes C3 A9 become the single byte
  // E9.
  if (!text || !latin1 ||
      !vorna_utf_append_latin1(latin1.get(), text->data, text->length, 0, latin1_replacement)) {
    return 0;
  }
  return vorna_codec_base64_append(out, latin1->data, latin1->length, 1, 0, 0);
}

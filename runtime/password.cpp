/*
 * Turns a user name and password into one digest by passing them through a chain of temporary
 * strings, each step reading the string filled before it.
 */
#include "runtime/password.h"

#include <cerrno>

#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/md5.h"
#include "runtime/object.h"
#include "runtime/string.h"

vorna_string* vorna_codec_password_digest(const vorna_string* user, const vorna_string* password) {
  if (!user || !password) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  auto credentials = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto latin1 = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto encoded = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  auto digest = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!credentials || !latin1 || !encoded || !digest) return nullptr;
  if (!vorna_string_append(credentials.get(), user) || !vorna_string_append_text(credentials.get(), ":") ||
      !vorna_string_append(credentials.get(), password))
    return nullptr;
  if (!vorna_utf_append_latin1(latin1.get(), credentials->data, credentials->length, 0, '?')) return nullptr;
  // User "a" with password "b" gives "YTpi" here; the MD5 is taken of that text, not of "a:b".
  if (!vorna_codec_base64_encode(encoded.get(), latin1.get())) return nullptr;
  if (!vorna_md5_append_hex(digest.get(), encoded.get())) return nullptr;
  // The caller takes over this reference; the three intermediate strings are released on return.
  return digest.release();
}

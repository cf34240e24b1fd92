/*
 * Splits text of the form name=value&name=value into entries added to a name-value list. It cuts
 * at each ampersand, then cuts each piece at its first equals sign, and only then decodes the two
 * halves if asked, so an encoded separator stays part of the data. A piece that cannot be added
 * turns the result to 0 but does not stop the pieces after it.
 */
#include "runtime/form.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

int add_raw(vorna_nvlist* list, std::string_view name, std::string_view value) {
  return vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size());
}

// Scratch strings for the decoded name and value, kept over all pieces.
class form_decoder {
 public:
  // Creating either string may fail, so ok() must be checked before add() is used.
  form_decoder()
      : name_(vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr))),
        value_(vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr))) {}
  bool ok() const { return name_ && value_; }

  int add(vorna_nvlist* list, std::string_view name, std::string_view value) {
    if (!decode(name_.get(), name) || !decode(value_.get(), value)) return 0;
    return add_raw(list, vorna_string_view(name_.get()), vorna_string_view(value_.get()));
  }

 private:
  static int decode(vorna_string* scratch, std::string_view bytes) {
    // Without this the new text would be joined to that of the previous piece.
    vorna_string_clear(scratch);
    return vorna_string_append_bytes(scratch, bytes.data(), bytes.size()) && vorna_codec_form_decode(scratch);
  }

  vorna::ref<vorna_string> name_;
  vorna::ref<vorna_string> value_;
};

int add_piece(vorna_nvlist* list, std::string_view piece, form_decoder* decoder) {
  size_t equals = piece.find('=');
  std::string_view name = piece.substr(0, equals);
  std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
  return decoder ? decoder->add(list, name, value) : add_raw(list, name, value);
}

}  // namespace

int vorna_http_parse_form(vorna_nvlist* list, const vorna_string* text, int decode) {
  if (!list) return vorna_fail(EINVAL);
  std::optional<form_decoder> decoder;
  if (decode && !decoder.emplace().ok()) return 0;
  std::string_view bytes = vorna_string_view(text);
  int all_added = 1;
  // For "a=1&b", of size 5, pieces start at 0 and 4; start then becomes 6 and the loop ends. A
  // trailing ampersand gives one last empty piece, which is skipped.
  for (size_t start = 0; start <= bytes.size();) {
    size_t amp = std::min(bytes.find('&', start), bytes.size());
    std::string_view piece = bytes.substr(start, amp - start);
    // Empty pieces and those without a name, such as "=x", are dropped and do not count as
    // failures.
    if (!piece.empty() && piece[0] != '=' && !add_piece(list, piece, decoder ? &*decoder : nullptr)) all_added = 0;
    start = amp + 1;
  }
  return all_added;
}

int vorna_http_parse_form_decoded(vorna_nvlist* list, const vorna_string* text) {
  return vorna_http_parse_form(list, text, 1);
}

// Arbitrary bytes through the URL splitters, the request-URI parser and the
// path splitter and normalisers. Besides the sanitizers' findings it stops
// on a normalised path that still holds a ".." piece (one that could climb
// out of a document root) and on a parsed request path that broke its
// promises (a leading "/", valid UTF-8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/codec.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/url.h"

namespace {

using text = vorna::ref<vorna_string>;

// Copies the bytes into a new string that the returned reference owns, so callers never release it
// by hand. Failing to create or fill it aborts the run, so callers use the result unchecked.
text make(std::string_view bytes) {
  text string = text::adopt(vorna_string_new(nullptr));
  if (!string || !vorna_string_append_bytes(string.get(), bytes.data(), bytes.size())) abort();
  return string;
}

void fail_with(const char* what, const vorna_string* string) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, int(vorna_string_length(string)), vorna_string_text(string));
  abort();
}

// Compares whole pieces between slashes, so "a..b" and "..." pass, while "/a/../b" gives "", "a",
// then ".." and stops the run.
void expect_no_dot_dot(const char* what, const vorna_string* path) {
  std::string_view rest = vorna_string_view(path);
  while (true) {
    size_t slash = rest.find('/');
    // With no slash left, the count is npos and substr takes the whole remainder, so a trailing
    // ".." is caught before the return below.
    if (rest.substr(0, slash) == "..") fail_with(what, path);
    if (slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
  }
}

void split_urls(const vorna_string* input) {
  text prefix = make(""), rest = make(""), scheme = make(""), host = make("");
  uint32_t port = 0;
  vorna_url_split_scheme(input, prefix.get(), rest.get());
  // The port is judged only when the split succeeds; its 32-bit type lets a value such as 65536
  // show up instead of wrapping to 0.
  if (vorna_url_split(input, nullptr, nullptr, scheme.get(), host.get(), &port, rest.get()) && port > 65535)
    fail_with("port out of range", input);
}

void parse_request(const vorna_string* input) {
  text path = make(""), query = make("");
  // Refusing the input is a valid outcome; the promises below bind only paths the parser accepted.
  if (!vorna_url_parse_query(input, path.get(), query.get())) return;
  if (vorna_string_char_at(path.get(), 0) != '/' || !vorna_utf_is_valid(path.get(), 0))
    fail_with("bad request path", path.get());
  text canonical = make("");
  if (!vorna_path_canonical(canonical.get(), path.get())) abort();
  expect_no_dot_dot("canonical request path", canonical.get());
}

// Takes the raw input, not a parsed request path, so the normalisers also meet bytes that
// parse_request turns away.
void normalise_paths(const vorna_string* input) {
  text root = make(""), directory = make(""), name = make(""), extension = make("");
  vorna_path_split(input, root.get(), directory.get(), name.get(), extension.get());
  text normal = make(""), canonical = make("");
  if (!vorna_path_normalize(normal.get(), input, '/') || !vorna_path_canonical(canonical.get(), input)) abort();
  expect_no_dot_dot("normalised path", normal.get());
  expect_no_dot_dot("canonical path", canonical.get());
  // Normalising must be idempotent: a second pass over its own result may change nothing. A
  // mismatch reports the original input, which reproduces it.
  text again = make("");
  vorna_path_normalize(again.get(), normal.get(), '/');
  if (vorna_string_view(again.get()) != vorna_string_view(normal.get())) fail_with("normalising twice differs", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vorna_context_attach() == 1 ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  text input = make(std::string_view(reinterpret_cast<const char*>(data), size));
  split_urls(input.get());
  parse_request(input.get());
  normalise_paths(input.get());
  return 0;
}

// Arbitrary bytes as what an HTTP/1.x client sends on one connection: the
// request lines and header lines of as many requests as the input holds,
// with their bodies, served by the engine's keep-alive loop and request
// pipeline on a small site. Besides the sanitizers' findings it stops when
// what the server writes does not begin with a status line, unless the
// first request was one of HTTP/0.9 (or named a version 0.x), which gets
// the bare body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/pipeline.h"
#include "socket_feed.h"

namespace {

// Small limits, so that inputs of a few kilobytes reach them.
constexpr feed::limits site_limits = {
    .keepalive = 8,
    .timeout_ms = 1000,
    .request_line = 256,
    .request_headers = 1024,
};

feed::site* the_site = nullptr;

void fail_with(const char* what, std::string_view output) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, int(output.size() < 2000 ? output.size() : 2000), output.data());
  std::abort();
}

// The version word of HTTP/0.x: "HTTP/", a major version of zeros, ".".
bool names_major_zero(std::string_view word) {
  if (!word.starts_with("HTTP/")) return false;
  word.remove_prefix(5);
  size_t zeros = word.find_first_not_of('0');
  return zeros > 0 && zeros != std::string_view::npos && word[zeros] == '.';
}

// The first request line holds a method and a target and nothing else, or
// a version of major 0: either is answered as HTTP/0.9.
bool asks_http09(std::string_view input) {
  size_t start = input.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return false;
  std::string_view line = input.substr(start, input.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    at = line.find_first_of(" \t", begin);
    words.push_back(line.substr(begin, at - begin));
  }
  return words.size() == 2 || (words.size() >= 3 && names_major_zero(words[2]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::attach_thread();
  the_site = new feed::site(site_limits, vorna_conn_serve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string output = feed::exchange::run(the_site->server(), vorna_conn_serve, input);
  if (output.empty() || asks_http09(input)) return 0;
  if (!output.starts_with("HTTP/1.0 ") && !output.starts_with("HTTP/1.1 ")) fail_with("not a response", output);
  return 0;
}

// Arbitrary bytes as what an HTTP/1.x client sends on one connection: the
// request lines and header lines of as many requests as the input holds,
// with their bodies, served by the engine's keep-alive loop and request
// pipeline on a small site. The first line goes ahead of the rest, so that
// the connection waits in the idle set for the rest of its first head and
// is taken up again from there. Besides the sanitizers' findings it stops when
// what the server writes is not one response per answered request, each
// framed as its head says: a status line, the head, then a body of the
// declared length, in chunks, or up to the close; none for HEAD, 204 and
// 304; interim 100 answers before. An HTTP/0.9 request (or one naming a
// version 0.x) gets the bare body, after which the connection ends.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    .idle_set = true,
};

feed::site* the_site = nullptr;

[[noreturn]] void fail_with(const char* what, std::string_view output) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, int(output.size() < 2000 ? output.size() : 2000), output.data());
  std::abort();
}

// ---- what the server says it answered, in order ----

struct answered {
  bool head;    // HEAD: no body
  bool simple;  // HTTP/0.9: no head either
  uint32_t status;
};

std::mutex answers_lock;
std::vector<answered> answers;

// Server list 6, after every response.
uint32_t record_answer(vorna_trans* trans, void*) {
  std::lock_guard<std::mutex> hold(answers_lock);
  answers.push_back({trans->method == VORNA_METHOD_HEAD, trans->major_version == 0, trans->status});
  return VORNA_HOOK_CONTINUE;
}

// ---- reading the responses back ----

class response_reader {
 public:
  explicit response_reader(std::string_view output) : output_(output) {}

  void read(const std::vector<answered>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i].simple) {
        // The bare body runs to the close.
        if (i + 1 != expected.size()) fail("an answer after HTTP/0.9");
        return;
      }
      uint32_t status = head();
      while (status == 100 && expected[i].status != 100) status = head();
      if (status != expected[i].status) fail("another status than the request ended with");
      body(expected[i].head || status == 204 || status == 304, i + 1 == expected.size());
    }
    if (at_ != output_.size()) fail("bytes after the last response");
  }

 private:
  [[noreturn]] void fail(const char* what) { fail_with(what, output_.substr(at_)); }

  // The status line and the header fields; the status.
  uint32_t head() {
    std::string_view rest = output_.substr(at_);
    if (!rest.starts_with("HTTP/1.0 ") && !rest.starts_with("HTTP/1.1 ")) fail("no status line");
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos || rest.size() < 12) fail("a head cut short");
    uint32_t status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) fail("no status code");
      status = status * 10 + uint32_t(rest[i] - '0');
    }
    fields_ = rest.substr(0, end + 2);
    at_ += end + 4;
    return status;
  }

  // The value of a header field of the last head, or npos as its size.
  std::string_view field(std::string_view name) const {
    for (size_t at = fields_.find("\r\n"); at != std::string_view::npos; at = fields_.find("\r\n", at + 2)) {
      std::string_view line = fields_.substr(at + 2, fields_.find("\r\n", at + 2) - at - 2);
      if (line.size() <= name.size() || line[name.size()] != ':') continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      if (same) return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
    return {};
  }

  void body(bool none, bool last) {
    if (none) return;
    if (field("transfer-encoding") == "chunked") return chunks();
    std::string_view length = field("content-length");
    if (length.empty()) {
      if (!last) fail("a body up to the close before another response");
      at_ = output_.size();
      return;
    }
    take(std::strtoull(std::string(length).c_str(), nullptr, 10));
  }

  void take(uint64_t count) {
    if (output_.size() - at_ < count) fail("a body shorter than its head says");
    at_ += count;
  }

  void chunks() {
    for (;;) {
      size_t end = output_.find("\r\n", at_);
      if (end == std::string_view::npos) fail("a chunk size line cut short");
      uint64_t size = std::strtoull(std::string(output_.substr(at_, end - at_)).c_str(), nullptr, 16);
      at_ = end + 2;
      take(size);
      if (output_.substr(at_, 2) != "\r\n") fail("a chunk without its line end");
      at_ += 2;
      if (size == 0) return;
    }
  }

  std::string_view output_;
  std::string_view fields_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::attach_thread();
  the_site = new feed::site(site_limits, vorna_conn_serve);
  vorna_server_add_hook(the_site->server(), VORNA_SERVER_HOOK_DONE, VORNA_HOOK_PRIORITY_LAST, record_answer);
  vorna_server_sort_hooks(the_site->server());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  answers.clear();
  size_t first_line_end = input.find('\n');
  std::string output =
      first_line_end == std::string_view::npos
          ? feed::exchange::run(the_site->server(), vorna_conn_serve, input)
          : feed::exchange::run_in_two(the_site->server(), vorna_conn_serve, input.substr(0, first_line_end + 1),
                                       input.substr(first_line_end + 1));
  std::lock_guard<std::mutex> hold(answers_lock);
  response_reader(output).read(answers);
  return 0;
}

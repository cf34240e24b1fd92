// Arbitrary bytes as a chunked request body on a connection, read by the
// engine's chunk reader with a limit chosen by the first byte. A plain
// decoder written from the reader's contract reads the same bytes; it stops
// when the two disagree on the outcome, the error, the data handed over, or
// the bytes left on the connection after the body (a reader that takes a
// byte too many or too few lets the body pass for the next request).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunk_reader.h"
#include "socket_feed.h"

namespace {

constexpr uint32_t timeout_ms = 1000;
constexpr uint64_t trailer_bytes_max = 0x10000;
constexpr uint32_t size_digits_max = 16;

struct outcome {
  bool ok = false;
  uint32_t error = 0;  // when not ok: EINVAL, ERANGE, or 0 for input that ended early
  std::string data;
  std::string rest;  // after the body, when ok
};

// ---- the plain decoder ----

class plain_decoder {
 public:
  plain_decoder(std::string_view input, uint64_t limit) : input_(input), limit_(limit) {}

  outcome run() {
    outcome out;
    out.ok = decode(out);
    if (out.ok) out.rest = std::string(input_.substr(at_));
    return out;
  }

 private:
  // 1 with a line, 0 with out.error set.
  bool line(std::string& text, outcome& out) {
    text.clear();
    for (;;) {
      if (at_ >= input_.size()) return ended(out);
      char c = input_[at_++];
      if (c == '\r') {
        if (at_ >= input_.size()) return ended(out);
        return input_[at_++] == '\n' || refuse(out, EINVAL);
      }
      if (c == '\n' || text.size() + 1 >= VORNA_CHUNK_LINE_MAX) return refuse(out, EINVAL);
      text.push_back(c);
    }
  }

  bool size_of(const std::string& text, uint64_t& size, outcome& out) {
    size = 0;
    size_t digits = 0;
    for (; digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])); ++digits) {
      if (digits == size_digits_max) return refuse(out, ERANGE);
      char c = char(std::tolower(static_cast<unsigned char>(text[digits])));
      size = size << 4 | uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return (digits > 0 && (digits == text.size() || text[digits] == ';')) || refuse(out, EINVAL);
  }

  bool decode(outcome& out) {
    std::string text;
    uint64_t taken = 0;
    for (;;) {
      uint64_t size = 0;
      if (!line(text, out) || !size_of(text, size, out)) return false;
      if (size == 0) return trailer(out);
      if (size > limit_ - taken) return refuse(out, ERANGE);
      taken += size;
      uint64_t there = std::min<uint64_t>(size, input_.size() - at_);
      out.data.append(input_.substr(at_, there));
      at_ += there;
      if (there < size || at_ + 2 > input_.size()) return ended(out);
      if (input_.substr(at_, 2) != "\r\n") return refuse(out, EINVAL);
      at_ += 2;
    }
  }

  bool trailer(outcome& out) {
    std::string text;
    uint64_t total = 0;
    for (;;) {
      if (!line(text, out)) return false;
      if (text.empty()) return true;
      total += text.size();
      if (total > trailer_bytes_max) return refuse(out, EINVAL);
    }
  }

  bool refuse(outcome& out, uint32_t error) {
    out.error = error;
    return false;
  }
  bool ended(outcome& out) { return refuse(out, 0); }

  std::string_view input_;
  uint64_t limit_;
  size_t at_ = 0;
};

// ---- the engine's reader, on the connection's thread ----

uint64_t the_limit = 0;
outcome engine_result;

int gather(void* argument, const char* bytes, uint32_t length) {
  static_cast<std::string*>(argument)->append(bytes, length);
  return 1;
}

void read_chunked(vorna_conn* conn) {
  outcome& out = engine_result;
  vorna::request_scope scope;
  auto trans = vorna::ref<vorna_trans>::adopt(vorna_trans_create(scope.pool(), 0, conn, 1));
  if (!trans) feed::hung("no transaction");
  out.ok = vorna_http_read_chunked_body(trans.get(), gather, &out.data, the_limit, timeout_ms) == 1;
  uint32_t error = vorna_error_get();
  out.error = out.ok || error == EINVAL || error == ERANGE ? (out.ok ? 0 : error) : 0;
  if (out.ok) {
    char piece[4096];
    for (;;) {
      int64_t n = vorna_conn_read_raw(conn, piece, sizeof piece, timeout_ms);
      if (n <= 0) break;
      out.rest.append(piece, size_t(n));
    }
  }
  vorna_conn_set_transaction(conn, nullptr);
}

vorna_server* the_server = nullptr;

[[noreturn]] void differ(const char* what, const outcome& engine, const outcome& plain) {
  std::fprintf(stderr, "%s: engine ok=%d error=%u data=%zu rest=%zu; plain ok=%d error=%u data=%zu rest=%zu\n", what,
               engine.ok, engine.error, engine.data.size(), engine.rest.size(), plain.ok, plain.error,
               plain.data.size(), plain.rest.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  feed::attach_thread();
  the_server = feed::make_server({.timeout_ms = timeout_ms});
  return 0;
}

// The first byte chooses the limit: below 0xF0 that many times 16 bytes,
// else none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  the_limit = data[0] < 0xF0 ? uint64_t(data[0]) * 16 : UINT64_MAX;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  engine_result = outcome{};
  feed::exchange::run(the_server, read_chunked, body);
  outcome plain = plain_decoder(body, the_limit).run();
  const outcome& engine = engine_result;
  if (engine.ok != plain.ok) differ("outcome", engine, plain);
  if (engine.error != plain.error) differ("error", engine, plain);
  // Data reaches the sink in whole pieces: of a body cut short, the last
  // piece may be missing.
  if ((plain.ok || plain.error) && engine.data != plain.data) differ("data", engine, plain);
  if (engine.rest != plain.rest) differ("bytes after the body", engine, plain);
  return 0;
}

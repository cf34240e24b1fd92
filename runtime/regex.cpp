#include "runtime/regex.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// The matcher recurses on the C stack, one frame per nesting level, and
// connection threads run on small stacks: the nesting allowed for a match is
// what fits between the caller's frame and the end of the thread's stack,
// less this reserve for the matcher's entry frame and for signal handlers.
constexpr uintptr_t stack_reserve = 16 * 1024;
// Bounds the work a hostile subject can cause (a tenth of the library's own
// default); ordinary rewrite and include patterns stay far below it.
constexpr unsigned long match_call_limit = 1000000;
// Used when the stack's extent cannot be learnt: enough for 64 KiB.
constexpr unsigned long fallback_recursion_limit = 64 * 1024 / 512;

constexpr uint32_t inline_pairs = 16;

unsigned long matcher_frame_size() {
  // The library answers this special call with minus the size of the frame
  // its matcher puts on the stack per nesting level.
  static const unsigned long size = [] {
    int answer = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    return answer < 0 ? static_cast<unsigned long>(-static_cast<long>(answer)) : 1024ul;
  }();
  return size;
}

// Lowest usable address of the calling thread's stack, 0 when unknown.
uintptr_t stack_floor() {
  thread_local uintptr_t floor = [] {
    uintptr_t lowest = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return lowest;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0) lowest = reinterpret_cast<uintptr_t>(address);
    pthread_attr_destroy(&attributes);
    return lowest;
  }();
  return floor;
}

__attribute__((noinline)) unsigned long recursion_limit() {
  uintptr_t floor = stack_floor();
  if (!floor) return fallback_recursion_limit;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here <= floor + stack_reserve) return 1;
  return std::max(1ul, std::min<unsigned long>((here - floor - stack_reserve) / matcher_frame_size(), match_call_limit));
}

void free_compiled(vorna_regex* regex) {
  if (regex->study) pcre_free_study(std::exchange(regex->study, nullptr));
  if (regex->pattern) pcre_free(std::exchange(regex->pattern, nullptr));
  regex->capture_count = 0;
}

void destroy_regex(vorna_object* object) { free_compiled(static_cast<vorna_regex*>(object)); }

// Offset vector of a match: three ints per pair, on the stack for the usual
// few captures.
class offset_vector {
 public:
  explicit offset_vector(uint32_t captures) : size_((uint64_t(captures) + 1) * 3) {
    if (size_ > sizeof(inline_) / sizeof(inline_[0])) heap_.reset(new (std::nothrow) int[size_]);
  }
  int* data() { return size_ > sizeof(inline_) / sizeof(inline_[0]) ? heap_.get() : inline_; }
  int size() const { return int(size_); }

 private:
  uint64_t size_;
  int inline_[inline_pairs * 3];
  std::unique_ptr<int[]> heap_;
};

int append_pair(vorna_array* destination, const char* subject, const int* pair) {
  vorna_string* piece = vorna_string_create(destination->pool, VORNA_OBJECT_UNTRACKED, "");
  if (!piece) return 0;
  bool took_part = pair[0] >= 0 && pair[1] >= pair[0];
  if ((took_part && !vorna_string_append_bytes(piece, subject + pair[0], uint64_t(pair[1] - pair[0]))) ||
      !vorna_array_push(destination, piece)) {
    vorna_object_release(piece);
    return 0;
  }
  return 1;
}

uint32_t error_of_failed_match(int result) {
  if (result == 0) return ENOMEM;
  if (result == PCRE_ERROR_NOMATCH) return ENOENT;
  return EACCES;
}

}  // namespace

vorna_regex* vorna_regex_create(vorna_mempool* pool, uint32_t flags) {
  auto* regex = vorna_object_create_as<vorna_regex>(pool, flags);
  if (!regex) return nullptr;
  regex->pattern = nullptr;
  regex->study = nullptr;
  regex->error_text = nullptr;
  regex->error_offset = 0;
  regex->capture_count = 0;
  if (!vorna_object_set_destructor(regex, destroy_regex, nullptr)) {
    vorna_object_release(regex);
    return nullptr;
  }
  return regex;
}

vorna_regex* vorna_regex_new() { return vorna_regex_create(vorna_context_default_pool(), 0); }

int vorna_regex_compile(vorna_regex* regex, const char* pattern, uint32_t options) {
  if (!regex || !pattern) return vorna_fail(EINVAL);
  free_compiled(regex);
  regex->error_text = nullptr;
  regex->error_offset = 0;
  regex->pattern =
      pcre_compile(pattern, int(options | PCRE_UTF8 | PCRE_EXTRA), &regex->error_text, &regex->error_offset, nullptr);
  if (!regex->pattern) return vorna_fail(EACCES);
  int captures = 0;
  if (pcre_fullinfo(regex->pattern, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) != 0) {
    free_compiled(regex);
    return vorna_fail(EACCES);
  }
  regex->capture_count = uint32_t(captures);
  return 1;
}

int vorna_regex_error_text(vorna_regex* regex, vorna_string* destination) {
  if (!regex) return vorna_fail(EINVAL);
  if (!regex->error_text) return 1;
  return vorna_string_append_text(destination, regex->error_text);
}

int vorna_regex_match(vorna_regex* regex, const char* subject, uint32_t maximum, vorna_array* destination) {
  if (!regex || !subject) return vorna_fail(EINVAL);
  if (!regex->pattern) return vorna_fail(EACCES);
  offset_vector offsets(regex->capture_count);
  if (!offsets.data()) return vorna_fail(ENOMEM);

  pcre_extra limits{};
  limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  limits.match_limit = match_call_limit;
  limits.match_limit_recursion = recursion_limit();
  size_t length = std::strlen(subject);
  if (length > size_t(INT32_MAX)) return vorna_fail(EINVAL);
  int result = pcre_exec(regex->pattern, &limits, subject, int(length), 0, 0, offsets.data(), offsets.size());
  if (result <= 0) return vorna_fail(error_of_failed_match(result));

  if (!destination) return 1;
  uint32_t n = std::min(uint32_t(result), maximum);
  for (uint32_t i = 0; i < n; ++i)
    if (!append_pair(destination, subject, offsets.data() + 2 * i)) return 0;
  return 1;
}

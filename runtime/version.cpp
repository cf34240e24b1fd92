#include "runtime/version.h"

#include <sys/utsname.h>

#include <limits>
#include <cstdio>

#include "runtime/string.h"

#ifndef VORNA_UPDATE_ENDPOINT
#define VORNA_UPDATE_ENDPOINT "https://vornaws.example"
#endif

namespace {

constexpr const char update_check_address[] = VORNA_UPDATE_ENDPOINT "/vornaws/checkupdates/?v=" VORNA_EDITION_TAG
                                              "&iv=" VORNA_VERSION_TEXT "&opsys=" VORNA_OPSYS_TAG;

// The difference, kept inside the result's range so that its sign always
// tells the order, even for fields two billion apart.
int difference(uint32_t a, uint32_t b) {
  int64_t wide = int64_t(a) - int64_t(b);
  if (wide > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (wide < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(wide);
}

}  // namespace

int vorna_runtime_version_compare(const void* a, const void* b) {
  const auto* left = static_cast<const vorna_version*>(a);
  const auto* right = static_cast<const vorna_version*>(b);
  if (left->major != right->major) return difference(left->major, right->major);
  if (left->minor != right->minor) return difference(left->minor, right->minor);
  return difference(left->build, right->build);
}

vorna_recarray* vorna_runtime_dotnet_versions() { return nullptr; }

vorna_recarray* vorna_runtime_dotnet_versions_2() { return nullptr; }

vorna_string* vorna_runtime_update_check_url() { return vorna_string_new(update_check_address); }

const char* vorna_runtime_system_name() {
  // A fixed buffer: the crash handler reads it too, where nothing may
  // allocate (it asks once at installation, so the first read is never
  // the handler's).
  static char name[sizeof(utsname::sysname)] = {};
  static const bool read = [] {
    utsname system{};
    std::snprintf(name, sizeof name, "%s", uname(&system) == 0 && system.sysname[0] ? system.sysname : "unknown");
    return true;
  }();
  (void)read;
  return name;
}

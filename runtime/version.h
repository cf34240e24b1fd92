// The server's own version, comparison of version triples, and the address
// at which the console offers to look for a newer release.
#pragma once

#include <cstdint>

struct vorna_recarray;
struct vorna_string;

// The release this program is, as every product text and file shows it.
#define VORNA_VERSION_TEXT "2.16.4"
#define VORNA_EDITION_TAG "R4"
#define VORNA_OPSYS_TAG "macos"

struct vorna_version {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
};

// Takes two vorna_version records (so that it sorts record arrays as it
// is): the difference of the first unequal field, major first; 0 when all
// are equal.
int vorna_runtime_version_compare(const void* a, const void* b);

// Record arrays of vorna_version for the installed .NET framework versions;
// there are none on this platform, so both answer null.
vorna_recarray* vorna_runtime_dotnet_versions();
vorna_recarray* vorna_runtime_dotnet_versions_2();

// The name of the operating system the program runs on, as uname gives it
// ("Linux"); read once, then the same static text.
const char* vorna_runtime_system_name();

// New string: the update service's endpoint (a build setting) with the
// update-check path and the query naming this release.
vorna_string* vorna_runtime_update_check_url();

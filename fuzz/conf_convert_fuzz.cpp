// Arbitrary bytes as a configuration file of the old line-based format,
// written to a scratch file and converted into the XML configuration.
// Besides the sanitizers' findings it stops when the conversion leaves the
// cursor below the document, when the converted document cannot be saved,
// or when the saved file does not load again to the same elements with the
// same texts (blanks normalised as every load does): a converted
// configuration the server cannot read back would be lost.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "control/conf_convert.h"
#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace {

std::string folder;

[[noreturn]] void fail_with(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string path(const char* name) { return folder + "/" + name; }

// Every element below the node as "path=text", the path naming each
// element with its index among its namesakes, the text as the cursor reads
// it (the writer may split one CDATA section into several pieces).
void flatten(vorna_xml_node* node, const std::string& path, std::vector<std::string>& out) {
  std::map<std::string, uint32_t> seen;
  for (uint32_t i = 0; i < uint32_t(vorna_xml_node_child_count(node)); ++i) {
    auto child = vorna::ref<vorna_xml_node>::adopt(vorna_xml_node_child_at(node, i));
    if (!child || child->type != VORNA_XML_ELEMENT) continue;
    std::string name(vorna_string_view(child->name));
    std::string child_path = path + "/" + name + "@" + std::to_string(seen[name]++);
    auto text = vorna::ref<vorna_string>::adopt(vorna_xml_node_get(child.get(), "text()", '/'));
    out.push_back(child_path + "=" + std::string(vorna_string_view(text.get())));
    flatten(child.get(), child_path, out);
  }
}

std::vector<std::string> flattened(vorna_conf_cursor* cursor) {
  std::vector<std::string> out;
  flatten(cursor->root_node, "", out);
  return out;
}

// A cursor bound to the file (relative names are not wanted here).
class bound_cursor {
 public:
  explicit bound_cursor(const std::string& file) {
    if (!vorna_conf_open(&cursor_, nullptr) || !vorna_conf_set_file(&cursor_, file.c_str(), 0))
      fail_with("no cursor");
  }
  ~bound_cursor() { vorna_conf_close(&cursor_); }
  bound_cursor(const bound_cursor&) = delete;
  bound_cursor& operator=(const bound_cursor&) = delete;
  vorna_conf_cursor* get() { return &cursor_; }

 private:
  vorna_conf_cursor cursor_{};
};

class cleanup {
 public:
  ~cleanup() {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};
cleanup at_exit;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna_context_attach();
  vorna_debuglog_set_sink([](const char*) {});
  // Every save syncs its file: in memory that costs nothing.
  std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  pattern += "/vorna-fuzz-conf-XXXXXX";
  if (!mkdtemp(pattern.data())) fail_with("no scratch folder");
  folder = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(path("old.conf"), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                              std::streamsize(size));
  vorna_conferr_list_create();
  {
    bound_cursor converted(path("vorna.conf"));
    if (vorna_conffile_convert_legacy(converted.get(), path("old.conf").c_str()) != 1)
      fail_with("the old file did not open");
    if (vorna_string_length(converted.get()->current_path) != 0) fail_with("the cursor was left below the document");
    if (!vorna_xml_node_normalize_space(converted.get()->root_node, 1)) fail_with("no normalised document");
    if (!vorna_conf_save_file(converted.get())) fail_with("the converted document was not saved");

    bound_cursor loaded(path("vorna.conf"));
    if (!vorna_conf_load_file(loaded.get())) fail_with("the converted document does not load again");
    if (flattened(converted.get()) != flattened(loaded.get())) fail_with("the document changed on loading");
  }
  vorna_conferr_list_free();
  return 0;
}

/*
 * Fills path fields from browser pages and checks the values typed into them. A field makes its
 * button, browser page and "set" child at its first load, and its serve() sends a pressed button
 * to the page for the folder that holds the current text. The page's load() turns its argument
 * into current_path; buttons() then gathers entries through the virtual list_entries(), arranges
 * them and writes links. A pick link ends in the "set" child, whose load() hands the path to the
 * field and whose serve() leads back to the form. Page and "set" child both reach the field
 * through their parent, so they work only as its children.
 */
#include "console/paths.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <memory>

#include "console/console.h"
#include "console/dico.h"
#include "console/patterns.h"
#include "console/widget_host.h"
#include "console/xmlnode.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/dir.h"
#include "runtime/file.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace vorna::console {

// An existing entry is opened for appending, unchanged. For a missing one
// the folder is tried with a probe of a fresh name, created exclusively and
// never through a link, so that nothing but the probe is made or removed
// whatever the folder holds or comes to hold meanwhile.
bool file_can_be_written(const std::string& path) {
  // lstat() does not follow a link, so a link to a missing target counts as an existing entry; the
  // open below, which creates nothing, then fails and the answer is no.
  struct stat entry {};
  if (lstat(path.c_str(), &entry) == 0) {
    // Without O_TRUNC the contents stay as they are. O_NONBLOCK keeps a named pipe without a
    // reader from hanging the console, and O_NOCTTY keeps a terminal from becoming the controlling
    // one. A folder cannot be opened for writing and fails here.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  // Any other error, such as a folder on the way that may not be searched, leaves it unknown
  // whether the entry exists, so the answer is no.
  if (errno != ENOENT) return false;
  size_t slash = path.rfind('/');
  // "a.log" gives ".", "/a.log" gives "/" and "/var/log/a.log" gives "/var/log".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The open descriptor ties the probe's creation and its removal to one folder, even if the path
  // is renamed or replaced between the two.
  int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool written = false;
  // Only a name that is already taken is worth another try with a new salt; any other failure ends
  // the loop with written still false.
  for (int attempt = 0; attempt < 8 && !written; ++attempt) {
    uint64_t salt = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) != 1) break;
    std::string probe = ".vorna-probe-" + std::to_string(salt);
    int fd = openat(directory, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    close(fd);
    unlinkat(directory, probe.c_str(), 0);
    written = true;
  }
  close(directory);
  return written;
}

}  // namespace vorna::console

namespace {

using string_ref = vorna::ref<vorna_string>;
using vorna::console::attribute;

// Text width of a path field whose element has no textsize attribute.
constexpr uint32_t path_text_size = 40;

// The text goes through c_str(), so it ends at the first zero byte. The ref takes over the new
// string and may be null, which the callers test before use.
string_ref new_string(const std::string& text) { return string_ref::adopt(vorna_string_new(text.c_str())); }

// A failure gives the path back unchanged, so callers cannot tell it from a path that was already
// normal.
std::string normalized(const std::string& path) {
  string_ref source = new_string(path);
  string_ref out = new_string("");
  if (!source || !out || !vorna_path_normalize(out.get(), source.get(), '/')) return path;
  return std::string(vorna_string_view(out.get()));
}

// The output starts empty because the result is appended to it. As in normalized(), a failure
// returns the path as given.
std::string absolute(const std::string& path) {
  string_ref out = new_string("");
  if (!out || !vorna_path_append_absolute(path.c_str(), out.get())) return path;
  return std::string(vorna_string_view(out.get()));
}

// The status of the path; false when it cannot be read.
bool status_of(const std::string& path, vorna_stat_record* record) {
  *record = {};
  // The record was cleared first, so nothing from an earlier status is left in it when this fails.
  return vorna_stat_record_fill(path.c_str(), record) != 0;
}

bool is_folder(const vorna_stat_record& record) { return (record.attributes & VORNA_STAT_DIRECTORY) != 0; }

bool same_file_name(std::string_view a, std::string_view b) { return vorna_ascii_iequals(a, b); }

// The unsigned casts put bytes above 127 after the ASCII letters whether or not char is signed.
// Case is folded as in lowered(), so names that share a key there also sort side by side.
bool file_name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(vorna_ascii_lower(x)) < static_cast<unsigned char>(vorna_ascii_lower(y));
  });
}

std::string lowered(std::string text) {
  for (char& c : text) c = vorna_ascii_lower(c);
  return text;
}

// Empty parts are dropped: "/a//b/" gives "a" and "b", while "/" and an empty path give no parts
// at all.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether the first parts begin the second (file-name comparison).
bool begins(const std::vector<std::string>& head, const std::vector<std::string>& whole) {
  // An empty head begins any path; that is how the document root, mapped to "/", covers every
  // virtual folder.
  if (head.size() > whole.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (!same_file_name(head[i], whole[i])) return false;
  return true;
}

// "/" becomes empty, so callers can add "/" and a name without doubling the slash.
std::string without_trailing_separators(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The entries of the real folder, their paths under the base path. A
// folder that cannot be opened contributes none.
void list_folder(const std::string& folder, const std::string& base, std::vector<vorna_path_entry>* entries) {
  auto record = std::make_unique<vorna_dir_record>();
  vorna_stat_record status{};
  const char* name = nullptr;
  if (!vorna_dir_record_open(record.get(), folder.c_str(), &status, &name)) return;
  std::string prefix = without_trailing_separators(base) + "/";
  // Opening already delivers the first entry in status and name, so the body runs before the first
  // read. A continue jumps to the read in the loop's condition and so still moves on.
  do {
    std::string entry(name ? name : "");
    if (entry.empty() || entry == "." || entry == "..") continue;
    entries->push_back({entry, prefix + entry, is_folder(status) ? VORNA_PATH_ENTRY_FOLDER : VORNA_PATH_ENTRY_FILE});
  } while (vorna_dir_record_read(record.get(), &status, &name));
  vorna_dir_record_close(record.get());
}

// The array releases its strings when it goes, so each root is copied out first. If the roots
// cannot be listed, no entries are added.
void add_roots(std::vector<vorna_path_entry>* entries) {
  vorna::ref<vorna_array> roots =
      vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, vorna_array_visit_object));
  if (!roots || !vorna_dir_list_roots(roots.get())) return;
  for (uint32_t i = 0; i < vorna_array_count(roots.get()); ++i) {
    std::string root(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(roots.get(), i))));
    entries->push_back({root, root, VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_ROOT});
  }
}

// The server's root folder: what the server changes into at its start.
std::string server_root() { return vorna_widget_conf_text("root/server/parameters/root"); }

// The cast rests on the is_a() test; a null widget or one of another class gives null, which
// callers must handle.
vorna_wpath* path_field(vorna_widget* widget) {
  return widget && widget->is_a("wpath") ? static_cast<vorna_wpath*>(widget) : nullptr;
}

// Root and parent entries carry the folder flag as well, so the folder test has to come after
// theirs.
const char* picture_of(uint32_t flags) {
  if (flags & VORNA_PATH_ENTRY_ROOT) return "drive.gif";
  if (flags & VORNA_PATH_ENTRY_PARENT) return "pfolder.gif";
  if (flags & VORNA_PATH_ENTRY_FOLDER) return "folder.gif";
  return "file.gif";
}

// The link that picks the path into the field, carrying the form token.
std::string set_link(const std::string& escaped) {
  // The path arrives already escaped from write_entry(); only the token is escaped here.
  // vorna_wpathset::load() reads the two back as its first and second arguments.
  return "set_" + escaped + "_" + vorna::console::escape_name(vorna_console_token());
}

// A folder's name browses into it, and a separate select link picks it if the field takes folders.
// A file's name is itself the pick link, or plain text when the field takes no files.
void write_entry(vorna_wpathform* form, const vorna_path_entry& entry, const vorna_wpath* field) {
  // Escaped first as a part of the URL, then as HTML for the attribute that holds it.
  std::string e = vorna_html_escape(vorna::console::escape_name(entry.path));
  bool folder = entry.flags & VORNA_PATH_ENTRY_FOLDER;
  bool link = folder || (field && field->files);
  vorna_widget_write(form, std::string("<DIV CLASS=\"wpath_item\"><IMG BORDER=0 SRC=\"/rsrc/") +
                               picture_of(entry.flags) + "\"> <SPAN DIR=\"LTR\">");
  if (link) vorna_widget_write(form, folder ? "<A href=\"browse_" + e + "\">" : "<A href=\"" + set_link(e) + "\">");
  if (entry.flags & VORNA_PATH_ENTRY_ALIAS) vorna_widget_write(form, "<I>");
  // Captions are names from the disk or texts translated when they were
  // made: a file named like a dictionary id must show as it is.
  vorna_widget_write_escaped(form, entry.caption);
  if (entry.flags & VORNA_PATH_ENTRY_ALIAS) vorna_widget_write(form, "</I>");
  if (link) vorna_widget_write(form, "</A>");
  vorna_widget_write(form, "</SPAN>");
  if (folder && field && field->folders) {
    vorna_widget_write(form, " <A href=\"" + set_link(e) + "\">[");
    vorna_widget_write_translated(form, "@select");
    vorna_widget_write(form, "]</A>");
  }
  vorna_widget_write(form, "</DIV>");
}

}  // namespace

// ---- wpath ----

bool vorna_wpath::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                       const char* widget_dpath) {
  if (!vorna_wtext::init(trans, widget_name, caption_text, widget_dpath)) return false;
  textsize = path_text_size;
  compare_flags = VORNA_STRING_FILENAME;
  return true;
}

void vorna_wpath::load(const vorna_widget_arguments* arguments) {
  if (!loaded) {
    // Only the exact text "no" clears these flags; a missing attribute leaves them set.
    folders = attribute(element, "directory") != "no";
    files = attribute(element, "file") != "no";
    vorna_widget_ptr set = create_child("wpathset", "set", "Set", "", nullptr, nullptr);
    if (set) add_child(std::move(set));
    if (!vorna_ascii_iequals(attribute(element, "browse"), "no")) {
      vorna_widget_ptr button = create_child("wbutton", name + ".b_browse", "@browse;...", nullptr, nullptr, nullptr);
      if (button) {
        // The pointer is borrowed: add_child() takes the button over, so it has to be read before
        // the move.
        browse_button = static_cast<vorna_wbutton*>(button.get());
        add_child(std::move(button));
      }
      std::string page_caption = "@browse - " + caption;
      // browser_class must be settled before the first load; the derived classes set it in init().
      vorna_widget_ptr page = create_child(browser_class, "browse", page_caption.c_str(), "", nullptr, nullptr);
      if (page) add_child(std::move(page));
    }
    bool sized = false;
    attribute(element, "textsize", &sized);
    vorna_wtext::load(arguments);
    // The base load may have put its own width in place, so the path width is set again unless the
    // element named one.
    if (!sized) textsize = path_text_size;
    return;
  }
  vorna_wtext::load(arguments);
}

void vorna_wpath::render() {
  vorna_wtext::render();
  if (browse_button) browse_button->render();
}

bool vorna_wpath::handle_post(vorna_nvlist* parameters) {
  // Makes sure that the children exist before the parameters are offered to them.
  load(nullptr);
  bool taken = false;
  // The call stands before "|| taken" so that a child still gets the parameters after an earlier
  // one has taken something. The base call below is ordered the same way.
  for (auto& child : children) taken = child->handle_post(parameters) || taken;
  return vorna_wtext::handle_post(parameters) || taken;
}

// False unless Browse was pressed. A virtual path "/docs/a.html" opens the browser at "/docs"; a
// field without text gives an empty folder, which vorna_wvpathform shows as "/".
bool vorna_wpath::serve() {
  if (!browse_button || !browse_button->pressed) return false;
  std::string folder = parent_path(from_browser_path(text.value_or("")));
  redirect("/browse_", vorna::console::escape_name(folder));
  return true;
}

std::string vorna_wpath::to_browser_path(const std::string& path) { return normalized(path); }

std::string vorna_wpath::from_browser_path(const std::string& path) { return path; }

// "/a/b/" gives "/a" and "/a" gives "/"; "/" itself and a bare name give an empty path.
std::string vorna_wpath::parent_path(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

// ---- wrpath ----

bool vorna_wrpath::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                        const char* widget_dpath) {
  if (!vorna_wpath::init(trans, widget_name, caption_text, widget_dpath)) return false;
  browser_class = "wrpathform";
  return true;
}

void vorna_wrpath::load(const vorna_widget_arguments* arguments) {
  // Read before the base load, which may change it.
  bool first = !loaded;
  vorna_wpath::load(arguments);
  // Must follow the base load, which sets both flags from the attributes: file="write" leaves
  // files as the only choice, whatever the directory attribute says.
  if (first && attribute(element, "file") == "write") {
    write_check = true;
    files = true;
    folders = false;
  }
}

// A relative path is taken from the server's root: with the root "/srv/web", "logs/a.log" becomes
// "/srv/web/logs/a.log". Without a configured root the path goes to absolute() alone.
std::string vorna_wrpath::from_browser_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string root = server_root();
  return absolute(root.empty() ? path : root + "/" + path);
}

namespace {

// The path split into its root and the normalised rest; false when it
// cannot be split.
bool split_root(const std::string& path, std::string* root, std::string* rest) {
  string_ref source = new_string(path), root_part = new_string(""), folder = new_string(""), file = new_string("");
  if (!source || !root_part || !folder || !file ||
      !vorna_path_split(source.get(), root_part.get(), folder.get(), file.get(), nullptr))
    return false;
  // An empty folder part adds no slash, so a bare file name is not turned into one under "/". Both
  // outputs are written only on success.
  std::string folder_text(vorna_string_view(folder.get()));
  *root = std::string(vorna_string_view(root_part.get()));
  *rest = normalized(folder_text + (folder_text.empty() ? "" : "/") + std::string(vorna_string_view(file.get())));
  return true;
}

}  // namespace

std::string vorna_wrpath::to_browser_path(const std::string& path) {
  std::string root, rest;
  if (!split_root(path, &root, &rest)) return normalized(path);
  return root + rest;
}

// Only the part after the root is shortened, so climbing stops there: with an empty rest the
// result is the root again, and the browser page then shows no parent entry.
std::string vorna_wrpath::parent_path(const std::string& path) {
  std::string root, rest;
  if (!split_root(path, &root, &rest)) return vorna_wpath::parent_path(normalized(path));
  return root + vorna_wpath::parent_path(rest);
}

bool vorna_wrpath::validate() {
  if (!vorna_wtext::validate()) return false;
  std::string value = text.value_or("");
  if (value.empty() && may_be_empty) return true;
  vorna_stat_record status{};
  bool found = status_of(value, &status);
  // Comes before the test for existence because a missing file is acceptable here as long as its
  // folder takes a new one.
  if (write_check) {
    if (vorna::console::file_can_be_written(value)) return true;
    set_error("@cant_open_create_file");
    return false;
  }
  if (!found) {
    // The message names what the field accepts: either kind, folders alone, or files alone.
    set_error(folders && files ? "@file_directory_not_found" : folders ? "@directory_not_found" : "@file_not_found");
    return false;
  }
  if (is_folder(status) && !folders) {
    set_error("@must_be_a_file");
    return false;
  }
  if (!is_folder(status) && !files) {
    set_error("@must_be_a_directory");
    return false;
  }
  return true;
}

// ---- wvpath ----

bool vorna_wvpath::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                        const char* widget_dpath) {
  if (!vorna_wpath::init(trans, widget_name, caption_text, widget_dpath)) return false;
  browser_class = "wvpathform";
  return true;
}

bool vorna_wvpath::validate() {
  if (!vorna_wtext::validate()) return false;
  std::string value = text.value_or("");
  if (value.empty() && may_be_empty) return true;
  // The defaults are opposite: patterns are accepted unless the attribute says "no", URLs only
  // when it says "yes".
  bool patterns = !vorna_ascii_iequals(attribute(element, "pattern"), "no");
  bool urls = vorna_ascii_iequals(attribute(element, "url"), "yes");
  // A value with wildcards is judged by the pattern check alone and needs no leading slash.
  if (patterns && vorna_wildcard_has_wildcards(value.c_str())) return vorna_widget_check_pattern(this, value);
  if (!value.empty() && value[0] == '/') return true;
  // A colon anywhere is enough to count as a URL here; "docs/a.html" has neither that nor a
  // leading slash and gets the error.
  if (urls && value.find(':') != std::string::npos) return true;
  set_error(urls ? "@bad_url_or_virtual_path" : "@virtual_path_must_begin_with_slash");
  return false;
}

// ---- wpathset ----

void vorna_wpathset::load(const vorna_widget_arguments* arguments) {
  // The base part loads once, but arguments are looked at on every call, since a later request may
  // bring a new pick.
  if (!loaded) vorna_wtext::load(arguments);
  vorna_wpath* target = path_field(parent);
  if (!arguments || arguments->empty() || !target) return;
  // A link from another site carries no token: it leaves the field alone.
  std::string token = vorna_console_token();
  // With an empty console token no link is accepted; otherwise an empty second argument would
  // equal it.
  if (arguments->size() < 2 || token.empty() || (*arguments)[1] != token) return;
  // The virtual to_browser_path() gives the path the form this kind of field uses before it is
  // set.
  target->normalize(target->to_browser_path((*arguments)[0]));
}

// Climbs one level for each widget below the form, then one more. A field directly in the form
// gives "/../..", and one inside a pane gives "/../../..". It redirects whether or not load()
// accepted the path.
bool vorna_wpathset::serve() {
  std::string up;
  for (vorna_widget* at = parent; at && !at->is_a("wform"); at = at->parent) up += "/..";
  redirect(up + "/..", "");
  return true;
}

// ---- wpathform ----

bool vorna_wpathform::init(vorna_trans* trans, std::string_view widget_name, const char* caption_text,
                           const char* widget_dpath) {
  if (!vorna_wform::init(trans, widget_name, caption_text, widget_dpath)) return false;
  anchor_part = false;
  current_path = "./";
  return true;
}

void vorna_wpathform::load(const vorna_widget_arguments* arguments) {
  if (!loaded) vorna_wform::load(arguments);
  // Null arguments keep the folder as it is; an empty list asks for the empty path, which the
  // derived pages resolve in their own way.
  if (arguments) set_current_path(arguments->empty() ? std::string() : arguments->front());
}

vorna_wpath* vorna_wpathform::field() const { return path_field(parent); }

void vorna_wpathform::set_current_path(const std::string& path) {
  vorna_wpath* owner = field();
  current_path = owner ? owner->to_browser_path(path) : std::string();
}

std::vector<vorna_path_entry> vorna_wpathform::list_entries() {
  std::vector<vorna_path_entry> entries;
  vorna_wpath* owner = field();
  if (!owner) return entries;
  std::string up = owner->parent_path(current_path);
  // At the top the parent is the folder itself, and an entry leading nowhere is left out.
  if (!same_file_name(up, current_path))
    entries.push_back(
        {vorna_dico_translate("@parent_path", nullptr), up, VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_PARENT});
  return entries;
}

void vorna_path_entries_arrange(std::vector<vorna_path_entry>* entries) {
  // Compares the flags as numbers, so the order hangs on the enum's values: parent 8+2=10, root
  // 4+2=6, folder 2, file 1. Dropping the alias bit turns an alias folder's 18 into 2, which sorts
  // it by name among the real folders.
  auto rank = [](const vorna_path_entry& e) { return e.flags & ~uint32_t(VORNA_PATH_ENTRY_ALIAS); };
  std::stable_sort(entries->begin(), entries->end(), [&](const vorna_path_entry& a, const vorna_path_entry& b) {
    if (rank(a) != rank(b)) return rank(a) > rank(b);
    return file_name_less(a.caption, b.caption);
  });
  std::vector<vorna_path_entry> kept;
  std::map<std::string, size_t> by_name;
  for (vorna_path_entry& entry : *entries) {
    // Maps the lowered caption to its index in kept; for a name already there, emplace changes
    // nothing and gives back the earlier index.
    auto [at, fresh] = by_name.emplace(lowered(entry.caption), kept.size());
    if (fresh) {
      kept.push_back(std::move(entry));
    } else if (entry.flags > kept[at->second].flags) {
      // The alias bit counts here: alias "Docs" with 18 replaces folder "docs" with 2, in the same
      // slot, so the order holds. With equal flags the first entry stays.
      kept[at->second] = std::move(entry);
    }
  }
  *entries = std::move(kept);
}

void vorna_wpathform::buttons() {
  std::vector<vorna_path_entry> entries = list_entries();
  vorna_path_entries_arrange(&entries);
  vorna_wpath* owner = field();
  vorna_widget_write(this, "<DIV CLASS=\"wpath_current_path\">");
  vorna_widget_write_translated(this, "@current_path;: ");
  vorna_widget_write(this, "<SPAN CLASS=\"wpath_current_path_content\" DIR=\"LTR\">");
  vorna_widget_write_escaped(this, current_path);
  vorna_widget_write(this, "</SPAN></DIV>");
  // Arranging puts roots between the parent and the folders, so two passes are needed to show them
  // under their own heading.
  for (const vorna_path_entry& entry : entries)
    if (!(entry.flags & VORNA_PATH_ENTRY_ROOT)) write_entry(this, entry, owner);
  vorna_widget_write(this, "<BR CLEAR=LEFT><DIV CLASS=\"wpath_other_paths\">");
  vorna_widget_write_translated(this, "@other_paths;:");
  vorna_widget_write(this, "</DIV>");
  for (const vorna_path_entry& entry : entries)
    if (entry.flags & VORNA_PATH_ENTRY_ROOT) write_entry(this, entry, owner);
}

// ---- wrpathform ----

void vorna_wrpathform::set_current_path(const std::string& path) {
  // A path that cannot be read falls back to the server's root folder, and a file gives way to the
  // folder holding it: "/etc/hosts" opens "/etc".
  std::string folder = absolute(path);
  vorna_stat_record status{};
  if (!status_of(folder, &status)) {
    folder = absolute(server_root());
  } else if (!is_folder(status)) {
    vorna_wpath* owner = field();
    folder = owner ? owner->parent_path(folder) : folder;
  }
  vorna_wpathform::set_current_path(folder);
}

std::vector<vorna_path_entry> vorna_wrpathform::list_entries() {
  std::vector<vorna_path_entry> entries = vorna_wpathform::list_entries();
  // This page shows real paths, so the folder read and the base of its entries' paths are the
  // same; in vorna_wvpathform they differ.
  list_folder(current_path, current_path, &entries);
  add_roots(&entries);
  return entries;
}

// ---- wvpathform ----

void vorna_wvpathform::set_current_path(const std::string& path) {
  vorna_wpathform::set_current_path(path.empty() ? "/" : path);
}

namespace {

// One mapping from a virtual path to the real folder whose contents appear under it.
struct alias_pair {
  std::string virtual_path;
  std::string real_folder;
};

// The host's aliases, then its document root as the alias of "/".
std::vector<alias_pair> virtual_map(const vorna_widget* page) {
  std::vector<alias_pair> map;
  std::optional<std::string> host = vorna_widget_host_conf_path(page);
  if (!host) return map;
  // Numbering starts at 0 and ends at the first index with neither value: with aliases 0, 1 and 3,
  // the last is not reached. An alias with only one of the two is skipped without ending the
  // search.
  for (uint32_t i = 0;; ++i) {
    std::string alias = *host + "/aliases/alias@" + std::to_string(i);
    bool has_virtual = false, has_real = false;
    std::string virtual_path = vorna_widget_conf_text(alias + "/virtual", &has_virtual);
    std::string real_folder = vorna_widget_conf_text(alias + "/real", &has_real);
    if (!has_virtual && !has_real) break;
    if (has_virtual && has_real) map.push_back({virtual_path, real_folder});
  }
  bool has_root = false;
  std::string document_root = vorna_widget_conf_text(*host + "/path", &has_root);
  if (has_root) map.push_back({"/", document_root});
  return map;
}

}  // namespace

std::vector<vorna_path_entry> vorna_wvpathform::list_entries() {
  std::vector<vorna_path_entry> entries = vorna_wpathform::list_entries();
  entries.push_back(
      {vorna_dico_translate("/ (@host_root;)", nullptr), "/", VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_ROOT});
  std::vector<std::string> current = path_parts(current_path);
  // Empty for "/", so an alias there gets the path "/img" and not "//img".
  std::string base = without_trailing_separators(current_path);
  for (const alias_pair& pair : virtual_map(this)) {
    std::vector<std::string> alias = path_parts(pair.virtual_path);
    // An alias below the current folder shows as its next step only: in "/docs", the alias
    // "/docs/img/old" adds a folder "img" with the path "/docs/img".
    if (begins(current, alias) && alias.size() > current.size())
      entries.push_back({alias[current.size()], base + "/" + alias[current.size()],
                         VORNA_PATH_ENTRY_FOLDER | VORNA_PATH_ENTRY_ALIAS});
    // From here on the alias is the current folder or lies above it, so its real folder supplies
    // contents.
    if (!begins(alias, current)) continue;
    std::string folder = pair.real_folder;
    // Adds the steps below the alias: with "/img" mapped to "/srv/pics", the current folder
    // "/img/2020" reads "/srv/pics/2020".
    for (size_t i = alias.size(); i < current.size(); ++i) folder += "/" + current[i];
    // Several mappings can cover one folder, and their contents are merged; buttons() later drops
    // repeated names. A real folder that cannot be opened adds nothing.
    list_folder(folder, current_path, &entries);
  }
  return entries;
}

/*
 * Brings a configuration document into the state the server runs with. An updating load names the
 * file, fills the document from XML, an old-format file or the built-in default, upgrades it, and
 * saves it if it was modified; a read-only load stops once the document is filled. The cursor's
 * write side is open for the whole of either. The upgrade compares the stored version with a table
 * of migrations, which edit through a thin wrapper that turns paths into cursor calls. Fixed
 * settings come last and fill in what the file and the migrations left out.
 */
#include "control/conf_file.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "control/conf_convert.h"
#include "control/conf_cursor.h"
#include "control/conf_default.h"
#include "control/conf_path.h"
#include "control/install.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/freeport.h"
#include "runtime/password.h"
#include "runtime/privileges.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

bool same_word(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Every change of the upgrade is made with notification, like an edit.
class document {
 public:
  // Holds the bare pointer, so the cursor has to outlive this object.
  explicit document(vorna_conf_cursor* cursor) : cursor_(cursor) {}

  bool has(const std::string& path) const { return vorna_conf_exists(cursor_, path.c_str()) != 0; }
  // The text at the path; absent and empty read alike.
  std::string text(const std::string& path) const {
    // The characters are copied into the result before the reference is given back at the end of
    // the scope.
    string_ref value = string_ref::adopt(vorna_conf_get(cursor_, path.c_str(), nullptr));
    return std::string(vorna_string_view(value.get()));
  }
  uint32_t count(const std::string& path) const { return vorna_conf_count(cursor_, path.c_str()); }
  void set(const std::string& path, const char* text) const { vorna_conf_set(cursor_, path.c_str(), text, 0, 1); }
  void set(const std::string& path, const std::string& text) const { set(path, text.c_str()); }
  void remove(const std::string& path) const { vorna_conf_remove(cursor_, path.c_str(), 1); }
  void copy_children(const std::string& destination, const std::string& source) const {
    vorna_conf_copy_children(cursor_, destination.c_str(), source.c_str(), 1);
  }

  // The paths of the elements name@0, name@1, ... below the parent.
  std::vector<std::string> each(const std::string& parent, const char* name) const {
    // The paths are built before the caller touches anything, so a loop may change what lies below
    // each element. They are positional, though: removing one of the elements themselves would
    // shift those after it. Two hosts under root/server give root/server/host@0 and
    // root/server/host@1.
    std::vector<std::string> paths;
    std::string base = parent + "/" + name;
    for (uint32_t i = 0, n = count(base); i < n; ++i) paths.push_back(base + "@" + std::to_string(i));
    return paths;
  }
  std::vector<std::string> hosts() const { return each("root/server", "host"); }

  // Whether an item name@N below the group holds the text (any case).
  bool holds(const std::string& group, const char* item, const char* wanted) const {
    for (const std::string& path : each(group, item))
      if (same_word(text(path), wanted)) return true;
    return false;
  }
  // The index "-" asks for a new item instead of naming an existing one. The check beforehand
  // keeps a repeated call from adding a duplicate.
  void add_unless_held(const std::string& group, const char* item, const char* value) const {
    if (!holds(group, item, value)) set(group + "/" + item + "@-", value);
  }

  vorna_conf_cursor* cursor() const { return cursor_; }

 private:
  vorna_conf_cursor* cursor_;
};

// Where a rule list denies or admits the IPv4 loopback address, the IPv6 one
// goes with it.
void add_ipv6_loopback(const document& doc, const std::string& group, const char* item) {
  // A group that is absent stays absent, since setting an item below it would bring it into being.
  if (!doc.has(group)) return;
  if (doc.holds(group, item, "127.0.0.1") && !doc.holds(group, item, "::1")) doc.set(group + "/" + item + "@-", "::1");
}

// The number a setting held, 0 when it held none.
std::string unsigned_text(const std::string& text) {
  const char* end = nullptr;
  uint64_t value = vorna_conf_parse_u64(text.c_str(), &end);
  // Trailing characters, a minus sign or a value above 4294967295 turn the whole setting into 0:
  // "50" stays "50", while "50x" and "-5" become "0".
  if (*end || text.find('-') != std::string::npos || value > UINT32_MAX) value = 0;
  return std::to_string(value);
}

// ---- migrations from older versions ----

void hash_console_password(const document& doc) {
  std::string login = doc.text("root/console/login");
  std::string password = doc.text("root/console/password");
  // The digest is made from login and password together, so both are needed. The version check in
  // the table matters here: a second run would take the stored digest for a password and digest it
  // again.
  if (login.empty() || password.empty()) return;
  string_ref user = string_ref::adopt(vorna_string_new(login.c_str()));
  string_ref secret = string_ref::adopt(vorna_string_new(password.c_str()));
  string_ref digest = string_ref::adopt(vorna_codec_password_digest(user.get(), secret.get()));
  if (digest) doc.set("root/console/password", vorna_string_text(digest.get()));
}

void scope_directory_listings(const document& doc) {
  for (const std::string& host : doc.hosts()) {
    std::string dirlist = host + "/dirlist";
    if (!doc.has(dirlist + "/scope/order")) doc.set(dirlist + "/scope/order", "ad");
    if (!doc.has(dirlist + "/scope/allow")) doc.set(dirlist + "/scope/allow/path", "/");
    // The old list is copied to its new place before it is removed; the other order would lose the
    // entries.
    if (doc.has(dirlist + "/denied")) {
      doc.copy_children(dirlist + "/scope/deny", dirlist + "/denied");
      doc.remove(dirlist + "/denied");
    }
    bool hides_dot_files = false;
    for (const std::string& file : doc.each(dirlist + "/hidden", "file")) hides_dot_files |= doc.text(file) == ".*";
    if (!hides_dot_files) doc.set(dirlist + "/hidden/file@-", ".*");
  }
}

void type_script_paths(const document& doc) {
  for (const std::string& host : doc.hosts()) {
    std::string scripting = host + "/scripting";
    for (const std::string& path : doc.each(scripting + "/paths", "path")) {
      // The text has to be read before the element is emptied. A path holding "/cgi" ends up with
      // no text of its own, a vpath child "/cgi" and a type child "0".
      std::string virtual_path = doc.text(path);
      doc.set(path, nullptr);
      doc.set(path + "/vpath", virtual_path);
      doc.set(path + "/type", "0");
    }
    doc.set(scripting + "/fastcgi/timeout", "240");
    doc.set(scripting + "/fastcgi/debuglevel", "1");
  }
}

void add_compression(const document& doc) {
  for (const std::string& host : doc.hosts()) {
    std::string compress = host + "/compress";
    doc.set(compress + "/level", "6");
    doc.set(compress + "/scope/allow/path@0", "/");
    doc.set(compress + "/scope/order", "ad");
    doc.set(compress + "/mimes/allow/mime@0", "text/*");
  }
}

// The access log's format replaces its extended-format switch; an unreadable
// switch counts as off.
void name_log_format(const document& doc, const std::string& log) {
  if (doc.has(log + "/format")) return;
  // An absent or empty switch counts as on. So a missing switch and "YES" both give ".combined",
  // while "no" gives ".common".
  bool extended = !doc.has(log + "/extendedformat") || doc.text(log + "/extendedformat").empty() ||
                  same_word(doc.text(log + "/extendedformat"), "yes");
  doc.set(log + "/format", extended ? ".combined" : ".common");
  doc.remove(log + "/extendedformat");
}

void admit_ipv6(const document& doc) {
  // Without this section nothing is added here: apply_fixed_settings later writes a complete one,
  // with both of these ranges in it. Creating it now would make that step skip the IPv4 ranges and
  // the order.
  if (doc.has("root/console/ipcontrol")) {
    doc.add_unless_held("root/console/ipcontrol", "allow", "fe80::/10");
    doc.add_unless_held("root/console/ipcontrol", "allow", "fc00::/7");
  }
  add_ipv6_loopback(doc, "root/server/antihack/denied", "ip");
  for (const std::string& host : doc.hosts()) {
    for (const std::string& rule : doc.each(host + "/ipcontrol", "rule")) {
      add_ipv6_loopback(doc, rule, "allow");
      add_ipv6_loopback(doc, rule, "deny");
    }
    std::string log = host + "/log";
    // Hosts without a log section are left alone, as name_log_format would otherwise create one by
    // writing the format.
    if (!doc.has(log)) continue;
    add_ipv6_loopback(doc, log + "/denied", "ip");
    name_log_format(doc, log);
  }
}

void count_requests_per_address(const document& doc, const std::string& throttle) {
  std::string old_limit = throttle + "/maxconnectionsperip";
  // Without the old limit the new one is not touched; with it, the new one is overwritten and the
  // old element goes away.
  if (!doc.has(old_limit)) return;
  doc.set(throttle + "/maxrequestsperip", unsigned_text(doc.text(old_limit)));
  doc.remove(old_limit);
}

void limit_requests_and_http11_paths(const document& doc) {
  count_requests_per_address(doc, "root/server/throttle");
  for (const std::string& host : doc.hosts()) {
    for (const std::string& rule : doc.each(host + "/throttle/rules", "rule")) count_requests_per_address(doc, rule);
    doc.add_unless_held(host + "/http2/http11required", "allow", "*/nph-*");
  }
}

struct migration {
  uint32_t below;  // applied to documents of a version below this one
  void (*apply)(const document& doc);
};

// Steps run from top to bottom, so a new one belongs at the end with a higher version; later steps
// may rely on what earlier ones wrote. The versions are in the form vorna_conffile_pack_version
// makes: 0x02000014 is 2.0.0.20.
constexpr migration migrations[] = {
    {0x01000300, hash_console_password},
    {0x02000014, scope_directory_listings},
    {0x02000602, type_script_paths},
    {0x02050900, add_compression},
    {0x02080000, admit_ipv6},
    {0x020F0000, limit_requests_and_http11_paths},
};

// ---- settings every document holds ----

constexpr uint16_t console_ports[] = {9999, 8888,  7777,  6666,  5555,  4444,  3333, 2222,
                                      1111, 11111, 22222, 33333, 44444, 55555, 0};

constexpr const char* console_admitted[] = {"192.168.0.1-192.168.255.254", "172.16.0.1-172.31.255.254",
                                            "10.0.0.1-10.255.255.254", "fc00::/7", "fe80::/10"};

void apply_fixed_settings(const document& doc) {
  if (doc.text("root/server/parameters/root").empty()) doc.set("root/server/parameters/root", vorna_install_root());
  // The test is for presence, so ports are probed when the setting is missing and a stored port is
  // kept from one load to the next. The root and bindip settings are tested for text instead,
  // which means that empty ones are replaced too.
  if (!doc.has("root/console/port"))
    doc.set("root/console/port", std::to_string(vorna_conffile_pick_free_port(console_ports, 9999)));
  if (doc.text("root/console/bindip").empty()) doc.set("root/console/bindip", "*");
  if (!doc.has("root/console/ipcontrol")) {
    doc.set("root/console/ipcontrol/order", "ad");
    for (size_t i = 0; i < std::size(console_admitted); ++i)
      doc.set("root/console/ipcontrol/allow@" + std::to_string(i), console_admitted[i]);
  }
  // A process that is not root records the user it runs as; under root the setting is left absent.
  if (!doc.has("root/server/parameters/opsys/sysuser") && ::getuid() != 0)
    vorna_conffile_set_sysuser(doc.cursor(), ::getuid());
}

// ---- reading the file ----

void report_failure(vorna_conf_cursor* cursor, const char* message) {
  // The last error is reported first, before another call can replace it; the message that says
  // what it meant for the load follows.
  vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, message);
}

// Whatever the conversion makes of a file is saved over it; the original
// stays beside it first, with its owner.
bool keep_copy(vorna_conf_cursor* cursor, const char* path) {
  // Opening the copy truncates an earlier one of the same name, so it holds the file as it was
  // before the latest conversion.
  std::string copy = std::string(path) + ".bak";
  auto from = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, path, VORNA_FILE_READ_ONLY | VORNA_FILE_READ, VORNA_OBJECT_UNTRACKED));
  auto to = vorna::ref<vorna_file>::adopt(
      from ? vorna_file_open_ex(cursor->pool, copy.c_str(), VORNA_FILE_CREATE_TRUNCATE, VORNA_OBJECT_UNTRACKED)
           : nullptr);
  if (!to) return false;
  vorna::conf::take_owner_of(path, to->record.fd);
  char buffer[4096];
  // A count of zero is the end of the file and the one way to succeed; a failed read or write ends
  // the loop with false. With full reads, 10000 bytes arrive as 4096, 4096 and 1808.
  for (;;) {
    int64_t count = vorna_file_read(from.get(), buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0 || !vorna_file_write(to.get(), buffer, uint64_t(count))) return false;
  }
}

bool convert_old_format(vorna_conf_cursor* cursor, const char* path) {
  // Without the copy the conversion is not started, because its result would later be saved over
  // the original.
  if (!keep_copy(cursor, path)) {
    report_failure(cursor, "Cannot keep a copy of the configuration file");
    return false;
  }
  return vorna_conffile_convert_legacy(cursor, path) != 0;
}

// Whether the file is meant as XML: its first byte that is not blank (after
// a byte-order mark) is "<". Such a file that does not parse is a mistake
// to show, not a file of the old format to convert.
bool is_xml(vorna_file* file) {
  // The first 512 bytes decide. An empty file, or one with nothing but blanks in that stretch,
  // does not count as XML and goes to the old-format converter.
  char start[512];
  int64_t count = vorna_file_read(file, start, sizeof start);
  std::string_view text(start, count > 0 ? size_t(count) : 0);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '<';
}

// How a load treats the file: the server's own load may convert and save
// it; a client command (--stop, --restart) only reads it.
enum class access { update, read_only };

// A file that is there must be read before anything may replace it.
bool read_existing(vorna_conf_cursor* cursor, const char* path, access mode) {
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, path, VORNA_FILE_READ_ONLY | VORNA_FILE_READ, VORNA_OBJECT_UNTRACKED));
  if (!file) {
    vorna_conf_report_last_error(cursor, VORNA_CONF_SEVERITY_ERROR);
    return false;
  }
  bool xml = is_xml(file.get());
  // The handle has served its purpose: is_xml has moved its position, and the readers below work
  // from the file's name.
  file.reset();
  if (xml) return vorna_conf_load_file_reporting(cursor, VORNA_CONF_SEVERITY_CRITICAL) != 0;
  if (mode == access::read_only) return vorna_conffile_convert_legacy(cursor, path) != 0;
  return convert_old_format(cursor, path);
}

bool fill_document(vorna_conf_cursor* cursor, uint32_t* created, access mode) {
  const char* path = vorna_conf_file_name(cursor);
  vorna_stat_record status{};
  if (vorna_stat_record_fill(path, &status)) return read_existing(cursor, path, mode);
  if (!vorna_conffile_create_default(cursor)) return false;
  // Set after the default has been built, so a failed build leaves it 0. A read-only load passes
  // null here.
  if (created) *created = 1;
  return true;
}

int load(vorna_conf_cursor* cursor, const char* name, uint32_t* created, access mode) {
  if (!vorna_conf_set_file(cursor, name, 1)) return 0;
  if (!fill_document(cursor, created, mode)) return 0;
  // Upgrade and save are both skipped, so the file on disk stays as it is, whatever its version.
  if (mode == access::read_only) return 1;
  if (!vorna_conffile_upgrade(cursor)) return 0;
  if (vorna_conf_is_modified(cursor) && !vorna_conf_save_file(cursor)) {
    report_failure(cursor, "Cannot save the configuration file");
    return 0;
  }
  return 1;
}

int load_as(vorna_conf_cursor* cursor, const char* name, uint32_t* created, access mode) {
  if (!cursor || !name) return vorna_error_set(EINVAL), 0;
  if (created) *created = 0;
  // Numbers the conversion stores go through the accessors' write side.
  vorna_conf_set_writing(cursor, VORNA_CONF_WRITE);
  // The result is kept in a variable so that reading mode is restored on failure as well as on
  // success.
  int result = load(cursor, name, created, mode);
  vorna_conf_set_writing(cursor, VORNA_CONF_READ);
  return result;
}

}  // namespace

const char* vorna_conffile_name() {
  const char* named = vorna_install_configuration_file();
  return named ? named : "vorna.conf";
}

int vorna_conffile_open(vorna_conf_cursor* cursor, uint32_t* created) {
  // When the open fails, the created flag is left untouched; it is reset to 0 in load_as.
  if (!vorna_conf_open(cursor, vorna_context_pool(VORNA_CONTEXT_SHARED))) return 0;
  return vorna_conffile_load(cursor, vorna_conffile_name(), created);
}

int vorna_conffile_load(vorna_conf_cursor* cursor, const char* name, uint32_t* created) {
  return load_as(cursor, name, created, access::update);
}

int vorna_conffile_read(vorna_conf_cursor* cursor) {
  if (!vorna_conf_open(cursor, vorna_context_pool(VORNA_CONTEXT_SHARED))) return 0;
  return load_as(cursor, vorna_conffile_name(), nullptr, access::read_only);
}

uint32_t vorna_conffile_pack_version(const char* text) {
  unsigned parts[4] = {1, 0, 0, 0};
  // Scanning stops at the first part it cannot read and leaves the rest at their preset values:
  // "2.5" gives 0x02050000 and a null text 0x01000000. The cap at 255 keeps a part inside its
  // byte, so "2.300.1" gives 0x02FF0100 instead of spilling into the major number.
  if (text) std::sscanf(text, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  uint32_t packed = 0;
  for (unsigned part : parts) packed = packed << 8 | std::min(part, 255u);
  return packed;
}

int vorna_conffile_upgrade(vorna_conf_cursor* cursor) {
  if (!cursor) return vorna_error_set(EINVAL), 0;
  document doc(cursor);
  string_ref stored = string_ref::adopt(vorna_conf_get(cursor, "root/version", nullptr));
  uint32_t version = vorna_conffile_pack_version(stored ? vorna_string_text(stored.get()) : nullptr);
  // Refused before the first change, so the document of a newer version stays as it was loaded.
  if (version > VORNA_CONF_VERSION_PACKED) {
    vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_CRITICAL,
                            "The configuration file was generated by an unsupported version");
    return 0;
  }
  // The stored version was read above, before this line replaces it; the steps below compare
  // against the old value.
  doc.set("root/version", VORNA_CONF_VERSION);
  for (const migration& step : migrations)
    if (version < step.below) step.apply(doc);
  apply_fixed_settings(doc);
  return 1;
}

uint16_t vorna_conffile_pick_free_port(const uint16_t* ports, uint16_t fallback) {
  vorna_runtime_raise_privileges();
  uint16_t found = fallback;
  for (const uint16_t* port = ports; port && *port; ++port) {
    uint16_t candidate = *port;
    // Both bounds are the same port, so each call tries one candidate. The loop is left by break,
    // not by return, so that the privileges are dropped on every path. The fallback is returned
    // without being tried itself.
    if (vorna_socket_find_free_port(*port, *port, 0, &candidate)) {
      found = candidate;
      break;
    }
  }
  vorna_runtime_drop_privileges();
  return found;
}

int vorna_conffile_set_sysuser(vorna_conf_cursor* cursor, uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A successful call can still find no entry, which is why the found pointer is checked too. The
  // name lies in the local buffer, so it has to be stored before this function returns.
  const char* name = ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found ? found->pw_name : "nobody";
  return vorna_conf_set(cursor, "root/server/parameters/opsys/sysuser", name, 0, 1);
}

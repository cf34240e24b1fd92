/*
 * Turns line-based files into settings or callbacks. For the old configuration format,
 * vorna_conffile_convert_legacy reads a line, splits off the key and passes key and value to
 * vorna_conffile_convert_line, which looks the key up in two tables and then tries the few keys
 * with a syntax of their own. Results are stored through a converter around the cursor, which has
 * to stand on "root" because the table paths start below it. Group names gathered on the way
 * decide how later member names are stored, so the order of the lines matters. The MIME-type
 * reader shares the line and word splitting.
 */
#include "control/conf_convert.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/conf_cursor.h"
#include "control/conf_file.h"
#include "runtime/array.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/token.h"
#include "runtime/wildcard.h"

namespace {

// ---- words of a line ----

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The next word of the text: between double quotes (without them) when
// quotes are allowed and one opens it, else up to the next blank. Empty at
// the end of the text; `text` moves past the word.
std::string take_word(std::string_view& text, bool quotes_allowed) {
  text = skip_blanks(text);
  if (quotes_allowed && !text.empty() && text.front() == '"') {
    // With the text `"my file" x` the closing quote is at 8, so the word is the 7 bytes from 1 and
    // ` x` remains. Without a closing quote the word runs to the end of the text.
    size_t close = text.find('"', 1);
    std::string word(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
    return word;
  }
  // A quote further inside a word is an ordinary character here: only one at the start opens a
  // quoted word.
  size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  std::string word(text.substr(0, end));
  text.remove_prefix(end);
  return word;
}

std::vector<std::string> all_words(std::string_view text, bool quotes_allowed) {
  std::vector<std::string> words;
  // The rest is tested rather than the word, because a quoted empty word "" also comes back empty
  // and must not end the loop. Such words are dropped.
  while (!skip_blanks(text).empty()) {
    std::string word = take_word(text, quotes_allowed);
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// Compares without regard to case. The sizes are compared first because strncasecmp gets one
// length for both views, which need not end in a zero byte.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---- storing ----

struct converter {
  // Lent by the caller. Paths given to set count from the cursor's current position, and no change
  // is notified (the last argument is 0).
  vorna_conf_cursor* cursor;

  bool set(const std::string& path, const std::string& text, int cdata = 0) const {
    return vorna_conf_set(cursor, path.c_str(), text.c_str(), cdata, 0) != 0;
  }
  // Index of the next new element of that name below the group.
  std::string next_element(const std::string& group, const char* element) const {
    std::string name = group + "/" + element;
    // The count is one past the last index: with group@0 and group@1 present the result ends in
    // "group@2". Callers keep the result for all fields of the element, since after the first
    // stored field the count includes it and a second call would name another element.
    return name + "@" + std::to_string(vorna_conf_count(cursor, name.c_str()));
  }
};

// ---- single settings ----

enum class legacy_kind { text = 1, yes_no = 2, number = 4, each_word = 33 };

// One old key with a single target. The kind decides how convert_key reads the value, and the path
// is relative to "root".
struct legacy_key {
  const char* key;
  legacy_kind kind;
  const char* path;
};

// A key that occurs twice in the old file overwrites its first value when the path is a plain one.
// Paths ending in "@-" rely on that index naming a new element at each store, so that repeated
// lines or words add up instead.
constexpr legacy_key legacy_keys[] = {
    {"version", legacy_kind::text, "version"},
    {"login", legacy_kind::text, "console/login"},
    {"password", legacy_kind::text, "console/password"},
    {"consoleport", legacy_kind::number, "console/port"},
    {"ServerRoot", legacy_kind::text, "server/parameters/root"},
    {"maxconnections", legacy_kind::number, "server/parameters/maxconn"},
    {"keepalive", legacy_kind::number, "server/parameters/keepalive"},
    {"timeout", legacy_kind::number, "server/parameters/timeout"},
    {"SysUser", legacy_kind::text, "server/parameters/opsys/sysuser"},
    {"PidFile", legacy_kind::text, "server/parameters/opsys/pidfile"},
    {"path", legacy_kind::text, "server/host/path"},
    {"port", legacy_kind::number, "server/host/port"},
    {"IndexFile", legacy_kind::each_word, "server/host/indexes/index@-"},
    {"CGIPath", legacy_kind::text, "server/host/scripting/paths/path@-"},
    {"CGIErrorFile", legacy_kind::text, "server/host/scripting/cgi/errorfile"},
    {"CGIEnabled", legacy_kind::yes_no, "server/host/scripting/enabled"},
    {"CGIUseScript", legacy_kind::yes_no, "server/host/scripting/cgi/useshebang"},
    {"CGIUseRegistry", legacy_kind::yes_no, "server/host/scripting/cgi/useregistry"},
    {"cgitimeout", legacy_kind::number, "server/host/scripting/cgi/timeout"},
    {"LogFile", legacy_kind::text, "server/host/log/file"},
    {"ExtendedLog", legacy_kind::yes_no, "server/host/log/extendedformat"},
    {"SSIErrorMsg", legacy_kind::text, "server/host/ssi/errormessage"},
    {"SSITimeFmt", legacy_kind::text, "server/host/ssi/timeformat"},
    {"SSIEnabled", legacy_kind::yes_no, "server/host/ssi/enabled"},
    {"SSICmdEnabled", legacy_kind::yes_no, "server/host/ssi/execcmd"},
    {"SSISizeAbbrev", legacy_kind::yes_no, "server/host/ssi/abbreviatesize"},
    {"SSIExtension", legacy_kind::each_word, "server/host/ssi/extensions/ext@-"},
    {"CustomErrorDefault", legacy_kind::text, "server/host/customerrors/default"},
    {"MIMEFile", legacy_kind::text, "server/mimes/file@-"},
};

bool convert_key(const converter& out, const legacy_key& row, std::string_view value) {
  switch (row.kind) {
    case legacy_kind::text:
      return out.set(row.path, std::string(value));
    case legacy_kind::yes_no:
      // Any word other than "yes", an empty value included, is stored as "no".
      return out.set(row.path, same_key(value, "yes") ? "yes" : "no");
    case legacy_kind::number:
      // A number key without a value stores nothing and still counts as converted, so no warning
      // is recorded for it.
      if (value.empty()) return true;
      // atoi stops at the first character that is no digit: "30s" is stored as 30.
      return vorna_conf_set_uint(out.cursor, row.path, uint32_t(std::atoi(std::string(value).c_str())), 0, 0);
    case legacy_kind::each_word:
      for (const std::string& word : all_words(value, true))
        if (!out.set(row.path, word)) return false;
      return true;
  }
  return false;
}

// ---- list settings ----

enum class further_words { each_plain, each_word, one_word };

// One old key whose lines each add an element to a group: the first word goes into the field
// `first`, the others into `further`, and `how` tells how these are split.
struct legacy_list {
  const char* key;
  const char* group;
  const char* element;
  const char* first;
  const char* further;
  further_words how;
};

// The line "MimeType text/html html htm" as the first of its kind gives server/mimes/mime@0 with
// type "text/html" and two ext children, "html" and "htm".
constexpr legacy_list legacy_lists[] = {
    {"MimeType", "server/mimes", "mime", "type", "ext@-", further_words::each_plain},
    {"CGIInterpreter", "server/host/scripting/interpreters", "interpreter", "file", "ext@-", further_words::each_word},
    {"Alias", "server/host/aliases", "alias", "virtual", "real", further_words::one_word},
    {"User", "server/host/users", "user", "name", "password", further_words::one_word},
    {"CustomError", "server/host/customerrors/errors", "error", "status", "url", further_words::one_word},
};

// Interpreters that run PHP get their own type.
bool runs_php(const std::string& file, const std::vector<std::string>& extensions) {
  // Either sign is enough: a file whose path ends in "/php", or an extension that starts with
  // "php", such as "php3".
  if (vorna_wildcard_matches("*/php", file.c_str(), 1)) return true;
  for (const std::string& extension : extensions)
    if (vorna_wildcard_matches("php*", extension.c_str(), 1)) return true;
  return false;
}

bool convert_list(const converter& out, const legacy_list& row, std::string_view value) {
  std::string first = take_word(value, true);
  if (first.empty()) return true;
  std::vector<std::string> further;
  // one_word takes just the second word and ignores the rest of the line. For each_plain a double
  // quote is part of the word, for each_word it groups blanks into one.
  if (row.how == further_words::one_word) {
    std::string word = take_word(value, true);
    if (!word.empty()) further.push_back(word);
  } else {
    further = all_words(value, row.how == further_words::each_word);
  }
  // Named after the words are split, so a line without a first word creates no element.
  std::string element = out.next_element(row.group, row.element);
  if (!out.set(element + "/" + row.first, first)) return false;
  for (const std::string& word : further)
    if (!out.set(element + "/" + row.further, word)) return false;
  // Interpreters are the one list with a field that is computed and not copied from the line.
  if (same_key(row.key, "CGIInterpreter")) return out.set(element + "/type", runs_php(first, further) ? "1" : "0");
  return true;
}

// ---- groups, access rules and the rest ----

bool is_group(vorna_array* group_names, const std::string& name) {
  for (uint32_t i = 0; i < vorna_array_count(group_names); ++i) {
    auto* known = static_cast<vorna_string*>(vorna_array_get(group_names, i));
    if (same_key(vorna_string_view(known), name)) return true;
  }
  return false;
}

// A name counts as a group only if its Group line came earlier in the file; otherwise the member
// is stored as a user.
std::string member_item(vorna_array* group_names, const std::string& name) {
  return is_group(group_names, name) ? "group@-" : "user@-";
}

// Takes one NAME=value word, quoted when the value holds blanks. The split is at the first "=", so
// "OPTS=a=b" gives the name OPTS and the value "a=b". A word without "=" fails the line.
bool convert_environment(const converter& out, std::string_view value) {
  std::string pair = take_word(value, true);
  size_t equals = pair.find('=');
  if (equals == std::string::npos) return false;
  std::string element = out.next_element("server/host/scripting/environment", "var");
  return out.set(element + "/name", pair.substr(0, equals)) && out.set(element + "/value", pair.substr(equals + 1), 1);
}

bool convert_group(const converter& out, vorna_array* group_names, std::string_view value) {
  std::vector<std::string> words = all_words(value, true);
  if (words.empty()) return true;
  // The array takes over the reference on a successful push, so the local one is given up only
  // afterwards; when the push fails it still frees the string.
  auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(words[0].c_str()));
  if (!name || !vorna_array_push(group_names, name.get())) return false;
  name.release();
  // The name is already in group_names at this point, so a group listed among its own members is
  // stored as a group.
  std::string element = out.next_element("server/host/groups", "group");
  if (!out.set(element + "/name", words[0])) return false;
  for (size_t i = 1; i < words.size(); ++i)
    if (!out.set(element + "/members/" + member_item(group_names, words[i]), words[i])) return false;
  return true;
}

// "AccessControl path realm +|- members..." where a sign chooses the allow
// (+) or the deny (-) list of the members after it.
bool convert_access_rule(const converter& out, vorna_array* group_names, std::string_view value) {
  // "/private Staff - bob + carol" gives the path "/private", the realm "Staff", the order "da",
  // bob in the deny list and carol in the allow list.
  std::vector<std::string> words = all_words(value, true);
  if (words.size() < 3) return true;
  if (words[2] != "-" && words[2] != "+") return false;
  std::string element = out.next_element("server/host/ac/rules", "rule");
  if (!out.set(element + "/path", words[0]) || !out.set(element + "/realm", words[1]) ||
      !out.set(element + "/order", words[2] == "-" ? "da" : "ad"))
    return false;
  // The first sign sets both the order of the rule and the list in which the members after it
  // land, until another sign switches the list.
  bool denying = words[2] == "-";
  for (size_t i = 3; i < words.size(); ++i) {
    if (words[i] == "-" && denying) return false;
    if (words[i] == "-" || words[i] == "+") {
      denying = words[i] == "-";
      continue;
    }
    std::string list = denying ? "/deny/" : "/allow/";
    if (!out.set(element + list + member_item(group_names, words[i]), words[i])) return false;
  }
  return true;
}

// Serves both tables, as their rows share the field name key. The pointer leads into a constant
// table, so it stays valid; null means the key is not in that table.
template <class Row, size_t N>
const Row* find_row(const Row (&rows)[N], std::string_view key) {
  for (const Row& row : rows)
    if (same_key(row.key, key)) return &row;
  return nullptr;
}

void report_unconverted(vorna_conf_cursor* cursor, const std::string& key, const std::string& value,
                        uint32_t line_number) {
  std::string message = "Cannot convert the configuration line [" + key + " " + value + "]";
  // The record points at the line of the old file.
  vorna_string_assign_text(cursor->key_path, key.c_str());
  // vorna_conf_report_error takes the position from the cursor's own fields, so they are filled in
  // before the call.
  cursor->line = line_number;
  cursor->column = 0;
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_WARNING, message.c_str());
}

// Called after the cursor has left "root", which is why these paths spell it out.
void apply_conversion_settings(vorna_conf_cursor* cursor) {
  vorna_conf_set(cursor, "root/server/host/running", "yes", 0, 0);
  vorna::ref<vorna_string> user =
      vorna::ref<vorna_string>::adopt(vorna_conf_get(cursor, "root/server/parameters/opsys/sysuser", nullptr));
  std::string_view user_text = vorna_string_view(user.get());
  // An account written as "#" and a number is a numeric id: "#501" passes 501 on.
  if (user_text.starts_with('#'))
    vorna_conffile_set_sysuser(cursor, uint32_t(std::atoi(std::string(user_text.substr(1)).c_str())));
  vorna_conf_set(cursor, "root/server/host/scripting/isapi/ext", "dll", 0, 0);
  vorna_conf_set(cursor, "root/server/host/scripting/isapi/log", "0", 0, 0);
  vorna_conf_set(cursor, "root/server/host/bindip", "*", 0, 0);
}

// Text the saved XML document can carry: UTF-8 without control characters
// other than the tab, without encoded surrogates and without the two
// non-characters XML leaves out. A line in another encoding would make the
// converted file unreadable, and with it every setting of the
// configuration; control characters would silently go missing from it.
bool document_can_carry(std::string_view text) {
  // UTF-8 never yields more characters than it has bytes, so this size always suffices; the extra
  // element keeps the buffer from being empty for an empty line.
  std::vector<uint32_t> characters(text.size() + 1);
  const auto* from = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t* to = characters.data();
  if (vorna_utf8_to_utf32(&from, from + text.size(), &to, to + characters.size(), 1) != VORNA_UTF_OK) return false;
  return std::none_of(characters.data(), to, [](uint32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF;
  });
}

// Includes the closing zero byte, so at most 8191 bytes of a line are kept.
constexpr uint32_t line_size = 8192;

// How a line of the file ended: the byte (0 at the end of the file) and the
// number of bytes before it, so that a CR LF pair counts as one line.
struct line_end {
  char byte;
  uint64_t length;
};

int read_line(vorna_file* file, char* buffer, uint32_t size, line_end* ending) {
  if (!file || !buffer || size == 0) return vorna_error_set(EINVAL), 0;
  std::string raw;
  bool read_any = false;
  char byte = 0;
  *ending = line_end{0, 0};
  while (vorna_file_read(file, &byte, 1) == 1) {
    read_any = true;
    if (byte == '\r' || byte == '\n') {
      ending->byte = byte;
      break;
    }
    ++ending->length;
    // Bytes that no longer fit are still read and counted, so the next call starts at the next
    // line and not in the middle of this one.
    if (raw.size() < size - 1) raw.push_back(byte);
  }
  buffer[0] = 0;
  // An empty line has read its line end and returns 1 with an empty buffer. Only a read that got
  // no byte at all reports the end, so a last line without a line end is still delivered.
  if (!read_any) return 0;
  // The stored bytes hold no line end, so the shared reader only copies
  // them and applies the comment rule.
  const char* cursor = raw.data();
  uint32_t remaining = uint32_t(raw.size());
  if (remaining) vorna_string_read_line(&cursor, &remaining, buffer, int32_t(size));
  return 1;
}

// Counts the lines of the file as a person reading it would.
class line_counter {
 public:
  uint32_t next(const line_end& ending) {
    // For "a" CR LF the first read ends at CR and gives 1; the second ends at LF with length 0
    // right after it and stays at 1. The line after that gives 2.
    bool second_half = previous_ == '\r' && ending.byte == '\n' && ending.length == 0;
    previous_ = ending.byte;
    if (!second_half) ++number_;
    return number_;
  }

 private:
  uint32_t number_ = 0;
  // The byte that ended the line before, 0 at the start. It has to be updated for every line read,
  // skipped ones included.
  char previous_ = 0;
};

}  // namespace

int vorna_conffile_read_line(vorna_file* file, char* buffer, uint32_t size) {
  line_end ending{};
  return read_line(file, buffer, size, &ending);
}

// The tables are tried around the single AutoIndex case, then the keys with their own parsers. A
// null value is read as an empty one.
int vorna_conffile_convert_line(vorna_conf_cursor* cursor, vorna_array* group_names, const char* key,
                                const char* value) {
  if (!cursor || !group_names || !key) return vorna_error_set(EINVAL), 0;
  converter out{cursor};
  std::string_view text = value ? value : "";
  if (const legacy_key* row = find_row(legacy_keys, key)) return convert_key(out, *row, text);
  if (same_key(key, "AutoIndex")) return out.set("server/host/dirlist/type", same_key(text, "yes") ? "1" : "0");
  if (const legacy_list* row = find_row(legacy_lists, key)) return convert_list(out, *row, text);
  if (same_key(key, "CGIEnv")) return convert_environment(out, text);
  if (same_key(key, "Group")) return convert_group(out, group_names, text);
  if (same_key(key, "AccessControl")) return convert_access_rule(out, group_names, text);
  // This key is accepted without storing anything; any other key left at this point is reported as
  // not converted.
  return same_key(key, "AdvertizeServer");
}

int vorna_conffile_convert_legacy(vorna_conf_cursor* cursor, const char* path) {
  if (!cursor || !path) return vorna_error_set(EINVAL), 0;
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(cursor->pool, path, VORNA_FILE_READ_ONLY | VORNA_FILE_READ, VORNA_OBJECT_UNTRACKED));
  if (file) {
    auto group_names = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
    // From here the table paths resolve below "root"; the matching vorna_conf_leave follows the
    // loop.
    vorna_conf_enter(cursor, "root", 0);
    char line[line_size];
    line_end ending{};
    line_counter lines;
    while (read_line(file.get(), line, sizeof line, &ending)) {
      // Counted before any line is skipped, so that a warning names the line as an editor shows
      // it.
      uint32_t number = lines.next(ending);
      std::string_view rest(line);
      std::string key = take_word(rest, false);
      std::string value(skip_blanks(rest));
      // Blank lines and lines that do not start with a letter are passed over without a warning.
      // The cast is needed because isalpha is undefined for negative char values.
      if (key.empty() || !std::isalpha(static_cast<unsigned char>(key[0]))) continue;
      // The whole line is checked before conversion, so nothing of a line the document cannot
      // carry is stored.
      if (!document_can_carry(line) ||
          !vorna_conffile_convert_line(cursor, group_names.get(), key.c_str(), value.c_str()))
        report_unconverted(cursor, key, value, number);
    }
    vorna_conf_leave(cursor);
  }
  // Done even when the old file could not be opened; the return value alone tells the two cases
  // apart.
  apply_conversion_settings(cursor);
  return file ? 1 : 0;
}

// The callback gets the extension first and the media type second. Both texts live only until the
// line is done, so it must copy what it keeps. Its return value is ignored, and a line with a type
// alone adds nothing.
int vorna_conffile_load_mime_types(const char* path, vorna_conffile_mime_fn add, void* argument) {
  if (!path || !add) return vorna_error_set(EINVAL), 0;
  auto file = vorna::ref<vorna_file>::adopt(
      vorna_file_open_ex(nullptr, path, VORNA_FILE_READ_ONLY | VORNA_FILE_READ, VORNA_OBJECT_UNTRACKED));
  if (!file) return 0;
  char line[line_size];
  while (vorna_conffile_read_line(file.get(), line, sizeof line)) {
    std::vector<std::string> words = all_words(line, false);
    for (size_t i = 1; i < words.size(); ++i) add(argument, words[i].c_str(), words[0].c_str());
  }
  return 1;
}

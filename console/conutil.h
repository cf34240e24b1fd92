// Small text tools of the console: the escaping of names that travel in
// console URLs, the split of a console URL into widget names and their
// arguments, host name lists, folder listings and the comparison of
// configuration paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct vorna_array;
struct vorna_string;

// Every ".", "_", "/", "\", "$", '"', "'", space, "%", "#", "?" and byte
// of value 127 or more becomes "$" and two lower-case hexadecimal digits.
vorna_string* vorna_conutil_escape_name(const vorna_string* name);
// The inverse; null when a "$" is not followed by two hexadecimal digits.
vorna_string* vorna_conutil_unescape_name(const vorna_string* name);
// Host names separated by spaces, each in its ASCII (IDNA) form; null when
// one does not convert.
vorna_array* vorna_conutil_parse_host_names(const vorna_string* names);
// Names of the folder's entries matching the pattern (case-sensitive
// wildcards; every entry for a null pattern), in directory order; empty
// when the folder cannot be read.
vorna_array* vorna_conutil_list_files(const char* folder, const char* pattern);
// -1 at the first component that differs (names ignoring case, indexes
// exactly), else the second path's component count minus the first's.
int32_t vorna_conutil_compare_paths(const char* first, const char* second);

namespace vorna::console {

std::string escape_name(std::string_view name);
// The text with every CR LF and every lone CR written as LF.
std::string lf_line_ends(std::string_view text);
// HTML-escaped text (the runtime's escaping: & < > " ').
std::string html_escape(std::string_view text);
std::optional<std::string> unescape_name(std::string_view name);
// Whether a Host header names this machine's loopback interface
// (localhost, 127.0.0.1 or [::1], any case) on the given port; a header
// without a port names the scheme's default port.
bool host_names_loopback(std::string_view host, uint16_t port, bool tls);

// One part of a console URL: the widget name and its arguments.
struct path_pair {
  std::string name;
  std::vector<std::string> arguments;
};

// The normalised path split at "/": empty parts dropped except the first,
// which stands for the root widget; each part split at "_" into the name
// and its arguments, every piece unescaped (a bad escape gives an empty
// piece).
std::vector<path_pair> split_console_path(std::string_view path);

}  // namespace vorna::console

// File paths as text: splitting into root, directory, name and extension,
// normalisation of "." and ".." pieces, canonical and absolute forms, the
// identity of a file, and the "name@index" elements of configuration paths.
#pragma once

#include <cstdint>
#include <string_view>

struct vorna_nvlist;
struct vorna_string;

// Root "/" for a path starting with "/", else empty; directory between the
// root and the last "/" (with a root asked for, without leading "/" and
// "\"); name after the last "/" (the whole path without one); extension
// after the last "." of the name. Only "/" separates. Each out is optional
// and assigned.
int vorna_path_split(const vorna_string* path, vorna_string* root, vorna_string* directory, vorna_string* name,
                     vorna_string* extension);
// The same parts, with a root asked for, as views of the path's own bytes:
// no string is made, for callers that split a path on every request.
struct vorna_path_parts {
  std::string_view root;
  std::string_view directory;
  std::string_view name;
  std::string_view extension;
};
vorna_path_parts vorna_path_parts_of(std::string_view path);
// Appends the path with "\" read as "/", empty and "." pieces dropped and
// each ".." taking the piece before it away, joined with the separator. A
// ".." never climbs above the start of the path (the root of an absolute
// one), wherever it stands. A trailing "/" is kept.
int vorna_path_normalize(vorna_string* out, const vorna_string* path, char separator);
// Appends the root, then the normalised directory + "/" + name.
int vorna_path_canonical(vorna_string* out, const vorna_string* path);

// The path made absolute against the current directory, in canonical form,
// appended to the out string.
int vorna_path_absolute(const char* path, vorna_string* out);
// A value that changes whenever the file's status does: the path's text
// hash mixed with its attributes, size and times. 0 when the status cannot
// be read.
uint32_t vorna_path_file_identity(const char* path);
// Fills the list with the process environment: the base environment of
// script children.
int vorna_runtime_copy_child_env(vorna_nvlist* list);

// Text before the first "@" as a new string; the element itself, retained,
// when it has none.
vorna_string* vorna_path_at_name(vorna_string* element);
// Number after the last "@" (decimal, leading white space and "+" taken,
// trailing text ignored); -1 when a "-" follows that "@", 0 without "@".
// An index too large for 32 bits gives INT32_MAX with ERANGE.
int32_t vorna_path_at_index(const vorna_string* element);

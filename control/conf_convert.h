// Line-based files: the old configuration format ("key value" per line)
// and its conversion into the XML configuration, and MIME-type files.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_conf_cursor;
struct vorna_file;

// Reads the next line of the file into the buffer without its CR or LF: at
// most size - 1 bytes are kept and the rest of a longer line is skipped. A
// CR LF pair reads as a line and an empty one. The line is cut at its first
// "#" when that starts the line or follows white space. 0 at the end of the
// file when nothing was read.
int vorna_conffile_read_line(vorna_file* file, char* buffer, uint32_t size);

// Converts one old-format setting into the cursor's document; the cursor
// stands on "root". `group_names` (vorna_string elements) collects the
// names of the groups met so far. 1 when the line was converted.
int vorna_conffile_convert_line(vorna_conf_cursor* cursor, vorna_array* group_names, const char* key,
                                const char* value);
// Converts a whole old-format file, then sets what every converted
// configuration holds. 1 when the file could be opened.
int vorna_conffile_convert_legacy(vorna_conf_cursor* cursor, const char* path);

// Gets one extension and its media type from a MIME-type file.
using vorna_conffile_mime_fn = int (*)(void* argument, const char* extension, const char* media_type);
// Reads a MIME-type file: per line a media type, then its extensions. 1 when
// the file could be opened.
int vorna_conffile_load_mime_types(const char* path, vorna_conffile_mime_fn add, void* argument);

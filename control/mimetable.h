// The media-type table built into the program: one line per media type,
// the type followed by its file extensions, separated by blanks or tabs.
// Hosts get it after their configured mappings, so that a configured
// extension wins over the built-in one.
#pragma once

#include <cstdint>

// Gets one extension and its media type; answers 0 to stop the walk.
using vorna_mimetable_fn = int (*)(void* argument, const char* extension, const char* media_type);

// Hands every extension of the table to the routine, in table order (an
// extension listed twice comes twice, the first time with the type that
// should win). 1 after the whole table; 0 when the table could not be
// unpacked or the routine stopped the walk.
int vorna_mimetable_each(vorna_mimetable_fn routine, void* argument);

// Gets one line of the table: the media type and its extensions joined by
// single spaces; answers 0 to stop the walk.
using vorna_mimetable_line_fn = int (*)(void* argument, const char* media_type, const char* extensions);
// Hands every line with a type and at least one extension to the routine,
// in table order; results as for vorna_mimetable_each.
int vorna_mimetable_each_line(vorna_mimetable_line_fn routine, void* argument);

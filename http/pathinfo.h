// PATH_INFO: the part of a mapped path that lies behind the file it names,
// as in /scripts/run.cgi/more/info.
#pragma once

#include <cstdint>

struct vorna_array;
struct vorna_stat_record;
struct vorna_string;

// Walks the file path one segment at a time. The first prefix that exists
// and is no directory is the file: path_info receives the rest (from its
// "/") and the file path is cut there. A prefix that does not exist ends
// the walk without PATH_INFO, unless one of the patterns (file-name
// wildcards ignoring case, "**" for any name) matches its last segment; then
// it counts as the file all the same. path_info is emptied first.
int vorna_http_split_path_info(vorna_string* path_info, vorna_string* file_path, vorna_array* patterns);
// The same; when the whole file path exists (and so holds no PATH_INFO),
// *found is 1 and *status its status, so that it need not be looked up
// again; else *found is 0. With fd given, a regular file found whole is
// left open there for reading (else it holds -1).
int vorna_http_split_path_info_status(vorna_string* path_info, vorna_string* file_path, vorna_array* patterns,
                                      vorna_stat_record* status, int* found, int32_t* fd = nullptr);

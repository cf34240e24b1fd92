// The process-wide list of configuration errors: each record tells what is
// wrong, where (key, file, line, column), whom it concerns (the server, the
// console or one virtual host) and how badly. Records are only appended.
#pragma once

#include <cstdint>

struct vorna_string;

enum : uint32_t {
  VORNA_CONF_SEVERITY_WARNING = 4,
  VORNA_CONF_SEVERITY_ERROR = 8,
  VORNA_CONF_SEVERITY_CRITICAL = 16,
};

// Subjects of the records: the server (and anything read outside a host),
// the console, and a virtual host as VORNA_CONF_SUBJECT_HOST + its
// configured index.
enum : uint32_t {
  VORNA_CONF_SUBJECT_SERVER = 0,
  VORNA_CONF_SUBJECT_CONSOLE = 8,
  VORNA_CONF_SUBJECT_HOST = 15,
};

struct vorna_conf_error {
  vorna_string* message;
  vorna_string* key;  // null when no value is concerned
  uint32_t subject;
  uint32_t scope;
  uint32_t severity;
  vorna_string* file;  // null when no file is concerned
  uint32_t line;
  uint32_t column;
};

// Makes a new, empty list (a former one is released). 1 or 0.
int vorna_conferr_list_create();
// Drops the list and every record.
void vorna_conferr_list_free();
// Appends a record holding copies of the texts; the record is dropped when
// there is no list or its lock cannot be taken. 1 when appended.
int vorna_conferr_add(uint32_t scope, uint32_t subject, uint32_t severity, const char* message, const char* file,
                      uint32_t line, uint32_t column, const char* key);
// Fills `copy` with the record at the index, its texts retained, so that the
// copy stays valid however the list grows meanwhile; the caller gives it back
// with vorna_conf_error_clear. 0 with ERANGE past the end (readers walk from
// index 0 until then).
int vorna_conferr_get(uint32_t index, vorna_conf_error* copy);
uint32_t vorna_conferr_count();
// The highest severity recorded for the scope and subject; 0 when none.
uint32_t vorna_conferr_max_severity(uint32_t scope, uint32_t subject);
// Releases the texts of a copy and clears it.
void vorna_conf_error_clear(vorna_conf_error* copy);

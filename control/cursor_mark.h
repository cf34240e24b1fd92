// Remembers where a configuration cursor stands and puts it back there when
// the scope ends, for lookups that wander to other parts of the document
// (the certificate store, the private keys).
#pragma once

#include <string>

#include "control/conf_cursor.h"
#include "runtime/string.h"

namespace vorna::conf {

class cursor_mark {
 public:
  explicit cursor_mark(vorna_conf_cursor* cursor)
      : cursor_(cursor), path_(vorna_string_view(cursor->current_path)) {}
  ~cursor_mark() { vorna_conf_enter_path(cursor_, path_.c_str(), 0); }
  cursor_mark(const cursor_mark&) = delete;
  cursor_mark& operator=(const cursor_mark&) = delete;

 private:
  vorna_conf_cursor* cursor_;
  std::string path_;
};

}  // namespace vorna::conf

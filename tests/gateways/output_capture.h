// What a gateway sent to the client, caught through the transaction's
// output routines instead of a socket, for the gateway unit tests.
#pragma once

#include <cstdint>
#include <string>

#include "http/trans.h"

namespace gateway_test {

struct captured {
  bool head = false;
  std::string body;
  bool finished = false;
};

// The record the routines below fill; a test points it at its own.
inline captured* capture = nullptr;

inline int on_head(vorna_trans*, int) {
  capture->head = true;
  return 1;
}
inline int on_body(vorna_trans*, const void* bytes, uint64_t length) {
  capture->body.append(static_cast<const char*>(bytes), length);
  return 1;
}
inline int on_finish(vorna_trans*, int) {
  capture->finished = true;
  return 1;
}

// Sends the transaction's output to the routines above.
inline void capture_output(vorna_trans* trans) { vorna_trans_set_output_hooks(trans, on_head, on_body, on_finish); }

}  // namespace gateway_test

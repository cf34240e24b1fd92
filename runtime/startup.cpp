#include "runtime/startup.h"

#include <clocale>
#include <cstdlib>

#include <openssl/rand.h>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/dynlib.h"
#include "runtime/file.h"
#include "runtime/process.h"
#include "runtime/socket.h"

namespace {

// rand() may end up behind something a client must not guess, so its seed
// comes from the cryptographic generator; the clock formula is only the
// fallback when that generator cannot answer.
uint32_t initial_seed() {
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) == 1) return seed;
  vorna_datetime_record now{};
  vorna_datetime_record_now(&now);
  return vorna_runtime_seed(&now);
}

}  // namespace

int vorna_runtime_init() {
  vorna_dl_init();
  setlocale(LC_ALL, "C");
  vorna_time_init();
  vorna_file_init();
  if (!vorna_socket_install_sigurg()) return 0;
  srand(initial_seed());
  if (!vorna_context_attach()) return 0;
  vorna_process_registry_init();
  return 1;
}

void vorna_runtime_exit() { vorna_process_registry_exit(); }

uint32_t vorna_runtime_seed(const vorna_datetime_record* now) {
  return uint32_t(now->minute + 1) * uint32_t(now->second + 1) * uint32_t(now->day_of_year);
}

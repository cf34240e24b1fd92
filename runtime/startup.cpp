#include "runtime/startup.h"

#include <clocale>
#include <cstdlib>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/datetime.h"
#include "runtime/dynlib.h"
#include "runtime/file.h"
#include "runtime/process.h"
#include "runtime/socket.h"

int vorna_runtime_init() {
  vorna_dl_init();
  setlocale(LC_ALL, "C");
  vorna_time_init();
  vorna_file_init();
  if (!vorna_socket_install_sigurg()) return 0;
  vorna_datetime_record now{};
  vorna_datetime_record_now(&now);
  srand(vorna_runtime_seed(&now));
  if (!vorna_context_attach()) return 0;
  vorna_process_registry_init();
  return 1;
}

void vorna_runtime_exit() { vorna_process_registry_exit(); }

uint32_t vorna_runtime_seed(const vorna_datetime_record* now) {
  return uint32_t(now->minute + 1) * uint32_t(now->second + 1) * uint32_t(now->day_of_year);
}

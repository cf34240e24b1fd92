#include "control/module.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "control/conf_cursor.h"
#include "runtime/array.h"
#include "runtime/error.h"

namespace {

// Filled once at start-up, then only read, from the server body's thread,
// the periodic thread and whichever thread releases a host.
vorna_recarray* registry = nullptr;

uint32_t module_count() { return registry ? vorna_recarray_count(registry) : 0; }

// By value: a routine that registers yet another module must not move the
// record under the walk.
vorna_module module_at(uint32_t index) { return *vorna_recarray_at<vorna_module>(registry, index); }

void report(vorna_conf_cursor* cursor, const char* failure, const char* name) {
  if (!cursor) return;
  char message[1024];
  std::snprintf(message, sizeof message, failure, name);
  vorna_conf_report_error(cursor, VORNA_CONF_SEVERITY_ERROR, message);
}

// The walk of every forward runner: the modules `takes_part` accepts, from
// the first to the last, until `run` fails for one.
template <class TakesPart, class Run>
int run_forward(vorna_conf_cursor* cursor, const char* failure, TakesPart takes_part, Run run) {
  for (uint32_t i = 0; i < module_count(); ++i) {
    vorna_module module = module_at(i);
    if (!takes_part(module)) continue;
    if (!run(module)) {
      report(cursor, failure, module.name);
      return 0;
    }
  }
  return 1;
}

// Runs the call, the cursor standing inside the module's section when it
// has one (the caller entered it), and leaves the section again whatever
// the call answered.
template <class Call>
int then_leave_section(vorna_conf_cursor* cursor, const char* section, Call call) {
  int result = call();
  if (section) vorna_conf_leave(cursor);
  return result;
}

}  // namespace

int vorna_module_registry_create(vorna_mempool* pool) {
  vorna_recarray* made = vorna_recarray_create(pool, VORNA_OBJECT_UNTRACKED, sizeof(vorna_module), nullptr, nullptr);
  if (!made) return 0;
  vorna_module_registry_free();
  registry = made;
  return 1;
}

void vorna_module_registry_free() {
  if (registry) vorna_object_release(std::exchange(registry, nullptr));
}

uint32_t vorna_module_registry_count() { return module_count(); }

const vorna_module* vorna_module_registry_at(uint32_t index) {
  if (index >= module_count()) return vorna_error_set(ERANGE), nullptr;
  return vorna_recarray_at<vorna_module>(registry, index);
}

int vorna_module_register(const vorna_module* descriptor) {
  if (!descriptor || !descriptor->name) return vorna_error_set(EINVAL), 0;
  if (!registry) return vorna_error_set(ENOENT), 0;
  return vorna_recarray_append(registry, descriptor);
}

int vorna_module_register_all(vorna_slot_registry* const* schemas, vorna_conf_cursor* cursor) {
  return run_forward(
      cursor, "Installation of module %s failed", [](const vorna_module& m) { return m.register_slots != nullptr; },
      [schemas](const vorna_module& m) { return m.register_slots(schemas); });
}

int vorna_module_create_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor) {
  return run_forward(
      cursor, "Initialization of module %s failed",
      [level](const vorna_module& m) { return m.level == level && m.create; },
      [object](const vorna_module& m) { return m.create(object); });
}

int vorna_module_configure_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor) {
  return run_forward(
      cursor, "Error while reading/setting the configuration of module %s",
      [level](const vorna_module& m) { return m.level == level && m.configure; },
      [object, cursor](const vorna_module& m) {
        // Without its element here the module keeps its defaults.
        if (m.section && !vorna_conf_enter_existing(cursor, m.section, 0)) return 1;
        return then_leave_section(cursor, m.section, [&] { return m.configure(object, cursor); });
      });
}

int vorna_module_start_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor) {
  return run_forward(
      cursor, "Post-configuration of module %s failed",
      [level](const vorna_module& m) { return m.level == level && m.start && m.create; },
      [object](const vorna_module& m) { return m.start(object); });
}

int vorna_module_persist_all(vorna_object* object, uint32_t level, vorna_conf_cursor* cursor) {
  return run_forward(
      cursor, "Error while reading/setting the persistent data of module %s",
      [level](const vorna_module& m) { return m.level == level && m.persist; },
      [object, cursor](const vorna_module& m) {
        // A missing section is a virtual level: reads give defaults and
        // writes make the elements.
        if (m.section) vorna_conf_enter(cursor, m.section, 0);
        return then_leave_section(cursor, m.section, [&] { return m.persist(object, cursor); });
      });
}

int vorna_module_stop_all(vorna_object* object, uint32_t level, uint32_t restart) {
  for (uint32_t i = module_count(); i-- > 0;) {
    vorna_module module = module_at(i);
    if (module.level == level && module.stop) module.stop(object, restart);
  }
  return 1;
}

/*
 * Checks the module registry and the runners that walk it for one level and one kind of routine.
 * The fixture registers six probe modules and places a cursor in a small configuration; each probe
 * routine appends a line to a shared log and answers 0 if its module is set to fail that routine.
 * Tests compare the log with the expected calls, and also look at the runner's answer, the
 * cursor's position and the recorded errors. Log, probes, objects and cursor pointer are globals,
 * because the routines are plain function pointers and have no other way to reach the test's
 * state. SetUp must therefore renew them before each test.
 */
#include "control/module.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_fixture.h"
#include "runtime/error.h"

namespace {

using vorna_test::text_of;

// Test modules whose routines write what they were called for into one
// log, and fail where a test asks them to.
enum routine : uint32_t { CREATE = 1, REGISTER = 2, CONFIGURE = 4, START = 8, PERSIST = 16, STOP = 32, ALL = 63 };

// Filled by note() and cleared by SetUp and by the table tests before each case.
std::vector<std::string> calls;
// Kept global so that object_name() can tell by address which object a routine was handed.
vorna_object* server_object = nullptr;
vorna_object* host_object = nullptr;
// Points at the fixture's cursor, and is null outside a test; place() must not be called then.
vorna_conf_cursor* test_cursor = nullptr;

struct probe {
  const char* name;
  // A mask of routine bits, so one probe can fail in several routines at once.
  uint32_t fails = 0;  // routines that answer 0
};
// Indexed by the template argument N of the probe routines, so N must stay below 6.
probe probes[6];

const char* object_name(vorna_object* object) {
  return object == server_object ? "server" : object == host_object ? "host" : "?";
}

// Where the cursor stands, for the routines that get one.
std::string place() { return " at " + text_of(test_cursor->current_path); }

// Logs before it decides the answer, so a failing call still appears in the log as the last one of
// its walk.
int note(int n, uint32_t what, const std::string& line) {
  calls.push_back(line);
  return probes[n].fails & what ? 0 : 1;
}

// Each N makes a separate function. That is how a routine without a context argument knows which
// module it belongs to.
template <int N>
int create_probe(vorna_object* object) {
  return note(N, CREATE, std::string("create ") + probes[N].name + " on " + object_name(object));
}
// The suffix appears only when the array pointer itself is null, so the plain lines expected below
// also show that the runner passed the schemas on.
template <int N>
int register_probe(vorna_slot_registry* const* schemas) {
  return note(N, REGISTER, std::string("register ") + probes[N].name + (schemas ? "" : " without schemas"));
}
// Logs the cursor's place as well, which shows whether the runner entered the module's section
// before the call.
template <int N>
int configure_probe(vorna_object* object, vorna_conf_cursor*) {
  return note(N, CONFIGURE, std::string("configure ") + probes[N].name + " on " + object_name(object) + place());
}
template <int N>
int start_probe(vorna_object* object) {
  return note(N, START, std::string("start ") + probes[N].name + " on " + object_name(object));
}
template <int N>
int persist_probe(vorna_object* object, vorna_conf_cursor*) {
  return note(N, PERSIST, std::string("persist ") + probes[N].name + " on " + object_name(object) + place());
}
// Returns nothing, so the 0 that note() may give is dropped and cannot reach the runner.
template <int N>
void stop_probe(vorna_object* object, uint32_t restart) {
  note(N, STOP, std::string("stop ") + probes[N].name + " on " + object_name(object) + " " + std::to_string(restart));
}

template <int N>
vorna_module probe_module(uint32_t level, const char* name, const char* section, uint32_t routines) {
  // Also resets the failure mask, so a failure set by one test does not carry over to the next,
  // whose SetUp builds the probes again.
  probes[N] = {name, 0};
  // A routine left out of the mask becomes a null pointer, which is how a module says that it has
  // none of that kind.
  auto pick = [routines](uint32_t what, auto routine) { return routines & what ? routine : nullptr; };
  return {level,
          name,
          pick(CREATE, create_probe<N>),
          pick(REGISTER, register_probe<N>),
          section,
          pick(CONFIGURE, configure_probe<N>),
          pick(START, start_probe<N>),
          pick(PERSIST, persist_probe<N>),
          pick(STOP, stop_probe<N>)};
}

struct recorded_error {
  uint32_t severity;
  uint32_t subject;
  std::string message;
  bool operator==(const recorded_error&) const = default;
};

// Lets the test framework print a readable record when a comparison fails. It stands in the same
// namespace as the type so that it is found by argument lookup.
std::ostream& operator<<(std::ostream& out, const recorded_error& e) {
  return out << e.severity << "/" << e.subject << " " << e.message;
}

// Reads the error list without emptying it: a second call gives the earlier records again,
// followed by the new ones.
std::vector<recorded_error> recorded() {
  std::vector<recorded_error> out;
  vorna_conf_error record{};
  // The first index past the end answers 0 and ends the loop.
  for (uint32_t i = 0; vorna_conferr_get(i, &record); ++i) {
    out.push_back({record.severity, record.subject, text_of(record.message)});
    // The message has already been copied into a string, so the record can be cleared and used for
    // the next index.
    vorna_conf_error_clear(&record);
  }
  return out;
}

// A registry of six test modules, mixed levels, over a configuration whose
// server element holds the sections "alpha" and "gamma" only; every runner
// starts with the cursor at root/server.
class module_registry : public vorna_test::conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    calls.clear();
    test_cursor = &cursor;
    // Two distinct objects are enough: the probes only compare their addresses.
    server_object = vorna_object_create(nullptr, 0, 0);
    host_object = vorna_object_create(nullptr, 0, 0);
    ASSERT_EQ(vorna_module_registry_create(nullptr), 1);
    // The gaps are deliberate cases: gamma has no stop, delta no register and no section, epsilon
    // no create and no section. The order here is the order the tests expect.
    const vorna_module modules[] = {
        probe_module<0>(VORNA_MODULE_LEVEL_SERVER, "alpha", "alpha", ALL),
        probe_module<1>(VORNA_MODULE_LEVEL_HOST, "beta", "beta", ALL),
        probe_module<2>(VORNA_MODULE_LEVEL_SERVER, "gamma", "gamma", ALL & ~STOP),
        probe_module<3>(VORNA_MODULE_LEVEL_HOST, "delta", nullptr, ALL & ~REGISTER),
        probe_module<4>(VORNA_MODULE_LEVEL_SERVER, "epsilon", nullptr, ALL & ~CREATE),  // starts only with a create
        probe_module<5>(VORNA_MODULE_LEVEL_SERVER, "zeta", "zeta", ALL),
    };
    for (const vorna_module& m : modules) ASSERT_EQ(vorna_module_register(&m), 1);
    // beta has an element too, so configuring on the host level finds its section. zeta has none,
    // which separates configuring, where it is skipped, from persisting, where it is still
    // entered.
    load("<?xml version=\"1.0\"?><root><server><alpha/><gamma><x>1</x></gamma><beta/></server></root>");
    ASSERT_EQ(vorna_conf_enter_path(&cursor, "root/server", 0), 1);
  }
  void TearDown() override {
    vorna_module_registry_free();
    vorna_object_release(server_object);
    vorna_object_release(host_object);
    server_object = host_object = nullptr;
    test_cursor = nullptr;
    conf_test::TearDown();
  }

  // All entries are null; the probes look only at the array pointer and never at an entry.
  vorna_slot_registry* schemas_[VORNA_MODULE_SCHEMA_COUNT] = {};
};

struct runner_case {
  const char* title;
  // Both arguments are offered to every case so that one signature fits all runners; a lambda
  // ignores what its runner does not take.
  std::function<int(vorna_slot_registry* const* schemas, vorna_conf_cursor* cursor)> run;
  std::vector<std::string> calls;
};

// epsilon shows that the rules differ by routine: without a create it is not started, yet it is
// still configured, persisted and stopped.
TEST_F(module_registry, runners_call_the_routines_of_their_level_in_registration_order) {
  const std::vector<runner_case> cases = {
      {"register takes every level",
       [](auto schemas, auto c) { return vorna_module_register_all(schemas, c); },
       {"register alpha", "register beta", "register gamma", "register epsilon", "register zeta"}},
      {"create on the server",
       [](auto, auto c) { return vorna_module_create_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"create alpha on server", "create gamma on server", "create zeta on server"}},
      {"create on a host",
       [](auto, auto c) { return vorna_module_create_all(host_object, VORNA_MODULE_LEVEL_HOST, c); },
       {"create beta on host", "create delta on host"}},
      // zeta's element is missing: it keeps its defaults; epsilon has no
      // section and reads where the cursor stands.
      {"configure on the server",
       [](auto, auto c) { return vorna_module_configure_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"configure alpha on server at root/server/alpha", "configure gamma on server at root/server/gamma",
        "configure epsilon on server at root/server"}},
      {"configure on a host",
       [](auto, auto c) { return vorna_module_configure_all(host_object, VORNA_MODULE_LEVEL_HOST, c); },
       {"configure beta on host at root/server/beta", "configure delta on host at root/server"}},
      // Persisting enters a missing section too, so that writing makes it.
      {"persist on the server",
       [](auto, auto c) { return vorna_module_persist_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"persist alpha on server at root/server/alpha", "persist gamma on server at root/server/gamma",
        "persist epsilon on server at root/server", "persist zeta on server at root/server/zeta"}},
      {"start needs a create routine as well",
       [](auto, auto c) { return vorna_module_start_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"start alpha on server", "start gamma on server", "start zeta on server"}},
      {"stop on the server, last first",
       [](auto, auto) { return vorna_module_stop_all(server_object, VORNA_MODULE_LEVEL_SERVER, 1); },
       {"stop zeta on server 1", "stop epsilon on server 1", "stop alpha on server 1"}},
      {"stop on a host, last first",
       [](auto, auto) { return vorna_module_stop_all(host_object, VORNA_MODULE_LEVEL_HOST, 0); },
       {"stop delta on host 0", "stop beta on host 0"}},
  };
  for (const runner_case& c : cases) {
    SCOPED_TRACE(c.title);
    calls.clear();
    EXPECT_EQ(c.run(schemas_, &cursor), 1);
    EXPECT_EQ(calls, c.calls);
    // The cases share one cursor, so a runner that left it inside a section would also spoil the
    // places logged by the next case.
    EXPECT_EQ(text_of(cursor.current_path), "root/server") << "the runner left the cursor elsewhere";
  }
  EXPECT_EQ(recorded(), std::vector<recorded_error>{});
}

struct failure_case {
  // Index into the probes, the same number as the module's place in the fixture's array.
  int module;
  uint32_t routine;
  std::function<int(vorna_slot_registry* const* schemas, vorna_conf_cursor* cursor)> run;
  std::vector<std::string> calls;  // the walk ends at the failure
  const char* message;
};

TEST_F(module_registry, the_first_failure_ends_the_walk_and_is_recorded_with_the_cursors_subject) {
  const std::vector<failure_case> cases = {
      {1, REGISTER, [](auto s, auto c) { return vorna_module_register_all(s, c); },
       {"register alpha", "register beta"}, "Installation of module beta failed"},
      {0, CREATE, [](auto, auto c) { return vorna_module_create_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"create alpha on server"}, "Initialization of module alpha failed"},
      {2, CONFIGURE,
       [](auto, auto c) { return vorna_module_configure_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"configure alpha on server at root/server/alpha", "configure gamma on server at root/server/gamma"},
       "Error while reading/setting the configuration of module gamma"},
      {3, START, [](auto, auto c) { return vorna_module_start_all(host_object, VORNA_MODULE_LEVEL_HOST, c); },
       {"start beta on host", "start delta on host"}, "Post-configuration of module delta failed"},
      {0, PERSIST,
       [](auto, auto c) { return vorna_module_persist_all(server_object, VORNA_MODULE_LEVEL_SERVER, c); },
       {"persist alpha on server at root/server/alpha"},
       "Error while reading/setting the persistent data of module alpha"},
  };
  // An arbitrary subject other than the plain host constant, so a record can only match if the
  // runner took the subject from the cursor.
  uint32_t subject = VORNA_CONF_SUBJECT_HOST + 3;
  ASSERT_EQ(vorna_conf_set_subject(&cursor, 0, subject), 1);
  std::vector<recorded_error> expected;
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.message);
    calls.clear();
    // Exactly one routine of one module fails in each case; the mask is taken back right after the
    // run.
    probes[c.module].fails = c.routine;
    EXPECT_EQ(c.run(schemas_, &cursor), 0);
    probes[c.module].fails = 0;
    EXPECT_EQ(calls, c.calls);
    // Matters most for configure and persist, which fail while the cursor stands inside the
    // module's section, such as root/server/gamma.
    EXPECT_EQ(text_of(cursor.current_path), "root/server") << "the failure left the cursor elsewhere";
    // The error list is not emptied between cases, so the expectation grows with it: after the
    // third case both hold three records. A failure recorded twice would show up as well.
    expected.push_back({VORNA_CONF_SEVERITY_ERROR, subject, c.message});
    EXPECT_EQ(recorded(), expected);
  }
}

TEST_F(module_registry, a_stop_routine_runs_for_every_module_whatever_the_others_did) {
  // alpha is the last to be stopped and zeta the first, so the walk has to go on past zeta's
  // failure to reach the other two.
  probes[0].fails = ALL;
  probes[5].fails = ALL;
  EXPECT_EQ(vorna_module_stop_all(server_object, VORNA_MODULE_LEVEL_SERVER, 0), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop zeta on server 0", "stop epsilon on server 0",
                                             "stop alpha on server 0"}));
}

TEST_F(module_registry, the_registry_keeps_copies_in_order_and_refuses_nameless_descriptors) {
  ASSERT_EQ(vorna_module_registry_count(), 6u);
  // Reusing probe 0 also renames it, which does no harm here because no routine runs in this test.
  vorna_module changing = probe_module<0>(VORNA_MODULE_LEVEL_HOST, "late", nullptr, CREATE);
  ASSERT_EQ(vorna_module_register(&changing), 1);
  // Changes only the caller's descriptor; the registry's own copy must still say "late".
  changing.name = "changed";
  // Six modules come from the fixture, so the seventh has index 6 and index 7 is already out of
  // range.
  const vorna_module* kept = vorna_module_registry_at(6);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->name, "late");
  EXPECT_STREQ(vorna_module_registry_at(0)->name, "alpha");
  EXPECT_EQ(vorna_module_registry_at(7), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));

  vorna_module nameless{};
  EXPECT_EQ(vorna_module_register(&nameless), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  EXPECT_EQ(vorna_module_register(nullptr), 0);
  // Still seven: neither of the two refused calls left an entry behind.
  EXPECT_EQ(vorna_module_registry_count(), 7u);

  // TearDown frees the registry again, so freeing must also work when none is left.
  vorna_module_registry_free();
  // The descriptor has a name and was accepted in this form before, so the refusal can only come
  // from the absent registry.
  EXPECT_EQ(vorna_module_register(&changing), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  // Runners over no registry have nothing to run.
  EXPECT_EQ(vorna_module_create_all(server_object, VORNA_MODULE_LEVEL_SERVER, &cursor), 1);
  EXPECT_EQ(vorna_module_stop_all(server_object, VORNA_MODULE_LEVEL_SERVER, 0), 1);
  EXPECT_TRUE(calls.empty());
}

}  // namespace

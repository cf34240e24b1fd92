/*
 * Tests for named attribute slots: a registry hands out numeric ids for names, each with an
 * optional destroy routine, and objects attached to a registry keep one 64-bit value per slot. The
 * first tests drive bare registries and check results together with the last error, which they
 * preset so that a change can be seen. The fixture tests attach string objects to a registry and
 * reach the same values by id and by name. Destroy calls are recorded in one shared vector, which
 * the fixture empties before each of its tests.
 */
#include "http/slot.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

using registry_ref = vorna::ref<vorna_slot_registry>;

registry_ref make_registry() { return registry_ref::adopt(vorna_slot_registry_create(nullptr, 0)); }

// Values handed to slot destroy routines, with their owners.
std::vector<std::pair<uint64_t, vorna_object*>> destroyed;
// Records the call instead of freeing anything, so a test can compare which values were given up,
// for which object and in what order.
void destroy_value(uint64_t value, vorna_object* owner) { destroyed.emplace_back(value, owner); }

TEST(slot_registry, ids_count_from_one_per_registry) {
  registry_ref server = make_registry();
  registry_ref request = make_registry();
  EXPECT_EQ(vorna_slot_register(server.get(), "scripting_server", nullptr), 1);
  EXPECT_EQ(vorna_slot_register(server.get(), "log", destroy_value), 2);
  EXPECT_EQ(vorna_slot_register(server.get(), "throttle", nullptr), 3);
  EXPECT_EQ(vorna_slot_register(request.get(), "throttle", destroy_value), 1);  // same name, own id

  // Clearing the last error first means the EEXIST below can only come from the refused
  // registration.
  vorna_error_set(0);
  EXPECT_EQ(vorna_slot_register(server.get(), "log", nullptr), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(EEXIST));
  EXPECT_EQ(vorna_slot_register(server.get(), "rpaf", nullptr), 4);  // a refusal uses up no id

  EXPECT_EQ(vorna_slot_find(server.get(), "throttle"), 3);
  EXPECT_EQ(vorna_slot_find(request.get(), "throttle"), 1);
  // Slot 2 still has the routine of its first registration: the refused second "log" passed null
  // and must not have replaced it.
  EXPECT_EQ(vorna_slot_destructor(server.get(), 2), destroy_value);
  EXPECT_EQ(vorna_slot_destructor(server.get(), 3), nullptr);
  EXPECT_EQ(vorna_slot_destructor(request.get(), 1), destroy_value);
}

// The hash ignores case and byte order, so names that collide in it must
// still be told apart by their text.
TEST(slot_registry, names_that_share_a_hash_stay_apart) {
  // The list position fixes the id: "log" gets 1 and "ca" gets 6. Registering all of them before
  // any lookup makes each search pass over its colliding neighbours.
  const std::vector<const char*> names = {"log", "Log", "LOG", "gol", "ac", "ca"};
  registry_ref registry = make_registry();
  // Without a real collision the rest of the test would prove nothing, so it stops here if the
  // hash ever tells these names apart.
  ASSERT_EQ(vorna_string_hash("log"), vorna_string_hash("Log"));
  ASSERT_EQ(vorna_string_hash("ac"), vorna_string_hash("ca"));
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(vorna_slot_register(registry.get(), names[i], nullptr), int64_t(i + 1));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(vorna_slot_find(registry.get(), names[i]), int64_t(i + 1));
  }
  vorna_error_set(0);
  // "lOg" has the letters of four registered names but the text of none, so a lookup that trusted
  // the hash would wrongly find one.
  EXPECT_EQ(vorna_slot_find(registry.get(), "lOg"), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
}

struct failure_case {
  const char* what;
  std::function<int64_t()> call;
  int64_t result;
  uint32_t error;  // 0: the last error is left alone
};

TEST(slot_registry, refuses_bad_arguments) {
  registry_ref registry = make_registry();
  vorna_slot_register(registry.get(), "one", destroy_value);
  vorna_slot_registry* r = registry.get();
  // Turns the returned routine into a yes or no, so that destructor rows fit the same int64_t
  // result column as the others.
  auto destructor_found = [](vorna_slot_registry* in, uint32_t id) { return vorna_slot_destructor(in, id) != nullptr; };
  const std::vector<failure_case> cases = {
      {"register in no registry", [] { return vorna_slot_register(nullptr, "x", nullptr); }, -1, EINVAL},
      {"register no name", [r] { return vorna_slot_register(r, nullptr, nullptr); }, -1, EINVAL},
      {"find in no registry", [] { return vorna_slot_find(nullptr, "one"); }, -1, EINVAL},
      {"find no name", [r] { return vorna_slot_find(r, nullptr); }, -1, EINVAL},
      {"find an absent name", [r] { return vorna_slot_find(r, "two"); }, -1, ENOENT},
      {"destructor in no registry", [&] { return int64_t(destructor_found(nullptr, 1)); }, 0, EINVAL},
      {"destructor of id 0", [&] { return int64_t(destructor_found(r, 0)); }, 0, ERANGE},
      {"destructor of an id not handed out", [&] { return int64_t(destructor_found(r, 2)); }, 0, ERANGE},
      {"exists in no registry", [] { return vorna_slot_exists(nullptr, 1); }, 0, 0},
      {"exists for id 0", [r] { return vorna_slot_exists(r, 0); }, 0, 0},
      {"exists for an id not handed out", [r] { return vorna_slot_exists(r, 2); }, 0, 0},
      {"exists for a registered id", [r] { return vorna_slot_exists(r, 1); }, 1, 0},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row, so an error left by the row before cannot satisfy or spoil this one.
    vorna_error_set(0);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(vorna_error_get(), c.error);
  }
}

class slot_attributes : public testing::Test {
 protected:
  // The ids are asserted because the tests use 2 for "owned" and expect 3 for the next slot. Only
  // object is attached here; other stays without a schema until a test gives it one.
  void SetUp() override {
    destroyed.clear();
    ASSERT_EQ(vorna_slot_register(registry.get(), "plain", nullptr), 1);
    ASSERT_EQ(vorna_slot_register(registry.get(), "owned", destroy_value), 2);
    ASSERT_EQ(vorna_object_set_attribute_schema(object, registry.get()), 1);
  }
  // object is null when the test has already released it. Both releases happen before the
  // fixture's registry member is destroyed.
  void TearDown() override {
    if (object) vorna_object_release(object);
    vorna_object_set_attribute_schema(other, nullptr);
    vorna_object_release(other);
  }
  registry_ref registry = make_registry();
  vorna_object* object = vorna_string_new("owner");
  vorna_object* other = vorna_string_new("other");
};

TEST_F(slot_attributes, values_are_kept_by_slot_name) {
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "plain", 7), 1);
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "owned", 100), 1);
  EXPECT_EQ(vorna_object_get_attribute_by_name(object, "plain"), 7u);
  // Written by name and read by id: both ways must lead to the same slot.
  EXPECT_EQ(vorna_object_get_attribute(object, 2), 100u);

  // A second object of the same level has slots of its own.
  ASSERT_EQ(vorna_object_set_attribute_schema(other, registry.get()), 1);
  // Presetting 99 shows that reading an empty slot resets the error to 0, which tells an unset
  // value apart from a failed read.
  vorna_error_set(99);
  EXPECT_EQ(vorna_object_get_attribute_by_name(other, "owned"), 0u);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(slot_attributes, unknown_slots_store_nothing) {
  vorna_error_set(0);
  EXPECT_EQ(vorna_object_set_attribute(object, 3, 5), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "missing", 5), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));

  // A slot registered later becomes usable, and the refused value is not there.
  ASSERT_EQ(vorna_slot_register(registry.get(), "late", nullptr), 3);
  vorna_error_set(99);
  EXPECT_EQ(vorna_object_get_attribute(object, 3), 0u);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_object_set_attribute_by_name(object, "late", 5), 1);
  EXPECT_EQ(vorna_object_get_attribute(object, 3), 5u);
}

TEST_F(slot_attributes, the_slot_destructor_frees_replaced_and_remaining_values) {
  // Storing 2 pushes out 1, which goes to the routine at once; 2 stays in the slot until the
  // object itself goes.
  vorna_object_set_attribute_by_name(object, "owned", 1);
  vorna_object_set_attribute_by_name(object, "owned", 2);
  vorna_object_set_attribute_by_name(object, "plain", 9);
  vorna_object_set_attribute_by_name(object, "plain", 10);  // no routine: nothing to free
  using freed = std::vector<std::pair<uint64_t, vorna_object*>>;
  EXPECT_EQ(destroyed, (freed{{1, object}}));
  vorna_object* owner = object;
  // The exchange nulls the member so that TearDown does not release the object again. The saved
  // pointer is compared below but not dereferenced.
  vorna_object_release(std::exchange(object, nullptr));
  EXPECT_EQ(destroyed, (freed{{1, owner}, {2, owner}}));
}

}  // namespace

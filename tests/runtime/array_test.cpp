/*
 * Tests the two growable arrays of the runtime: one holds pointers and may own what they point to,
 * the other holds fixed-size records by value. Release callbacks write the values they see to a
 * log, which lets the tests check both which elements were released and in what order. The cases
 * cover growth, range errors, searching, reference ownership, sorting and storage taken from a
 * memory pool. Failures are read from the return value and, where checked, from the runtime's
 * error code.
 */
#include "runtime/array.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/error.h"
#include "runtime/mempool.h"

namespace {

// The release callback receives only the element and no context, so it finds the current test's
// log through this pointer. SetUp points it at the fixture's log and TearDown clears it.
std::vector<int>* released = nullptr;
void record_release(void* element) { released->push_back(*static_cast<int*>(element)); }

class array_test : public testing::Test {
 protected:
  void SetUp() override { released = &log; }
  void TearDown() override { released = nullptr; }
  std::vector<int> log;
  // Each value equals its index, so a number in the log also tells which pointer was released.
  int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(array_test, grows_in_steps_of_sixteen) {
  vorna_array* array = vorna_array_new(nullptr, nullptr);
  ASSERT_EQ(vorna_array_push(array, &values[0]), 1);
  EXPECT_EQ(array->capacity, 16u);
  // Fifteen more pushes make sixteen, which exactly fills the first step; the seventeenth below
  // forces the growth to 32.
  for (int i = 1; i < 16; ++i) vorna_array_push(array, &values[1]);
  EXPECT_EQ(array->capacity, 16u);
  vorna_array_push(array, &values[2]);
  EXPECT_EQ(array->capacity, 32u);
  vorna_object_release(array);

  vorna_array* roomy = vorna_array_new(nullptr, nullptr);
  // Opening room for 16 elements in an empty array already takes 32 slots, whereas sixteen single
  // pushes stay at 16. The new slots read as null.
  ASSERT_EQ(vorna_array_make_room(roomy, 0, 16), 1);
  EXPECT_EQ(roomy->capacity, 32u);
  EXPECT_EQ(vorna_array_get(roomy, 15), nullptr);
  vorna_object_release(roomy);
}

TEST_F(array_test, index_and_range_errors) {
  vorna_array* array = vorna_array_new(record_release, nullptr);
  vorna_array_push(array, &values[1]);
  vorna_array_push(array, &values[2]);
  // The calls run while the table is being built, in row order. All of them must fail and leave
  // the two elements as they were, because the checks after the loop rely on a count of 2.
  struct row {
    const char* what;
    int result;
    uint32_t error;
  } rows[] = {
      {"insert at count+1", vorna_array_insert(array, 3, &values[3]), ERANGE},
      {"remove 2,1", vorna_array_remove_range(array, 2, 1), ERANGE},
      {"set past end", vorna_array_set(array, 2, &values[3]), ERANGE},
      {"null array", vorna_array_push(nullptr, &values[3]), EINVAL},
  };
  for (const row& r : rows) {
    vorna_error_set(0);
    EXPECT_EQ(r.result, 0) << r.what;
  }
  // Null can also be a stored element, so the error code is what marks this result as an index
  // past the end.
  EXPECT_EQ(vorna_array_get(array, 2), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  // A start equal to the count is allowed when nothing is removed, while removing even one element
  // from there is a range error.
  EXPECT_EQ(vorna_array_remove_range(array, 2, 0), 1);
  EXPECT_EQ(vorna_array_insert(array, 2, &values[3]), 1);  // at count: append
  EXPECT_EQ(vorna_array_count(array), 3u);
  // Failed calls did not release the element they were given, so it still belongs to the caller.
  EXPECT_TRUE(log.empty());
  vorna_object_release(array);
  EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));  // last first
}

TEST_F(array_test, insert_remove_and_set_keep_order_and_release) {
  vorna_array* array = vorna_array_new(record_release, nullptr);
  for (int i : {1, 2, 4}) vorna_array_push(array, &values[i]);
  // The array goes from 1,2,4 to 1,2,3,4 and then, with the insertion at the front, to 0,1,2,3,4.
  vorna_array_insert(array, 2, &values[3]);
  vorna_array_insert(array, 0, &values[0]);
  std::vector<int> seen;
  for (uint32_t i = 0; i < vorna_array_count(array); ++i) seen.push_back(*static_cast<int*>(vorna_array_get(array, i)));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // The second number is a count, so this removes the elements at index 1 and 2. They are released
  // in ascending order, unlike the release of a whole array, which runs from last to first.
  vorna_array_remove_range(array, 1, 2);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  // Replacing an element releases the old one. The array now holds 7,3,4, which explains the final
  // order 4,3,7.
  vorna_array_set(array, 0, &values[7]);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(*static_cast<int*>(vorna_array_get(array, 0)), 7);
  log.clear();
  vorna_object_release(array);
  EXPECT_EQ(log, (std::vector<int>{4, 3, 7}));
}

// The element comes first and the key second. The subtraction cannot overflow with the small
// values used here.
int compare_int(const void* element, const void* key, void*) {
  return *static_cast<const int*>(element) - *static_cast<const int*>(key);
}

TEST_F(array_test, find_by_identity_and_by_comparator) {
  vorna_array* array = vorna_array_new(nullptr, nullptr);
  vorna_error_set(0);
  // Not found is -1 and sets no error, while -2 means the arguments were wrong and the error code
  // says why. Without a comparator, a null key is such an error.
  EXPECT_EQ(vorna_array_find(array, nullptr, &values[1], nullptr), -1);
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_array_find(array, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  // A null element is accepted. compare_int dereferences its element, so the searches below work
  // only if they do not pass this one to it.
  vorna_array_push(array, nullptr);
  vorna_array_push(array, &values[1]);
  vorna_array_push(array, &values[2]);
  int two = 2;
  EXPECT_EQ(vorna_array_find(array, nullptr, &values[2], nullptr), 2);
  // Without a comparator the address is compared, so an equal number stored elsewhere is not
  // found. With compare_int the same key is found at index 2.
  EXPECT_EQ(vorna_array_find(array, nullptr, &two, nullptr), -1);
  EXPECT_EQ(vorna_array_find(array, compare_int, &two, nullptr), 2);
  // The range is a start and a count. 0,2 covers index 0 and 1 and misses the match at 2, while
  // 2,2 would reach index 3, past the three elements.
  EXPECT_EQ(vorna_array_find_range(array, 0, 2, compare_int, &two, nullptr), -1);
  EXPECT_EQ(vorna_array_find_range(array, 2, 2, compare_int, &two, nullptr), -2);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  vorna_object_release(array);
}

struct counted : vorna_object {};

TEST_F(array_test, owned_objects_are_released_and_visited) {
  vorna_array* array = vorna_array_new(vorna_array_release_object, nullptr);
  // Choosing the object release function also selects the matching visit function, so the elements
  // take part in visits without further setup.
  EXPECT_EQ(array->visit_element, vorna_array_visit_object);
  auto* object = vorna_object_create_as<counted>(nullptr, VORNA_OBJECT_UNTRACKED);
  // The object starts with one reference and this adds a second. The push gives one to the array,
  // so releasing the array leaves the count at 1 and the object can still be inspected.
  vorna_object_retain(object);
  vorna_array_push(array, object);  // hands one reference over
  int visits = 0;
  // The counter travels through the context pointer, because the callback captures nothing.
  vorna_visitor visitor{[](vorna_object*, vorna_visitor*, void* n) -> uint32_t {
    ++*static_cast<int*>(n);
    return 1;
  }};
  EXPECT_EQ(array->visit(array, &visitor, &visits), 1u);
  EXPECT_EQ(visits, 1);
  vorna_object_release(array);
  EXPECT_EQ(object->reference_count, 1u);
  vorna_object_release(object);
}

struct row_record {
  int key;
  char name[12];
};

TEST_F(array_test, record_array_copies_sorts_and_destroys_records) {
  // The destroy callback has no captures and can only reach a variable with static storage. Such a
  // variable outlives the test, so it is cleared first for repeated runs.
  static std::vector<int> destroyed;
  destroyed.clear();
  vorna_recarray* array = vorna_recarray_new(sizeof(row_record), [](void* record) {
    destroyed.push_back(static_cast<row_record*>(record)->key);
  }, nullptr);
  for (int key : {3, 1, 2}) {
    // The record is a local that ends with each pass, so the array must hold its own copy of the
    // bytes.
    row_record record{key, "r"};
    ASSERT_EQ(vorna_recarray_append(array, &record), 1);
  }
  row_record front{0, "front"};
  vorna_recarray_insert(array, 0, &front);
  // Opens one zero-filled record at index 1, between key 0 and key 3. Its key is therefore 0 as
  // well, and that is the 0 logged when it is removed.
  vorna_recarray_make_room(array, 1, 1);
  EXPECT_EQ(vorna_recarray_at<row_record>(array, 1)->key, 0);  // zero-filled
  EXPECT_STREQ(vorna_recarray_at<row_record>(array, 1)->name, "");
  vorna_recarray_remove(array, 1);
  EXPECT_EQ(destroyed, std::vector<int>{0});
  // Sorts three records from index 1, turning 0,3,1,2 into 0,1,2,3. The record at index 0 is
  // outside the range and stays where it is.
  vorna_recarray_sort_range(array, 1, 3, [](const void* a, const void* b) {
    return static_cast<const row_record*>(a)->key - static_cast<const row_record*>(b)->key;
  });
  std::vector<int> keys;
  for (uint32_t i = 0; i < vorna_recarray_count(array); ++i) keys.push_back(vorna_recarray_at<row_record>(array, i)->key);
  EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3}));
  row_record replacement{9, "nine"};
  // The old record with key 0 is destroyed before its slot is reused, which adds the second 0 to
  // the log.
  vorna_recarray_replace(array, 0, &replacement);
  EXPECT_EQ(destroyed, (std::vector<int>{0, 0}));
  EXPECT_EQ(vorna_recarray_get(array, 4), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
  destroyed.clear();
  vorna_object_release(array);
  EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1, 9}));
}

TEST_F(array_test, arrays_in_a_pool_keep_working_after_growth) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  vorna_recarray* array = vorna_recarray_create(pool, 0, sizeof(int), nullptr, nullptr);
  for (int i = 0; i < 100; ++i) vorna_recarray_append(array, &i);
  // Growth goes in steps of 16, so 100 records need seven steps, or 112 slots.
  EXPECT_EQ(array->capacity, 112u);
  EXPECT_EQ(*vorna_recarray_at<int>(array, 99), 99);
  // The array takes its memory from the pool, so it is released first and the pool last.
  vorna_object_release(array);
  vorna_object_release(pool);
}

TEST_F(array_test, reserved_room_takes_appends_in_place) {
  vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
  vorna_recarray* array = vorna_recarray_create(pool, 0, sizeof(int), nullptr, nullptr);
  int first = 7;
  vorna_recarray_append(array, &first);
  // The 40 is a total that includes the record already stored, so 39 more appends fit. The
  // reservation changes neither the count nor the existing record.
  ASSERT_EQ(vorna_recarray_reserve(array, 40), 1);
  EXPECT_EQ(vorna_recarray_count(array), 1u);
  EXPECT_EQ(*vorna_recarray_at<int>(array, 0), 7);
  // An unchanged storage address after the appends proves that none of them had to move the
  // records.
  const uint8_t* storage = array->data;
  for (int i = 1; i < 40; ++i) vorna_recarray_append(array, &i);
  EXPECT_EQ(array->data, storage);
  uint32_t capacity = array->capacity;
  EXPECT_EQ(vorna_recarray_reserve(array, 10), 1);  // never shrinks
  EXPECT_EQ(array->capacity, capacity);
  EXPECT_EQ(*vorna_recarray_at<int>(array, 39), 39);
  EXPECT_EQ(vorna_recarray_reserve(nullptr, 1), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
  vorna_object_release(array);
  vorna_object_release(pool);
}

}  // namespace

/*
 * Checks the version comparison on its own and as the callback of a record array sort, then the
 * two .NET version queries and the update check address. The comparison takes pointers to whole
 * records, which is what lets the sort call it directly. New objects are adopted by refs, so they
 * are released when a test ends.
 */
#include "runtime/version.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/array.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

// The result is the difference of the first unequal field: build 4 against 10 gives -6. With major
// 3 against 2 the answer is 1, whatever the later fields hold.
TEST(version_compare, first_unequal_field_decides) {
  struct compare_case {
    vorna_version a;
    vorna_version b;
    int result;
  };
  const compare_case cases[] = {
      {{2, 16, 4}, {2, 16, 10}, -6},
      {{2, 16, 10}, {2, 16, 4}, 6},
      {{2, 16, 4}, {2, 16, 4}, 0},
      {{3, 0, 0}, {2, 99, 99}, 1},
      {{2, 15, 99}, {2, 16, 0}, -1},
      {{0, 0, 0}, {0, 0, 0}, 0},
  };
  for (const compare_case& c : cases)
    EXPECT_EQ(vorna_runtime_version_compare(&c.a, &c.b), c.result)
        << c.a.major << "." << c.a.minor << "." << c.a.build << " vs " << c.b.major << "." << c.b.minor << "."
        << c.b.build;
}

// Fields further apart than a 32-bit difference can hold keep their order.
TEST(version_compare, far_apart_fields_keep_their_order) {
  // In 32 bits 0 - 0xFFFFFFFF wraps to 1, and 0x80000000 - 0 reads as negative, so a plain
  // subtraction would turn the order round. Just the sign is checked here.
  const vorna_version small{0, 0, 0}, large{0, 0, 0xFFFFFFFFu}, middle{0x80000000u, 0, 0}, zero{};
  EXPECT_LT(vorna_runtime_version_compare(&small, &large), 0);
  EXPECT_GT(vorna_runtime_version_compare(&large, &small), 0);
  EXPECT_GT(vorna_runtime_version_compare(&middle, &zero), 0);
  EXPECT_LT(vorna_runtime_version_compare(&zero, &middle), 0);
}

TEST(version_compare, sorts_a_record_array) {
  auto versions = vorna::ref<vorna_recarray>::adopt(vorna_recarray_new(sizeof(vorna_version), nullptr, nullptr));
  const vorna_version unsorted[] = {{4, 0, 1}, {2, 0, 0}, {4, 0, 0}, {3, 5, 0}, {2, 0, 0}};
  for (const vorna_version& v : unsorted) ASSERT_EQ(vorna_recarray_append(versions.get(), &v), 1);
  ASSERT_EQ(vorna_recarray_sort(versions.get(), vorna_runtime_version_compare), 1);
  const vorna_version sorted[] = {{2, 0, 0}, {2, 0, 0}, {3, 5, 0}, {4, 0, 0}, {4, 0, 1}};
  ASSERT_EQ(vorna_recarray_count(versions.get()), 5u);
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(vorna_runtime_version_compare(vorna_recarray_get(versions.get(), i), &sorted[i]), 0) << i;
}

TEST(version, no_dotnet_versions_here) {
  EXPECT_EQ(vorna_runtime_dotnet_versions(), nullptr);
  EXPECT_EQ(vorna_runtime_dotnet_versions_2(), nullptr);
}

// The endpoint is a build setting; what follows it is fixed.
TEST(version, update_check_url) {
  auto url = vorna::ref<vorna_string>::adopt(vorna_runtime_update_check_url());
  ASSERT_TRUE(url);
  const std::string text = content(url);
  const std::string tail = "/vornaws/checkupdates/?v=R4&iv=2.16.4&opsys=macos";
  // This has to stop the test: with a shorter text the subtraction below would wrap and substr
  // would throw.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(text.starts_with("https://") || text.starts_with("http://")) << text;
}

}  // namespace

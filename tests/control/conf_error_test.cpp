/*
 * Exercises the configuration error list by adding records, then reading them back by index, by
 * count and by highest severity. The list is shared state reached through free functions, so the
 * fixture creates it before a test and frees it afterwards. A successful get fills a record whose
 * strings the caller gives back with vorna_conf_error_clear. The last test runs a writer and a
 * reader at once to show that copies stay usable while the list grows.
 */
#include "control/conf_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/string.h"

namespace {

// The inputs for one add call. The key and file may be null, which the list has to keep apart from
// an empty string.
struct record_text {
  std::string message;
  const char* key;
  uint32_t subject;
  uint32_t severity;
  const char* file;
  uint32_t line;
  uint32_t column;
};

// Gives null a visible form, so a null text and an empty one compare as different: the record with
// file "" must come back as "", not as "<null>".
std::string text_or_null(vorna_string* text) { return text ? std::string(vorna_string_view(text)) : "<null>"; }

class conf_error_list : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vorna_conferr_list_create(), 1); }
  void TearDown() override { vorna_conferr_list_free(); }

  // Scope is fixed at 0 here. The add function takes its arguments in another order than the
  // struct's fields, with the key last.
  static void add(const record_text& r) {
    ASSERT_EQ(vorna_conferr_add(0, r.subject, r.severity, r.message.c_str(), r.file, r.line, r.column, r.key), 1);
  }
};

TEST_F(conf_error_list, records_come_back_in_order_with_every_field) {
  const std::vector<record_text> records = {
      {"Bad integer", "root/server/parameters/timeout", 0, 8, "/etc/vorna.conf", 12, 14},
      {"Bad port value", "root/console/port", 8, 16, "/etc/vorna.conf", 3, 9},
      {"Cannot convert the configuration line [Foo bar]", nullptr, 0, 4, nullptr, 0, 0},
      {"Bad Boolean", "root/server/host/ssi/enabled", 16, 8, "", 40, 1},
  };
  for (const auto& r : records) add(r);
  ASSERT_EQ(vorna_conferr_count(), records.size());
  for (uint32_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].message);
    vorna_conf_error copy{};
    ASSERT_EQ(vorna_conferr_get(i, &copy), 1);
    EXPECT_EQ(text_or_null(copy.message), records[i].message);
    EXPECT_EQ(text_or_null(copy.key), records[i].key ? records[i].key : "<null>");
    EXPECT_EQ(text_or_null(copy.file), records[i].file ? records[i].file : "<null>");
    EXPECT_EQ(copy.subject, records[i].subject);
    EXPECT_EQ(copy.scope, 0u);
    EXPECT_EQ(copy.severity, records[i].severity);
    EXPECT_EQ(copy.line, records[i].line);
    EXPECT_EQ(copy.column, records[i].column);
    vorna_conf_error_clear(&copy);
    // Clearing must also reset the pointer, not just release the string.
    EXPECT_EQ(copy.message, nullptr);
  }
  // The index equal to the count is the first invalid one: get returns 0 and leaves ERANGE as the
  // error.
  vorna_conf_error past{};
  EXPECT_EQ(vorna_conferr_get(uint32_t(records.size()), &past), 0);
  EXPECT_EQ(vorna_error_get(), uint32_t(ERANGE));
}

// Host element 0 gives the plain host 16 and its TLS twin 17.
TEST_F(conf_error_list, highest_severity_is_kept_per_subject) {
  // Subject 16 gets severities 4 and 8, so its maximum is 8; the 16 recorded for subject 8 must
  // not leak into it.
  add({"Bad value", "k", 16, 4, "f", 1, 1});
  add({"Bad integer", "k", 16, 8, "f", 2, 1});
  add({"Bad port value", "k", 8, 16, "f", 3, 1});
  struct query {
    uint32_t scope;
    uint32_t subject;
    uint32_t expected;
  };
  // A pair with no records answers 0, as for subject 17 in scope 0 or subject 16 in scope 1.
  for (const query& q : std::vector<query>{{0, 16, 8}, {0, 17, 0}, {0, 8, 16}, {0, 0, 0}, {1, 16, 0}})
    EXPECT_EQ(vorna_conferr_max_severity(q.scope, q.subject), q.expected) << q.scope << "/" << q.subject;
}

TEST_F(conf_error_list, without_a_list_nothing_is_recorded) {
  // TearDown frees the list again, so freeing must also work when there is none.
  vorna_conferr_list_free();
  EXPECT_EQ(vorna_conferr_add(0, 0, 8, "Bad integer", nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(vorna_conferr_count(), 0u);
  EXPECT_EQ(vorna_conferr_max_severity(0, 0), 0u);
  vorna_conf_error copy{};
  EXPECT_EQ(vorna_conferr_get(0, &copy), 0);
}

// A reader on another thread walks the list while it grows; the copies it
// holds must outlive every move of the list's storage.
TEST_F(conf_error_list, a_reader_keeps_valid_copies_while_a_writer_appends) {
  constexpr uint32_t total = 600;
  std::thread writer([] {
    vorna_context_attach();
    for (uint32_t i = 0; i < total; ++i)
      vorna_conferr_add(0, 0, 4, ("message " + std::to_string(i)).c_str(), "file", i, 0, "key");
    vorna_context_detach();
  });
  // The copies are kept until the writer has finished and are cleared after their check.
  std::vector<vorna_conf_error> held;
  uint32_t next = 0;
  while (next < total) {
    vorna_conf_error copy{};
    // A failed get means record number next is not there yet, so the index stays put and the loop
    // retries. Index i therefore ends up holding message i.
    if (vorna_conferr_get(next, &copy)) {
      held.push_back(copy);
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  for (uint32_t i = 0; i < total; ++i) {
    EXPECT_EQ(text_or_null(held[i].message), "message " + std::to_string(i));
    EXPECT_EQ(held[i].line, i);
    vorna_conf_error_clear(&held[i]);
  }
}

}  // namespace

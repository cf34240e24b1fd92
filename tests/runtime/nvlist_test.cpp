/*
 * Checks the ordered list of name and value strings: look-up, change, whole-list copy, error
 * reports, ownership and visiting. Many tests are tables, where each row starts from a newly built
 * list, runs one operation and compares the result and often the full contents afterwards. Names
 * may occur more than once, and whether case matters is fixed when a list is created. Functions
 * that peek lend a string of the list, while get, name_at and value_at return a reference that the
 * caller must release.
 */
#include "runtime/nvlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/wildcard.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Owns one list for the length of a scope. Copying is deleted because two holders would release
// the same list.
struct list_holder {
  vorna_nvlist* list;
  explicit list_holder(uint32_t case_sensitive, const pairs& entries = {}, uint32_t flags = 0)
      : list(vorna_nvlist_create(nullptr, flags, case_sensitive)) {
    // Adds with explicit lengths, so names and values with a NUL byte inside arrive whole.
    for (const auto& [name, value] : entries)
      vorna_nvlist_add_bytes(list, name.data(), name.size(), value.data(), value.size());
  }
  ~list_holder() { vorna_object_release(list); }
  list_holder(const list_holder&) = delete;
  list_holder& operator=(const list_holder&) = delete;
};

// Copies the list in order into plain strings, so it can be compared with an expected table after
// the list has changed.
pairs contents(vorna_nvlist* list) {
  pairs out;
  for (uint32_t i = 0; i < vorna_nvlist_count(list); ++i) {
    vorna_string* name = vorna_nvlist_name_at(list, i);
    out.emplace_back(vorna_string_view(name), vorna_string_view(vorna_nvlist_peek_value_at(list, i)));
    // Only the name came as a new reference; the peeked value still belongs to the list and must
    // not be released here.
    vorna_object_release(name);
  }
  return out;
}

// Returns a marker text for a missing name, which keeps it apart from a name whose value is empty.
std::string peeked(vorna_nvlist* list, const char* name) {
  vorna_string* value = vorna_nvlist_peek(list, name);
  return value ? std::string(vorna_string_view(value)) : "<absent>";
}

// Names that only differ in case, in length, or have the same byte sum in
// another order must be told apart by the full comparison, not the hash.
TEST(nvlist, lookup_by_name_follows_case_rule) {
  // The entries are chosen to come close to each other: a name and its longer form, duplicates,
  // bytes above ASCII and a NUL byte inside a name. The case flag is not part of the table, as
  // each look-up sets its own.
  const pairs entries = {{"Content-Type", "text/html"}, {"ab", "1"},         {"Accept-Encoding", "gzip"},
                         {"Accept", "a"},               {"Accept", "b"},     {"", "empty"},
                         {"\xc9t\xe9", "latin"},        {std::string("x\0y", 3), "nul"}};
  struct lookup {
    uint32_t case_sensitive;
    const char* name;
    std::string expected;
  };
  const std::vector<lookup> cases = {
      {0, "content-type", "text/html"},
      {1, "content-type", "<absent>"},
      {1, "Content-Type", "text/html"},
      {0, "CONTENT-TYPE", "text/html"},
      {0, "ba", "<absent>"},  // same hash as "ab"
      {0, "AB", "1"},
      {0, "accept", "a"},  // first of the duplicates
      {0, "Accep", "<absent>"},
      {0, "Content-Typex", "<absent>"},
      {0, "", "empty"},
      {0, "\xe9T\xe9", "<absent>"},  // only ASCII letters fold
      {0, "\xc9T\xe9", "latin"},
      {0, "x", "<absent>"},  // a stored NUL byte does not end the name
  };
  list_holder stored(0, entries);
  // Stops before the last entry, whose name holds a NUL byte: the hash here is taken from C text,
  // which would end at the x and so cover one byte instead of three.
  for (uint32_t i = 0; i + 1 < vorna_nvlist_count(stored.list); ++i) {
    auto* entry = vorna_recarray_at<vorna_nvlist_entry>(stored.list->entries, i);
    EXPECT_EQ(entry->hash, vorna_string_hash(vorna_string_text(entry->name))) << vorna_string_text(entry->name);
  }
  for (const auto& c : cases) {
    // The list is built again for each row, because the case rule is set at creation and the rows
    // use both.
    list_holder h(c.case_sensitive, entries);
    vorna_error_set(0);
    EXPECT_EQ(peeked(h.list, c.name), c.expected) << c.name << " case-sensitive " << c.case_sensitive;
    // A miss must also set ENOENT, so a caller can tell it from a null caused by bad arguments.
    if (c.expected == "<absent>") {
      EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT)) << c.name;
    }
  }
}

TEST(nvlist, find_walks_from_start_in_either_direction) {
  list_holder h(0, {{"Accept", "a"}, {"Host", "h"}, {"ACCEPT", "b"}, {"Vary", "v"}});
  struct step {
    // The search looks at the start position itself first, then moves up when forward is nonzero
    // and down otherwise. The result is 64 bits wide, so -1 cannot collide with a 32-bit position.
    uint32_t start;
    int forward;
    int64_t expected;
  };
  // Accept stands at 0 and 2. From 1 the search finds 2 going up and 0 going down, and from 3
  // going up it finds nothing. A start at or beyond the count of 4 misses in both directions; it
  // is not pulled back to the last entry.
  const std::vector<step> cases = {
      {0, 1, 0}, {1, 1, 2}, {2, 1, 2}, {3, 1, -1}, {3, 0, 2},
      {1, 0, 0}, {0, 0, 0}, {4, 1, -1}, {4, 0, -1}, {UINT32_MAX, 0, -1},
  };
  for (const auto& c : cases) {
    vorna_error_set(0);
    EXPECT_EQ(vorna_nvlist_find(h.list, "accept", c.start, c.forward), c.expected)
        << "start " << c.start << " forward " << c.forward;
    if (c.expected < 0) {
      EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
    }
  }
  // Stands for a text in which the name is followed by more bytes, so the search has to go by the
  // length it is given.
  const char header[] = "charset=utf-8; q=1";
  list_holder p(0, {{"chars", "1"}, {"charsetx", "2"}, {"Charset", "3"}});
  // The first 7 bytes, charset, match only the third entry: chars is too short and charsetx too
  // long. Going down from 1 never reaches that entry. With a length of 5 the same text matches
  // chars at 0.
  EXPECT_EQ(vorna_nvlist_find_prefix(p.list, header, 7, 0, 1), 2);
  EXPECT_EQ(vorna_nvlist_find_prefix(p.list, header, 7, 1, 0), -1);
  EXPECT_EQ(vorna_nvlist_find_prefix(p.list, header, 5, 0, 1), 0);
}

// One row of the table below: the list before, the operation, its return value and the list after.
// The contents are compared even when the operation is expected to fail.
struct change {
  const char* what;
  uint32_t case_sensitive;
  pairs before;
  std::function<int(vorna_nvlist*)> operation;
  int result;
  pairs after;
};

// Appending a new name is the normal way of set, append_value and
// add_missing: it is no miss to report, while a look-up still reports one.
TEST(nvlist, appending_a_new_name_reports_no_miss) {
  list_holder h(0, {{"Host", "h"}});
  vorna_error_set(0);
  EXPECT_EQ(vorna_nvlist_set(h.list, "Vary", "Accept"), 1);
  EXPECT_EQ(vorna_nvlist_append_value(h.list, "Via", "1.1 a", ", "), 1);
  EXPECT_EQ(vorna_nvlist_add_missing(h.list, "Age", "0"), 1);
  // Still 0 after three calls that each looked for a name and did not find it before appending.
  EXPECT_EQ(vorna_error_get(), 0u);
  EXPECT_EQ(vorna_nvlist_count(h.list), 4u);
  EXPECT_EQ(vorna_nvlist_peek(h.list, "Date"), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
  // A list without entries must report the miss as well, not just return -1.
  list_holder empty(0);
  vorna_error_set(0);
  EXPECT_EQ(vorna_nvlist_find(empty.list, "Host", 0, 1), -1);
  EXPECT_EQ(vorna_error_get(), uint32_t(ENOENT));
}

TEST(nvlist, changes_by_name_and_position) {
  // The name is the 7 bytes at the start and the value the 5 bytes from offset 8, utf-8. Neither
  // part ends with a NUL, so reading past the given length would bring in the equals sign or the
  // rest of the text.
  const char param[] = "charset=utf-8; q=1";
  // The usual starting list; rows whose operation is refused name it again as the expected
  // contents.
  const pairs two = {{"A", "1"}, {"B", "2"}};
  // A few rows guard less obvious rules. Inserting at the count, 2, appends, while 3 is refused. A
  // range that runs past the end removes nothing at all. Setting 12 to its own first byte must
  // give 1, so equal leading bytes are not enough to keep the old value. Setting a value from its
  // own data means the text has to be copied before the old string is let go. A removal returns 1
  // however many entries match, and 0 when none does.
  const std::vector<change> cases = {
      {"set replaces first of duplicates", 0, {{"X", "1"}, {"x", "2"}},
       [](auto* l) { return vorna_nvlist_set(l, "X", "new"); }, 1, {{"X", "new"}, {"x", "2"}}},
      {"set appends when absent", 1, {{"x", "1"}},
       [](auto* l) { return vorna_nvlist_set(l, "X", nullptr); }, 1, {{"x", "1"}, {"X", ""}}},
      {"set_bytes finds the name inside a longer text", 0, {{"q", "0"}, {"CharSet", "latin1"}},
       [&](auto* l) { return vorna_nvlist_set_bytes(l, param, 7, param + 8, 5); }, 1,
       {{"q", "0"}, {"CharSet", "utf-8"}}},
      {"set_bytes appends only the given bytes", 0, {},
       [&](auto* l) { return vorna_nvlist_set_bytes(l, param, 7, param + 8, 5); }, 1, {{"charset", "utf-8"}}},
      {"append_value joins with the separator", 0, {{"Vary", "Accept"}},
       [](auto* l) { return vorna_nvlist_append_value(l, "vary", "Cookie", ", "); }, 1,
       {{"Vary", "Accept, Cookie"}}},
      {"append_value adds without separator", 0, {{"Host", "h"}},
       [](auto* l) { return vorna_nvlist_append_value(l, "Vary", "Cookie", ", "); }, 1,
       {{"Host", "h"}, {"Vary", "Cookie"}}},
      {"append_value_bytes joins only the given bytes", 0, {{"Vary", "Accept"}},
       [](auto* l) { return vorna_nvlist_append_value_bytes(l, "vary-x", 4, "Cookie!", 6, ", "); }, 1,
       {{"Vary", "Accept, Cookie"}}},
      {"append_value_bytes adds the ranges, NUL bytes kept", 0, {{"Host", "h"}},
       [](auto* l) { return vorna_nvlist_append_value_bytes(l, "Via: x", 3, "a\0b", 3, ", "); }, 1,
       {{"Host", "h"}, {"Via", std::string("a\0b", 3)}}},
      {"add_missing keeps a present name", 0, {{"Server", "a"}},
       [](auto* l) { return vorna_nvlist_add_missing(l, "SERVER", "b"); }, 1, {{"Server", "a"}}},
      {"add_missing appends an absent name", 1, {{"Server", "a"}},
       [](auto* l) { return vorna_nvlist_add_missing(l, "SERVER", "b"); }, 1, {{"Server", "a"}, {"SERVER", "b"}}},
      {"add keeps duplicates and null value is empty", 0, two,
       [](auto* l) { return vorna_nvlist_add(l, "a", nullptr); }, 1, {{"A", "1"}, {"B", "2"}, {"a", ""}}},
      {"add_bytes keeps NUL bytes of the value", 0, {},
       [](auto* l) { return vorna_nvlist_add_bytes(l, "n", 1, "a\0b", 3); }, 1, {{"n", std::string("a\0b", 3)}}},
      {"add_bytes null value is empty", 0, {},
       [](auto* l) { return vorna_nvlist_add_bytes(l, "n", 1, nullptr, 5); }, 1, {{"n", ""}}},
      {"insert in front", 0, two, [](auto* l) { return vorna_nvlist_insert(l, 0, "Z", "0"); }, 1,
       {{"Z", "0"}, {"A", "1"}, {"B", "2"}}},
      {"insert at the end", 0, two, [](auto* l) { return vorna_nvlist_insert(l, 2, "Z", "0"); }, 1,
       {{"A", "1"}, {"B", "2"}, {"Z", "0"}}},
      {"insert past the end", 0, two, [](auto* l) { return vorna_nvlist_insert(l, 3, "Z", "0"); }, 0, two},
      {"replace_at swaps the whole entry", 0, two, [](auto* l) { return vorna_nvlist_replace_at(l, 1, "C", "3"); },
       1, {{"A", "1"}, {"C", "3"}}},
      {"replace_at past the end", 0, two, [](auto* l) { return vorna_nvlist_replace_at(l, 2, "C", "3"); }, 0, two},
      {"set_value_at null gives empty", 0, two, [](auto* l) { return vorna_nvlist_set_value_at(l, 0, nullptr); }, 1,
       {{"A", ""}, {"B", "2"}}},
      {"set_value_bytes_at takes the range", 0, two,
       [](auto* l) { return vorna_nvlist_set_value_bytes_at(l, 1, "xyz", 2); }, 1, {{"A", "1"}, {"B", "xy"}}},
      {"set_value_bytes_at a prefix of the value it has", 0, {{"A", "12"}},
       [](auto* l) { return vorna_nvlist_set_value_bytes_at(l, 0, "12", 1); }, 1, {{"A", "1"}}},
      {"set_value_at from its own value", 0, two,
       [](auto* l) { return vorna_nvlist_set_value_at(l, 1, vorna_nvlist_peek_value_at(l, 1)->data + 0); }, 1,
       two},
      {"remove_range in the middle", 0, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}},
       [](auto* l) { return vorna_nvlist_remove_range(l, 1, 2); }, 1, {{"A", "1"}, {"D", "4"}}},
      {"remove_range past the end", 0, two, [](auto* l) { return vorna_nvlist_remove_range(l, 1, 2); }, 0, two},
      {"remove with wildcard, no case", 0, {{"X-One", "1"}, {"Y", "2"}, {"x-two", "3"}},
       [](auto* l) { return vorna_nvlist_remove(l, "X-*", VORNA_STRING_WILDCARD); }, 1, {{"Y", "2"}}},
      {"remove with wildcard honours case", 1, {{"X-One", "1"}, {"Y", "2"}, {"x-two", "3"}},
       [](auto* l) { return vorna_nvlist_remove(l, "X-*", VORNA_STRING_WILDCARD); }, 1,
       {{"Y", "2"}, {"x-two", "3"}}},
      {"remove exact name takes every duplicate", 0, {{"A", "1"}, {"B", "2"}, {"a", "3"}},
       [](auto* l) { return vorna_nvlist_remove(l, "a", 0); }, 1, {{"B", "2"}}},
      {"remove without match", 0, two, [](auto* l) { return vorna_nvlist_remove(l, "Z*", VORNA_STRING_WILDCARD); },
       0, two},
  };
  // Each row gets its own list, so no row depends on the one before it.
  for (const auto& c : cases) {
    list_holder h(c.case_sensitive, c.before);
    EXPECT_EQ(c.operation(h.list), c.result) << c.what;
    EXPECT_EQ(contents(h.list), c.after) << c.what;
  }
}

TEST(nvlist, whole_list_copies) {
  const pairs destination = {{"A", "1"}, {"B", "2"}};
  // The last two names differ only in case, which shows whose case rule is used: the source keeps
  // them apart, the destination does not.
  const pairs source = {{"b", "x"}, {"C", "y"}, {"c", "z"}};
  struct copy {
    const char* what;
    int (*operation)(vorna_nvlist*, vorna_nvlist*);
    pairs after;
  };
  // The destination's rule decides. With set_all, b replaces the value of B but keeps that
  // spelling; C is appended with y and then c overwrites it with z. With add_all_missing, b is
  // already there, C is added with y, and c then counts as present, so y stays.
  const std::vector<copy> cases = {
      {"add_all", vorna_nvlist_add_all, {{"A", "1"}, {"B", "2"}, {"b", "x"}, {"C", "y"}, {"c", "z"}}},
      {"set_all", vorna_nvlist_set_all, {{"A", "1"}, {"B", "x"}, {"C", "z"}}},
      {"add_all_missing", vorna_nvlist_add_all_missing, {{"A", "1"}, {"B", "2"}, {"C", "y"}}},
  };
  for (const auto& c : cases) {
    list_holder to(0, destination);
    list_holder from(1, source);
    EXPECT_EQ(c.operation(to.list, from.list), 1) << c.what;
    EXPECT_EQ(contents(to.list), c.after) << c.what;
    // The source must come out unchanged.
    EXPECT_EQ(contents(from.list), source) << c.what;
  }
  // Copying a list into itself must end and must not read entries it freed.
  list_holder self(0, destination);
  // Setting each name to its own value has to leave the list as it was.
  EXPECT_EQ(vorna_nvlist_set_all(self.list, self.list), 1);
  EXPECT_EQ(contents(self.list), destination);
  // Each pass doubles the list, 2, 4, 8, 16, 32, which works only if the number of entries to copy
  // is fixed before the first one is appended.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(vorna_nvlist_add_all(self.list, self.list), 1);
  EXPECT_EQ(vorna_nvlist_count(self.list), 32u);
  EXPECT_EQ(peeked(self.list, "b"), "2");
}

TEST(nvlist, bad_arguments_report_their_error) {
  list_holder h(0, {{"A", "1"}});
  struct bad {
    const char* what;
    std::function<int64_t(vorna_nvlist*)> operation;
    int64_t result;
    uint32_t error;
  };
  // Turns a string result into a number for the table: 0 for null and 1 for a string, so the 0
  // expected in these rows means that null came back.
  auto is_null = [](vorna_string* s) { return int64_t(s != nullptr); };
  // The error tells the causes apart: EINVAL for a null list or name, ENOENT for a name that is
  // absent, ERANGE for a position past the end. Inserting is the exception and reports a bad
  // position as EINVAL. The find functions return -1 for bad arguments just as for a miss, so
  // there only the error makes the difference.
  const std::vector<bad> cases = {
      {"add null list", [](auto*) { return vorna_nvlist_add(nullptr, "a", "b"); }, 0, EINVAL},
      {"set null name", [](auto* l) { return vorna_nvlist_set(l, nullptr, "b"); }, 0, EINVAL},
      {"set_bytes null name", [](auto* l) { return vorna_nvlist_set_bytes(l, nullptr, 0, "b", 1); }, 0, EINVAL},
      {"append_value null name", [](auto* l) { return vorna_nvlist_append_value(l, nullptr, "b", ","); }, 0, EINVAL},
      {"add_missing null list", [](auto*) { return vorna_nvlist_add_missing(nullptr, "a", "b"); }, 0, EINVAL},
      {"find null name", [](auto* l) { return vorna_nvlist_find(l, nullptr, 0, 1); }, -1, EINVAL},
      {"find_prefix null list", [](auto*) { return vorna_nvlist_find_prefix(nullptr, "a", 1, 0, 1); }, -1, EINVAL},
      {"get null name", [=](auto* l) { return is_null(vorna_nvlist_get(l, nullptr)); }, 0, EINVAL},
      {"get absent", [=](auto* l) { return is_null(vorna_nvlist_get(l, "B")); }, 0, ENOENT},
      {"insert bad index", [](auto* l) { return vorna_nvlist_insert(l, 5, "a", "b"); }, 0, EINVAL},
      {"name_at bad index", [=](auto* l) { return is_null(vorna_nvlist_name_at(l, 1)); }, 0, ERANGE},
      {"value_at bad index", [=](auto* l) { return is_null(vorna_nvlist_value_at(l, 1)); }, 0, ERANGE},
      {"peek_value_at null list", [=](auto*) { return is_null(vorna_nvlist_peek_value_at(nullptr, 0)); }, 0, EINVAL},
      {"set_value_at bad index", [](auto* l) { return vorna_nvlist_set_value_at(l, 1, "b"); }, 0, ERANGE},
      {"remove_at bad index", [](auto* l) { return vorna_nvlist_remove_at(l, 1); }, 0, ERANGE},
      {"remove null list", [](auto*) { return vorna_nvlist_remove(nullptr, "*", VORNA_STRING_WILDCARD); }, 0, EINVAL},
      {"add_all null source", [](auto* l) { return vorna_nvlist_add_all(l, nullptr); }, 0, EINVAL},
      {"set_all null destination", [](auto* l) { return vorna_nvlist_set_all(nullptr, l); }, 0, EINVAL},
  };
  for (const auto& c : cases) {
    vorna_error_set(0);
    EXPECT_EQ(c.operation(h.list), c.result) << c.what;
    EXPECT_EQ(vorna_error_get(), c.error) << c.what;
  }
  // The count of a null list is 0, so a loop over it simply does not run.
  EXPECT_EQ(vorna_nvlist_count(nullptr), 0u);
  // None of the failed calls above may have changed the shared list.
  EXPECT_EQ(contents(h.list), (pairs{{"A", "1"}}));
}

// Strings handed out as new references outlive their entry; the list's own
// strings are untracked, carry the list's mark while they belong to it, and
// lose it when the list lets go of them.
TEST(nvlist, ownership_of_entry_strings) {
  // The mark is given at creation, so that the test can follow it from the list to its strings.
  list_holder h(0, {{"Host", "example.org"}, {"Vary", "Accept"}}, VORNA_OBJECT_MARK);
  vorna_string* name = vorna_nvlist_name_at(h.list, 0);
  vorna_string* value = vorna_nvlist_get(h.list, "host");
  vorna_string* lent = vorna_nvlist_peek(h.list, "host");
  ASSERT_TRUE(name && value);
  EXPECT_EQ(value, lent);
  // One reference belongs to the list and one to the caller of get. The peek added none, although
  // it returned the same object.
  EXPECT_EQ(value->reference_count, 2u);
  EXPECT_EQ(name->tracker, nullptr);
  EXPECT_EQ(name->flags & (VORNA_OBJECT_UNTRACKED | VORNA_OBJECT_MARK), VORNA_OBJECT_UNTRACKED | VORNA_OBJECT_MARK);

  // Keeps the old value alive across the change, to show that the list puts a new string in its
  // place instead of rewriting this one: the text stays Accept.
  vorna_string* old_vary = vorna_nvlist_value_at(h.list, 1);
  ASSERT_EQ(vorna_nvlist_set_value_at(h.list, 1, "Cookie"), 1);
  EXPECT_EQ(old_vary->flags & VORNA_OBJECT_MARK, 0u);
  EXPECT_EQ(vorna_string_view(old_vary), "Accept");
  EXPECT_NE(vorna_nvlist_peek_value_at(h.list, 1)->flags & VORNA_OBJECT_MARK, 0u);

  ASSERT_EQ(vorna_nvlist_remove_at(h.list, 0), 1);
  EXPECT_EQ(vorna_string_view(name), "Host");
  EXPECT_EQ(vorna_string_view(value), "example.org");
  // With the entry gone, the reference from name_at is the last one left.
  EXPECT_EQ(name->reference_count, 1u);
  EXPECT_EQ(name->flags & VORNA_OBJECT_MARK, 0u);
  // The peeked pointer is not in this row, because it never held a reference of its own.
  for (vorna_string* s : {name, value, old_vary}) vorna_object_release(s);

  // The opposite case: a list created without the mark must not put it on its strings.
  list_holder plain(0, {{"a", "b"}});
  EXPECT_EQ(vorna_nvlist_peek_value_at(plain.list, 0)->flags & VORNA_OBJECT_MARK, 0u);
}

// A list in a pool shares one block with its entry array, or sits in the
// storage of a record that holds it. Either way it grows, changes and
// shrinks like any list, and values handed out outlive it.
TEST(nvlist, lists_in_pool_blocks_work_and_hand_out_values_that_outlive_them) {
  enum class made { by_create, in_storage };
  // Both ways of making the list run through the same steps, so they have to behave alike.
  for (made how : {made::by_create, made::in_storage}) {
    vorna_mempool* pool = vorna_mempool_create(nullptr, 0, 0);
    ASSERT_NE(pool, nullptr);
    vorna_nvlist* list = nullptr;
    if (how == made::by_create) {
      list = vorna_nvlist_create(pool, VORNA_OBJECT_UNTRACKED, 0);
    } else {
      // The storage comes from the pool and is not freed on its own; its memory goes with the pool
      // at the end of the round.
      auto* storage = static_cast<vorna_nvlist_storage*>(vorna_mempool_alloc(pool, sizeof(vorna_nvlist_storage)));
      list = vorna_nvlist_init(storage, pool, VORNA_OBJECT_UNTRACKED, 0);
      // The list is built in place, so the pointer returned is the one inside the storage.
      EXPECT_EQ(list, &storage->list);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(vorna_nvlist_count(list), 0u);
    EXPECT_EQ(vorna_nvlist_peek(list, "Host"), nullptr);
    // Forty entries follow one another by number, which makes the number removed below easy to
    // work out.
    for (int i = 0; i < 40; ++i) {
      std::string name = "Name-" + std::to_string(i);
      ASSERT_EQ(vorna_nvlist_add(list, name.c_str(), std::to_string(i).c_str()), 1);
    }
    // Uses another case on purpose: it must replace the value of Name-7, as an added entry would
    // raise the count below to 30.
    ASSERT_EQ(vorna_nvlist_set(list, "name-7", "seven"), 1);
    EXPECT_EQ(vorna_nvlist_remove(list, "Name-3*", VORNA_STRING_NOCASE | VORNA_STRING_WILDCARD), 1);
    EXPECT_EQ(vorna_nvlist_count(list), 29u);  // Name-3 and Name-30 to Name-39 went
    vorna_string* value = vorna_nvlist_get(list, "NAME-7");
    vorna_string* name = vorna_nvlist_name_at(list, 0);
    ASSERT_TRUE(value && name);
    // The list goes first, while its pool still lives. The strings are released next and the pool
    // last, after everything that was made from it.
    vorna_object_release(list);
    EXPECT_EQ(vorna_string_view(value), "seven");
    EXPECT_EQ(vorna_string_view(name), "Name-0");
    // Shows that the value is still a working string that can grow, not just readable text.
    EXPECT_EQ(vorna_string_append_text(value, "!"), 1);
    EXPECT_EQ(vorna_string_view(value), "seven!");
    vorna_object_release(value);
    vorna_object_release(name);
    vorna_object_release(pool);
  }
  vorna_nvlist_storage storage;
  vorna_error_set(0);
  // Storage alone is not enough: without a pool the call returns null and sets EINVAL.
  EXPECT_EQ(vorna_nvlist_init(&storage, nullptr, 0, 0), nullptr);
  EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL));
}

TEST(nvlist, visit_reaches_every_name_and_value) {
  list_holder h(0, {{"A", "1"}, {"B", "2"}});
  struct walk {
    // Remembers the entry array, so that the callback can tell it from the strings.
    vorna_object* entries;
    std::vector<std::string> seen;
  } state{h.list->entries, {}};
  auto collect = [](vorna_object* object, vorna_visitor* visitor, void* argument) -> uint32_t {
    auto* w = static_cast<walk*>(argument);
    // The list hands its entry array to the visitor as an object of its own, so the callback
    // passes the visit on to reach the strings inside. This check has to come before the cast
    // below, which holds only for strings.
    if (object == w->entries) return object->visit(object, visitor, argument);
    w->seen.emplace_back(vorna_string_view(static_cast<vorna_string*>(object)));
    return 1;
  };
  vorna_visitor visitor{collect};
  ASSERT_NE(h.list->visit, nullptr);
  EXPECT_EQ(h.list->visit(h.list, &visitor, &state), 1u);
  // Sorted because the test asks that each string is seen exactly once, not in which order names
  // and values come.
  std::sort(state.seen.begin(), state.seen.end());
  EXPECT_EQ(state.seen, (std::vector<std::string>{"1", "2", "A", "B"}));
}

}  // namespace

/*
 * Drives a configuration cursor over small XML documents: walking, reading typed values, editing,
 * and the record left for each bad value. Most tests are tables whose rows share one cursor, and
 * in the walking and setter tables a row depends on the position or the edits left by the rows
 * before it. Paths name elements as name@index, counted from 0, and continue from the cursor's
 * current path. Bad values land in an error list read through recorded_errors(), and edits are
 * seen through a change callback. The last tests call the text functions directly, without a
 * cursor.
 */
#include "control/conf_cursor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "conf_fixture.h"
#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/string.h"

namespace {

using vorna_test::conf_test;
using vorna_test::recorded_errors;
using vorna_test::text_of;

// ---- stepwise navigation ----

enum class move { enter, enter_existing, leave };

// One move and the state expected after it. The index picks among children of the same name, and
// leave uses neither name nor index.
struct navigation_step {
  move action;
  const char* name;
  uint32_t index;
  int result;
  const char* path;
  bool on_element;  // false on a virtual level
};

// Steps run on one cursor without a reset, so a wrong step usually makes the later ones fail too;
// the first failing number is the one to look at.
void walk(vorna_conf_cursor* cursor, const std::vector<navigation_step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const navigation_step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    int result = step.action == move::enter            ? vorna_conf_enter(cursor, step.name, step.index)
                 : step.action == move::enter_existing ? vorna_conf_enter_existing(cursor, step.name, step.index)
                                                       : vorna_conf_leave(cursor);
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(text_of(cursor->current_path), step.path);
    // On a virtual level the path goes on growing while the node is null, so both are checked.
    EXPECT_EQ(vorna_conf_node(cursor) != nullptr, step.on_element);
  }
}

TEST_F(conf_test, virtual_levels_stack_below_the_last_existing_element) {
  // The document starts with just its root element. Entering a missing child returns 0 but still
  // moves the path down, and each such level needs its own leave. enter_existing returns 0 and
  // stays where it was, and leave at the top returns 0 because nothing is left to undo.
  walk(&cursor, {
                    {move::enter, "root", 0, 1, "root", true},
                    {move::enter, "server", 0, 0, "root/server", false},
                    {move::enter, "host", 2, 0, "root/server/host@2", false},
                    {move::leave, nullptr, 0, 1, "root/server", false},
                    {move::leave, nullptr, 0, 1, "root", true},
                    {move::enter_existing, "server", 0, 0, "root", true},
                    {move::leave, nullptr, 0, 1, "", true},
                    {move::leave, nullptr, 0, 0, "", true},
                });
}

TEST_F(conf_test, entering_counts_same_named_children_and_stops_at_missing_ones) {
  load("<root><host><id>1</id></host><host><id>2</id></host></root>");
  // The "id" below the missing "x" is virtual too: it is not looked up in an element further up.
  // The last step looks for a host inside host@1, finds none and leaves the cursor there.
  walk(&cursor, {
                    {move::enter, "root", 0, 1, "root", true},
                    {move::enter, "host", 1, 1, "root/host@1", true},
                    {move::enter, "id", 0, 1, "root/host@1/id", true},
                    {move::enter, "x", 0, 0, "root/host@1/id/x", false},
                    {move::enter, "id", 0, 0, "root/host@1/id/x/id", false},
                    {move::leave, nullptr, 0, 1, "root/host@1/id/x", false},
                    {move::leave, nullptr, 0, 1, "root/host@1/id", true},
                    {move::leave, nullptr, 0, 1, "root/host@1", true},
                    {move::enter_existing, "host", 0, 0, "root/host@1", true},
                });
  // Reads below host@1, where the walk ended, and so finds the second host's id.
  uint32_t id = 0;
  EXPECT_EQ(vorna_conf_get_uint(&cursor, "id", &id, 0, 8), 1);
  EXPECT_EQ(id, 2u);
}

TEST_F(conf_test, a_getter_on_a_virtual_level_gives_its_default) {
  vorna_conf_enter(&cursor, "root", 0);
  vorna_conf_enter(&cursor, "server", 0);
  uint32_t port = 0;
  // A missing value is no fault: the call succeeds with the default 80.
  EXPECT_EQ(vorna_conf_get_uint(&cursor, "port", &port, 80, 8), 1);
  EXPECT_EQ(port, 80u);
  EXPECT_EQ(text_of(cursor.key_path), "root/server/port");
  EXPECT_EQ(cursor.line, 0u);
}

TEST_F(conf_test, entering_a_path_starts_from_the_top) {
  load("<root><server><host><id>7</id></host></server></root>");
  struct case_ {
    const char* start;  // entered first, from the top
    const char* path;
    int relative;
    const char* expected_path;
    bool on_element;
  };
  // With relative 0 the start is ignored, so "root/server" does not become
  // "root/server/root/server". With relative 1, "../x/y" from root/server climbs one level and
  // gives "root/x/y".
  const std::vector<case_> cases = {
      {"", "root/server/host", 0, "root/server/host", true},
      {"root/server", "host/id", 1, "root/server/host/id", true},
      {"root/server", "root/server", 0, "root/server", true},
      {"root/server", "../x/y", 1, "root/x/y", false},
      {"root", "server/host@3", 1, "root/server/host@3", false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " + " + c.path);
    vorna_conf_enter_path(&cursor, c.start, 0);
    // Returns 1 even when the path ends on a virtual level, unlike a single enter, so only the
    // node tells whether the element exists.
    EXPECT_EQ(vorna_conf_enter_path(&cursor, c.path, c.relative), 1);
    EXPECT_EQ(current_path(), c.expected_path);
    EXPECT_EQ(vorna_conf_node(&cursor) != nullptr, c.on_element);
  }
}

// ---- path syntax ----

TEST_F(conf_test, paths_are_followed_from_the_top_after_the_current_path) {
  load(
      "<root><version>2.16.4</version><server>"
      "<host><id>1</id></host><host><id>2</id><names>a</names></host>"
      "<parameters><timeout>30</timeout></parameters></server></root>");
  vorna_conf_enter_path(&cursor, "root/server", 0);
  struct case_ {
    const char* path;
    int exists;
    const char* text;
  };
  // An element can exist without text of its own, as host@1 does. A leading slash does not restart
  // from the top, and doubled or trailing slashes are skipped. Climbing past the top stops there,
  // so three ".." from root/server still reach root/version. "*" counts children of any name:
  // host, host, parameters, which makes "*@2" the parameters. "@-" stands past the last element
  // and finds nothing to read, and names are matched by exact case.
  const std::vector<case_> cases = {
      {"host@1", 1, "<absent>"},
      {"host@1/id", 1, "2"},
      {"host/id", 1, "1"},
      {"host@0/id", 1, "1"},
      {"host@2", 0, "<absent>"},
      {"host@-", 0, "<absent>"},
      {"../version", 1, "2.16.4"},
      {"/host@1/id", 1, "2"},
      {"host@1//names/", 1, "a"},
      {"host@1/id/..", 1, "<absent>"},
      {"../../root/server/host/id", 1, "1"},
      {"../../../root/version", 1, "2.16.4"},
      {"*@2/timeout", 1, "30"},
      {"*/id", 1, "1"},
      {"Host/id", 0, "<absent>"},
      {"", 1, "<absent>"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vorna_conf_exists(&cursor, c.path), c.exists);
    EXPECT_EQ(value_at(c.path), c.text);
  }
  EXPECT_EQ(vorna_conf_count(&cursor, "host"), 2u);
  EXPECT_EQ(vorna_conf_count(&cursor, "parameters"), 1u);
  // Counts children of the current element only; the one "names" lies a level deeper.
  EXPECT_EQ(vorna_conf_count(&cursor, "names"), 0u);
}

TEST_F(conf_test, get_hands_out_the_default_for_absent_text) {
  load("<root><a></a><b>x</b></root>");
  vorna::ref<vorna_string> fallback = vorna::ref<vorna_string>::adopt(vorna_string_new("dflt"));
  for (const char* path : {"root/a", "root/missing"}) {
    // The caller gets the fallback object itself with a reference of its own, so it is released
    // here while fallback stays usable for the next round. An empty element counts as absent, just
    // like a missing one.
    vorna_string* got = vorna_conf_get(&cursor, path, fallback.get());
    EXPECT_EQ(got, fallback.get()) << path;
    vorna_object_release(got);
  }
  EXPECT_EQ(vorna_conf_get(&cursor, "root/a", nullptr), nullptr);
  EXPECT_EQ(value_at("root/b"), "x");
}

// ---- typed getters ----

struct getter_case {
  // Selects the call in run_getter; a word not listed there would leave the result at 0.
  const char* getter;
  const char* name;
  int result;
  std::string value;  // "<unchanged>" when the out parameter must be left alone
  const char* error;  // message recorded, or null
};

// Limits come in pairs: u4 is the largest 32-bit value and u3 is one more, and p2 and p3 do the
// same for ports. h3 holds a line break, which a header value must not contain.
constexpr const char* getter_document = R"(<root><t>
  <u1>42</u1><u2>-1</u2><u3>4294967296</u3><u4>4294967295</u4><u5>12abc</u5><u6>   </u6><u7>+7</u7>
  <p1>0</p1><p2>65535</p2><p3>65536</p3><p4>x</p4>
  <b1>YES</b1><b2>No</b2><b3>true</b3>
  <o1>AD</o1><o2>da</o2><o3>xy</o3>
  <d1>1.5</d1><d2>1.5x</d2>
  <dup>first</dup><dup>second</dup>
  <h1>X-Custom</h1><h2>Bad Name</h2><h3><![CDATA[a
b]]></h3>
  <v1>/a/b//</v1><v2>///</v2><v3>  spaced   out  text  </v3><v4><![CDATA[  kept  ]]></v4>
</t></root>)";

// Runs one getter with severity 8 and the defaults below; the value as text.
int run_getter(vorna_conf_cursor* cursor, const getter_case& c, std::string* value) {
  // A value that no row expects, so an out parameter the getter left alone can be told from one it
  // set. The -1 below does the same for the double.
  constexpr uint32_t untouched = 777;
  uint32_t number = untouched;
  float real = -1;
  vorna_string* text = nullptr;
  int result = 0;
  const std::string kind = c.getter;
  if (kind == "uint") result = vorna_conf_get_uint(cursor, c.name, &number, 5, 8);
  // The default 0 is no valid port, so a missing element fails here, while the same read with
  // default 80 succeeds.
  if (kind == "port") result = vorna_conf_get_port(cursor, c.name, &number, 0, 8);
  if (kind == "port80") result = vorna_conf_get_port(cursor, c.name, &number, 80, 8);
  if (kind == "bool") result = vorna_conf_get_bool(cursor, c.name, &number, 2, 8);
  if (kind == "order") result = vorna_conf_get_order(cursor, c.name, &number, 2, 8);
  if (kind == "double") result = vorna_conf_get_double(cursor, c.name, &real, 2.5f, 8);
  if (kind == "string") result = vorna_conf_get_string(cursor, c.name, &text, "dflt");
  if (kind == "vpath") result = vorna_conf_get_vpath(cursor, c.name, &text, nullptr);
  if (kind == "header_name") result = vorna_conf_get_header_name(cursor, c.name, &text, nullptr, 8);
  if (kind == "header_value") result = vorna_conf_get_header_value(cursor, c.name, &text, nullptr, 8);
  if (kind == "double") {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", double(real));
    *value = real == -1 ? "<unchanged>" : buffer;
  } else if (kind.starts_with("header") || kind == "string" || kind == "vpath") {
    *value = text ? text_of(text) : "<null>";
    // The string belongs to the caller once handed out, so its text is copied before it is
    // released.
    if (text) vorna_object_release(text);
  } else {
    *value = number == untouched ? "<unchanged>" : std::to_string(number);
  }
  return result;
}

TEST_F(conf_test, typed_getters_parse_or_record_the_fault) {
  load(getter_document);
  vorna_conf_enter_path(&cursor, "root/t", 0);
  // "-1" is refused instead of wrapping round to a large number, and blank text such as u6 counts
  // as absent. A port that is no number fails as "Bad integer", one out of range as "Bad port
  // value". Of two same-named elements the last is read. Plain text loses its outer blanks and has
  // inner runs squeezed to one, while CDATA is kept as it stands. A missing header name fails when
  // the default is null, but a missing header value does not.
  const std::vector<getter_case> cases = {
      {"uint", "u1", 1, "42", nullptr},
      {"uint", "u2", 0, "<unchanged>", "Bad integer"},
      {"uint", "u3", 0, "<unchanged>", "Bad integer"},
      {"uint", "u4", 1, "4294967295", nullptr},
      {"uint", "u5", 0, "<unchanged>", "Bad integer"},
      {"uint", "u6", 1, "5", nullptr},
      {"uint", "u7", 1, "7", nullptr},
      {"uint", "missing", 1, "5", nullptr},
      {"port", "p1", 0, "<unchanged>", "Bad port value"},
      {"port", "p2", 1, "65535", nullptr},
      {"port", "p3", 0, "<unchanged>", "Bad port value"},
      {"port", "p4", 0, "<unchanged>", "Bad integer"},
      {"port", "missing", 0, "<unchanged>", "Bad port value"},
      {"port80", "missing", 1, "80", nullptr},
      {"bool", "b1", 1, "1", nullptr},
      {"bool", "b2", 1, "0", nullptr},
      {"bool", "b3", 0, "<unchanged>", "Bad Boolean"},
      {"bool", "missing", 1, "2", nullptr},
      {"order", "o1", 1, "1", nullptr},
      {"order", "o2", 1, "0", nullptr},
      {"order", "o3", 0, "<unchanged>", "Bad value"},
      {"double", "d1", 1, "1.5", nullptr},
      {"double", "d2", 0, "<unchanged>", "Bad floating number"},
      {"double", "missing", 1, "2.5", nullptr},
      {"string", "dup", 1, "second", nullptr},
      {"string", "missing", 1, "dflt", nullptr},
      {"string", "v3", 1, "spaced out text", nullptr},
      {"string", "v4", 1, "  kept  ", nullptr},
      {"string", "u6", 1, "dflt", nullptr},
      {"vpath", "v1", 1, "/a/b", nullptr},
      {"vpath", "v2", 1, "/", nullptr},
      {"vpath", "missing", 1, "<null>", nullptr},
      {"header_name", "h1", 1, "X-Custom", nullptr},
      {"header_name", "h2", 0, "<null>", "Bad header name"},
      {"header_name", "missing", 0, "<null>", "Bad header name"},
      {"header_value", "h2", 1, "Bad Name", nullptr},
      {"header_value", "h3", 0, "<null>", "Bad header value"},
      {"header_value", "missing", 1, "<null>", nullptr},
  };
  for (const getter_case& c : cases) {
    SCOPED_TRACE(std::string(c.getter) + " " + c.name);
    // Records pile up over the rows, so each row compares with the count before it.
    size_t errors_before = recorded_errors().size();
    std::string value;
    EXPECT_EQ(run_getter(&cursor, c, &value), c.result);
    EXPECT_EQ(value, c.value);
    std::vector<std::string> errors = recorded_errors();
    if (!c.error) {
      EXPECT_EQ(errors.size(), errors_before);
      continue;
    }
    // Must hold before errors.back() is used, since an empty list has no last element.
    ASSERT_EQ(errors.size(), errors_before + 1);
    // Compares the text up to the file name and leaves out line and column, so the document above
    // can be laid out anew.
    EXPECT_TRUE(errors.back().starts_with(std::string("8 ") + c.error + " (root/t/" + c.name + ", vorna.conf, "))
        << errors.back();
  }
}

TEST_F(conf_test, severity_zero_fails_without_a_record) {
  load("<root><n>x</n></root>");
  vorna_conf_enter(&cursor, "root", 0);
  uint32_t value = 3;
  // Severity 0 silences the record only: the call still returns 0 and leaves the value alone.
  EXPECT_EQ(vorna_conf_get_uint(&cursor, "n", &value, 0, 0), 0);
  EXPECT_EQ(value, 3u);
  EXPECT_TRUE(recorded_errors().empty());
}

// With two same-named elements the value read is the last one's, and so is
// the place a record points at.
TEST_F(conf_test, a_record_points_at_the_element_whose_value_was_read) {
  load("<root>\n<port>80</port>\n<port>x</port>\n</root>");
  vorna_conf_enter(&cursor, "root", 0);
  uint32_t port = 0;
  EXPECT_EQ(vorna_conf_get_port(&cursor, "port", &port, 80, 16), 0);
  EXPECT_EQ(recorded_errors(), std::vector<std::string>{"16 Bad integer (root/port, vorna.conf, 3, 0)"});
  // Entering picks the first port, index 0, while a read by name takes the last one.
  EXPECT_EQ(vorna_conf_enter(&cursor, "port", 0), 1);
  vorna_string* text = nullptr;
  // A null name reads the element the cursor stands on.
  vorna_conf_get_string(&cursor, nullptr, &text, nullptr);
  EXPECT_EQ(text_of(text), "80");
  vorna_object_release(text);
}

TEST_F(conf_test, records_carry_the_subject_and_a_copy_reports_at_the_copied_place) {
  load("<root><host><port>x</port><ssl>maybe</ssl></host></root>");
  vorna_conf_enter_path(&cursor, "root/host", 0);
  vorna_conf_set_subject(&cursor, 0, 16);
  uint32_t value = 0;
  vorna_conf_get_port(&cursor, "port", &value, 80, 4);
  // Copied while the last key read is still port; the ssl read below moves only the original on.
  vorna_conf_cursor later{};
  ASSERT_EQ(vorna_conf_copy(&later, &cursor), 1);
  // The copy carries the place and the subject but no document, so it can report yet has nothing
  // to read from.
  EXPECT_EQ(later.root_node, nullptr);
  vorna_conf_get_bool(&cursor, "ssl", &value, 0, 8);
  vorna_conf_report_error(&later, 8, "Invalid host name");
  vorna_conf_close(&later);
  // The three records for subject 16 have severities 4, 8 and 8. A subject without records gives
  // 0.
  EXPECT_EQ(vorna_conferr_max_severity(0, 16), 8u);
  EXPECT_EQ(vorna_conferr_max_severity(0, 17), 0u);
  EXPECT_EQ(vorna_conferr_max_severity(0, 0), 0u);
  std::vector<std::string> errors = recorded_errors();
  ASSERT_EQ(errors.size(), 3u);
  // The copy reports at port, not at ssl. The column is 12 because "<root><host>" takes the twelve
  // characters before it.
  EXPECT_EQ(errors[2], "8 Invalid host name (root/host/port, vorna.conf, 1, 12)");
}

// ---- setters ----

struct change_log {
  std::vector<std::string> paths;
  // Joins the components with "/" and stores the path. The strings are only looked at: none is
  // released here.
  static void record(vorna_conf_cursor* cursor, vorna_array* components) {
    auto* log = static_cast<change_log*>(active);
    std::string joined;
    for (uint32_t i = 0; i < vorna_array_count(components); ++i)
      joined += (i ? "/" : "") + text_of(static_cast<vorna_string*>(vorna_array_get(components, i)));
    log->paths.push_back(joined);
  }
  // The callback receives no pointer to the test, so the log of the running test is found through
  // this static. It must be set whenever a setter may notify, as record() uses it unchecked.
  static inline change_log* active = nullptr;
};

class conf_setter_test : public conf_test {
 protected:
  void SetUp() override {
    // The base class comes first, since the callback is then set on the cursor it prepares.
    conf_test::SetUp();
    change_log::active = &changes;
    cursor.change_callback = change_log::record;
  }
  void TearDown() override {
    change_log::active = nullptr;
    conf_test::TearDown();
  }
  change_log changes;
};

TEST_F(conf_setter_test, setting_makes_missing_elements_and_reports_while_modified) {
  load("<root/>");
  // The last two arguments are the CDATA flag and the notify flag. Three levels are missing here,
  // and the one call makes them all.
  EXPECT_EQ(vorna_conf_set(&cursor, "root/server/host@0/port", "80", 0, 1), 1);
  EXPECT_EQ(cursor.modified, 1u);
  EXPECT_EQ(cursor.change_notified, 1u);
  EXPECT_EQ(value_at("root/server/host/port"), "80");
  // One report for the whole call, with the path as the caller wrote it: "host@0" stays although
  // "host" names the same element.
  EXPECT_EQ(changes.paths, std::vector<std::string>{"root/server/host@0/port"});

  // Same value while modified from before: no change, still reported.
  EXPECT_EQ(vorna_conf_set(&cursor, "root/server/host/port", "80", 0, 1), 1);
  EXPECT_EQ(changes.paths.size(), 2u);

  // After a save the same value is no change and nothing is reported.
  saved();
  EXPECT_EQ(cursor.modified, 0u);
  EXPECT_EQ(vorna_conf_set(&cursor, "root/server/host/port", "80", 0, 1), 1);
  EXPECT_EQ(cursor.modified, 0u);
  EXPECT_EQ(changes.paths.size(), 2u);

  // Without notify nothing is reported, changed or not.
  EXPECT_EQ(vorna_conf_set(&cursor, "root/server/host/port", "81", 0, 0), 1);
  EXPECT_EQ(cursor.modified, 1u);
  EXPECT_EQ(changes.paths.size(), 2u);
}

TEST_F(conf_setter_test, setter_paths_follow_the_path_rules) {
  load("<root><server><host><id>1</id></host><host><id>2</id></host></server></root>");
  vorna_conf_enter_path(&cursor, "root/server", 0);
  struct case_ {
    const char* path;
    const char* text;
    const char* read_back_path;
    const char* read_back;
    uint32_t hosts_after;
  };
  // The rows build on each other. With two hosts, host@5 appends a third at index 2 and leaves no
  // gap, and host@- appends a fourth. A part starting with "$" makes the call succeed without
  // storing anything. Empty or null text makes no new element, so host@9 never appears, but null
  // empties one that is there.
  const std::vector<case_> cases = {
      {"host@5/id", "3", "host@2/id", "3", 3},
      {"host@-/id", "4", "host@3/id", "4", 4},
      {"host@1/id", "22", "host@1/id", "22", 4},
      {"host@1/$confirm", "x", "host@1/$confirm", "<absent>", 4},
      {"$aux/host/id", "x", "host/id", "1", 4},
      {"host@9/id", "", "host@4", "<absent>", 4},
      {"host@9/id", nullptr, "host@4", "<absent>", 4},
      {"host@1/id", nullptr, "host@1/id", "<absent>", 4},
      {"../version", "2.16.4", "../version", "2.16.4", 4},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vorna_conf_set(&cursor, c.path, c.text, 0, 0), 1);
    EXPECT_EQ(value_at(c.read_back_path), c.read_back);
    // Catches rows that store the right value but also make a host along the way.
    EXPECT_EQ(vorna_conf_count(&cursor, "host"), c.hosts_after);
  }
  EXPECT_EQ(vorna_conf_exists(&cursor, "host@1/id"), 1) << "emptied, not removed";
  // "*" can find an element but cannot name a new one; host@1 has no sixth child, so one would
  // have to be made.
  EXPECT_EQ(vorna_conf_set(&cursor, "host@1/*@5/x", "1", 0, 0), 0) << "no element can be named *";
}

TEST_F(conf_setter_test, cdata_values_keep_their_lines_and_compare_across_line_ends) {
  load("<root/>");
  const char* script = "line one\n  indented  two\nthree";
  // The CDATA flag keeps the indentation and the line breaks, which plain text would lose when
  // read back.
  ASSERT_EQ(vorna_conf_set(&cursor, "root/script", script, 1, 0), 1);
  ASSERT_EQ(vorna_conf_save_file(&cursor), 1);
  EXPECT_NE(content("vorna.conf").find("<![CDATA[line one\n  indented  two\nthree]]>"), std::string::npos);
  ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
  EXPECT_EQ(value_at("root/script"), script);
  // Both kinds of line end are folded before the comparison, so the text equals the stored one.
  // With no change and nothing unsaved, the notify flag brings no report either.
  EXPECT_EQ(vorna_conf_set(&cursor, "root/script", "line one\r\n  indented  two\rthree", 1, 1), 1);
  EXPECT_EQ(cursor.modified, 0u) << "CR LF and CR read as the stored LF";
  EXPECT_TRUE(changes.paths.empty());
  EXPECT_EQ(vorna_conf_set(&cursor, "root/script", "line one\r\n", 0, 0), 1);
  EXPECT_EQ(cursor.modified, 1u) << "without the flag line ends count";
}

TEST_F(conf_setter_test, remove_reorder_and_copies) {
  load(
      "<root><list><item>a</item><item>b</item><item>c</item></list>"
      "<other><item>z</item></other></root>");
  vorna_conf_enter(&cursor, "root", 0);
  // Swaps the two elements: a, b, c becomes c, b, a. Both paths are reported, since the value at
  // each has changed.
  EXPECT_EQ(vorna_conf_reorder(&cursor, "list/item@0", "list/item@2", 1), 1);
  EXPECT_EQ(changes.paths, (std::vector<std::string>{"root/list/item@0", "root/list/item@2"}));
  EXPECT_EQ(value_at("list/item@0"), "c");
  EXPECT_EQ(value_at("list/item@2"), "a");
  EXPECT_EQ(vorna_conf_reorder(&cursor, "list/item@0", "other/item", 1), 0) << "not siblings";
  // An element cannot change places with itself, so this counts as a failure.
  EXPECT_EQ(vorna_conf_reorder(&cursor, "list/item@1", "list/item@1", 0), 0);

  EXPECT_EQ(vorna_conf_remove(&cursor, "list/item@1", 1), 1);
  EXPECT_EQ(changes.paths.back(), "root/list/item@1");
  // Removing the middle of c, b, a moves the later one down, so "a" is now at index 1.
  EXPECT_EQ(value_at("list/item@1"), "a");
  EXPECT_EQ(vorna_conf_remove(&cursor, "list/item@7", 1), 0);

  // Puts the whole element below the target, making the target first, so the result is
  // copy/other/item and not copy/item.
  EXPECT_EQ(vorna_conf_copy_node(&cursor, "copy", "other", 0), 1);
  EXPECT_EQ(value_at("copy/other/item"), "z");
  EXPECT_EQ(vorna_conf_copy_node(&cursor, "copy", "missing", 0), 0);
  EXPECT_EQ(vorna_conf_copy_children(&cursor, "list", "list", 0), 1) << "a list copied into itself ends";
  // c, a becomes c, a, c, a. The children to copy must be settled before the first is appended, or
  // the list would go on feeding itself.
  EXPECT_EQ(vorna_conf_count(&cursor, "list/item"), 4u);
  EXPECT_EQ(value_at("list/item@3"), "a");
  // A "$" target is accepted like in the setters, and nothing is made for it.
  EXPECT_EQ(vorna_conf_copy_children(&cursor, "$x", "list", 0), 1);
  EXPECT_EQ(vorna_conf_exists(&cursor, "$x"), 0);
}

// ---- the read/write direction ----

TEST_F(conf_test, io_accessors_read_or_write_by_direction) {
  load(R"(<root><n>
    <big>18446744073709551615</big><over>18446744073709551616</over><neg>-5</neg><plus>+12</plus>
    <small>4294967295</small><date>Sun, 06 Nov 1994 08:49:37 GMT</date><baddate>yesterday</baddate>
    <ip>192.168.1.20</ip><badip>300.1.1.1</badip>
  </n></root>)");
  vorna_conf_enter_path(&cursor, "root/n", 0);
  struct u64_case {
    const char* name;
    int result;
    uint64_t value;
  };
  // "big" is the largest 64-bit value and "over" is one more. A failed read leaves the 9 set
  // before the call, while a missing element gives the default 4.
  for (const u64_case& c : std::vector<u64_case>{
           {"big", 1, 18446744073709551615ull}, {"over", 0, 9}, {"neg", 0, 9}, {"plus", 1, 12}, {"missing", 1, 4}}) {
    uint64_t value = 9;
    EXPECT_EQ(vorna_conf_io_u64(&cursor, c.name, &value, 4, 8, 0), c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  uint32_t small = 0;
  EXPECT_EQ(vorna_conf_io_uint(&cursor, "small", &small, 0, 8, 0), 1);
  EXPECT_EQ(small, 4294967295u);

  auto date = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  // 1000 seconds are 16 minutes and 40 seconds, the time expected below if neither failed read
  // touches the object.
  time_t marker = 1000;
  vorna_datetime_set_time(date.get(), &marker);
  // Returns 0 because the default is null too, but a missing date is no bad date, so the record
  // list below has no line for it.
  EXPECT_EQ(vorna_conf_io_date(&cursor, "missing", date.get(), nullptr, 8, 0), 0);
  EXPECT_EQ(vorna_conf_io_date(&cursor, "baddate", date.get(), nullptr, 8, 0), 0);
  char text[VORNA_DATETIME_HTTP_SIZE];
  vorna_datetime_format(date.get(), text, VORNA_DATETIME_STYLE_HTTP);
  EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:16:40 GMT") << "left alone";
  EXPECT_EQ(vorna_conf_io_date(&cursor, "date", date.get(), nullptr, 8, 0), 1);
  vorna_datetime_format(date.get(), text, VORNA_DATETIME_STYLE_HTTP);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");

  auto address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_create(nullptr, 0));
  EXPECT_EQ(vorna_conf_io_ipaddr(&cursor, "badip", address.get(), nullptr, 8, 0), 0);
  EXPECT_EQ(vorna_conf_io_ipaddr(&cursor, "ip", address.get(), nullptr, 8, 0), 1);
  // Columns count the indentation as well: four blanks, "<big>", 20 digits and "</big>" make 35,
  // where the next element begins.
  EXPECT_EQ(recorded_errors(), (std::vector<std::string>{
                                   "8 Bad integer (root/n/over, vorna.conf, 2, 35)",
                                   "8 Bad integer (root/n/neg, vorna.conf, 2, 68)",
                                   "8 Bad date (root/n/baddate, vorna.conf, 3, 71)",
                                   "8 Bad IP address (root/n/badip, vorna.conf, 4, 25)",
                               }));

  // Writing stores what the reader gave back, at paths below the current one.
  ASSERT_EQ(vorna_conf_set_writing(&cursor, VORNA_CONF_WRITE), 1);
  // There is no "out" element yet, so this is a virtual level; the first write below makes it
  // real.
  vorna_conf_enter(&cursor, "out", 0);
  uint64_t big = 18446744073709551615ull;
  EXPECT_EQ(vorna_conf_io_u64(&cursor, "big", &big, 0, 8, 0), 1);
  EXPECT_EQ(vorna_conf_io_uint(&cursor, "small", &small, 0, 8, 0), 1);
  EXPECT_EQ(vorna_conf_io_date(&cursor, "date", date.get(), nullptr, 8, 0), 1);
  EXPECT_EQ(vorna_conf_io_ipaddr(&cursor, "ip", address.get(), nullptr, 8, 0), 1);
  // Read back as text, which shows that the largest value is written without a sign or lost
  // digits.
  EXPECT_EQ(value_at("big"), "18446744073709551615");
  EXPECT_EQ(value_at("small"), "4294967295");
  EXPECT_EQ(value_at("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(value_at("ip"), "192.168.1.20");
  EXPECT_EQ(current_path(), "root/n/out");
}

// ---- texts ----

TEST(conf_text, parse_u64_reads_signs_digits_and_overflow) {
  struct case_ {
    const char* text;
    uint64_t value;
    size_t end;
  };
  // The end tells how far the text was used. A sign is consumed even when no number follows it,
  // and two minus signs cancel out, so "--7" gives 7. A single minus gives 0 and stops before the
  // digit. On overflow the value is the largest one and the end goes back to the start, which
  // tells it from the same number written out, where the end is 20.
  const std::vector<case_> cases = {
      {"123", 123, 3},
      {"  42x", 42, 4},
      {"+7", 7, 2},
      {"-7", 0, 1},
      {"+-7", 0, 2},
      {"--7", 7, 3},
      {"18446744073709551615", 18446744073709551615ull, 20},
      {"18446744073709551616", 18446744073709551615ull, 0},
      {"", 0, 0},
      {"abc", 0, 0},
  };
  for (const case_& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(vorna_conf_parse_u64(c.text, &end), c.value) << c.text;
    // The pointer starts as null, so this also needs the parser to set it for empty text.
    EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
  }
}

TEST(conf_text, newlines_fold_to_line_feeds) {
  // CR LF makes one line feed and a lone CR makes one as well. The pairing goes from left to
  // right, so CR CR LF gives two, and LF CR, which is no pair, gives two.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\rb", "a\n\nb"}, {"", ""}, {"x", "x"},
  };
  for (const auto& [in, out] : cases) {
    auto source = vorna::ref<vorna_string>::adopt(vorna_string_new(in));
    auto folded = vorna::ref<vorna_string>::adopt(vorna_conf_normalize_newlines(source.get()));
    // Stops here if no string came back, since the next line reads it.
    ASSERT_TRUE(folded);
    EXPECT_EQ(text_of(folded.get()), out);
  }
}

}  // namespace

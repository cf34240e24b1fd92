/*
 * Tests how the log writes text that came from a client, and where it finds response fields. Two
 * small helpers run the quoting used for W3C logs and the escaping used for common lines into a
 * new string and return the text for comparison with a table. The last test builds a site with the
 * log module and reads header fields from a request.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/log/log.h"
#include "modules/module_site.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

std::string quoted(const char* value, uint32_t mode) {
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  EXPECT_EQ(vorna_log_quote(out.get(), value, mode), 1);
  return vorna_string_text(out.get());
}

// The input goes in with its length, so zero bytes reach the function. The result can be read as
// plain C text because a zero byte comes out as \x00.
std::string escaped(const std::string& bytes) {
  string_ref out = string_ref::adopt(vorna_string_new(nullptr));
  EXPECT_EQ(vorna_log_escape(out.get(), bytes.data(), bytes.size()), 1);
  return vorna_string_text(out.get());
}

TEST(log_quoting, values_and_names_are_quoted_only_when_they_must_be) {
  // A space, a quote or an empty value calls for quotes, and inner quotes are doubled; parentheses
  // call for them in names alone. Control bytes become \x escapes without forcing quotes, and
  // bytes above 0x7f stay as they are.
  struct row {
    const char* value;
    uint32_t mode;
    const char* text;
  } rows[] = {
      {"plain", VORNA_LOG_QUOTE_VALUE, "plain"},
      {"two words", VORNA_LOG_QUOTE_VALUE, "\"two words\""},
      {"", VORNA_LOG_QUOTE_VALUE, "\"\""},
      {"say \"hi\"", VORNA_LOG_QUOTE_VALUE, "\"say \"\"hi\"\"\""},
      {"f(x)", VORNA_LOG_QUOTE_VALUE, "f(x)"},
      {"f(x)", VORNA_LOG_QUOTE_NAME, "\"f(x)\""},
      {"User-Agent", VORNA_LOG_QUOTE_NAME, "User-Agent"},
      // A line end from the request forges no second line in W3C logs.
      {"/y\n6.6.6.6", VORNA_LOG_QUOTE_VALUE, "/y\\x0a6.6.6.6"},
      {"a b\r\nc", VORNA_LOG_QUOTE_VALUE, "\"a b\\x0d\\x0ac\""},
      {"tab\tdel\x7f", VORNA_LOG_QUOTE_VALUE, "tab\\x09del\\x7f"},
      {"caf\xc3\xa9", VORNA_LOG_QUOTE_VALUE, "caf\xc3\xa9"},
  };
  for (const row& r : rows) EXPECT_EQ(quoted(r.value, r.mode), r.text) << r.value;
}

// What a client sends can neither end a quoted field nor start a line.
TEST(log_quoting, client_bytes_are_escaped_for_common_lines) {
  // Here quotes and backslashes get a backslash, and bytes above 0x7f are escaped too. The
  // explicit length of 12 is needed because the literal holds a zero byte, where it would
  // otherwise end.
  struct row {
    std::string bytes;
    const char* text;
  } rows[] = {
      {"GET / HTTP/1.1", "GET / HTTP/1.1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nl\nline\r\0end", 12), "nl\\x0aline\\x0d\\x00end"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const row& r : rows) EXPECT_EQ(escaped(r.bytes), r.text);
}

class log_field_values : public vorna_test::module_site {
 protected:
  void SetUp() override { build(vorna_log_install); }
};

// sc(...) fields find the headers kept for every response (caching of
// generated pages, challenges, Allow) as well as the response's own.
TEST_F(log_field_values, response_fields_read_kept_headers_too) {
  auto trans = request(host_);
  // One header is stored as kept and the other as ordinary, so the same lookup has to search both
  // places.
  ASSERT_EQ(vorna_trans_set_kept_header(trans.get(), "Cache-Control", "no-cache"), 1);
  ASSERT_EQ(vorna_trans_set_response_header(trans.get(), "Content-Type", "text/html"), 1);
  struct row {
    const char* name;
    const char* value;
  } rows[] = {{"Cache-Control", "no-cache"}, {"Content-Type", "text/html"}};
  for (const row& r : rows) {
    string_ref attribute = string_ref::adopt(vorna_string_new(r.name));
    // The field holds a plain pointer to the name, so the string above has to live until the value
    // has been read.
    vorna_log_field field{VORNA_LOG_SOURCE_RESPONSE, 0, attribute.get()};
    string_ref out = string_ref::adopt(vorna_string_new(nullptr));
    EXPECT_EQ(vorna_log_field_value(&field, trans.get(), out.get()), 1) << r.name;
    EXPECT_STREQ(vorna_string_text(out.get()), r.value) << r.name;
  }
}

}  // namespace

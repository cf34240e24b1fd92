#include "runtime/idn.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/error.h"
#include "runtime/string.h"
#include "text_util.h"

namespace {

// Expected forms from `idn --idna-to-ascii` (GNU Libidn, IDNA2003), except
// where noted.
struct host_case {
  const char* host;
  const char* ascii;
};

const host_case host_cases[] = {
    {"www.example.com", "www.example.com"},
    {"bücher.example", "xn--bcher-kva.example"},
    {"BÜCHER.example", "xn--bcher-kva.example"},
    {"münchen.de", "xn--mnchen-3ya.de"},
    {"ñ", "xn--ida"},
    {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
    {"правительство.рф", "xn--80aealotwbjpid2k.xn--p1ai"},
    // The ideographic full stop separates labels, and so does the fullwidth
    // stop once normalised.
    {"日本語。jp", "xn--wgv71a119e.jp"},
    {"a．b", "a.b"},
    // Folded and mapped-to-nothing characters.
    {"straße.de", "strasse.de"},
    {"ex\u00ADample.com", "example.com"},
    // Every label is prepared, plain ASCII ones too: their letters fold to
    // lower case (nameprep's case map; libidn leaves all-ASCII labels alone).
    {"Ölrückstoßabdämpfung.EXAMPLE", "xn--lrckstossabdmpfung-wtb16ame.example"},
    {"", ""},
    {"example.com.", "example.com."},
};

TEST(idn, host_names_to_ascii) {
  for (const host_case& c : host_cases) {
    auto out = make_string("<");
    ASSERT_EQ(vorna_idn_host_to_ascii(out.get(), c.host), 1) << c.host;
    EXPECT_EQ(content(out), std::string("<") + c.ascii) << c.host;
  }
}

TEST(idn, names_that_cannot_convert) {
  const std::string longest(VORNA_IDN_MAX_ASCII, 'a');
  const char* const bad[] = {
      "\xff.com",             // not UTF-8
      "b\xc3\xbc\xc3.de",     // cut sequence
      "\xee\x80\x80.com",     // private use U+E000 (idn: string preparation failed)
      "\xd7\x90" "a.com",     // right-to-left letter mixed with a left-to-right one (idn: failed)
  };
  for (const char* host : bad) {
    auto out = make_string("kept");
    vorna_error_set(0);
    EXPECT_EQ(vorna_idn_host_to_ascii(out.get(), host), 0) << host;
    EXPECT_EQ(vorna_error_get(), uint32_t(EINVAL)) << host;
    EXPECT_EQ(content(out), "kept") << host;
  }
  EXPECT_EQ(vorna_idn_host_to_ascii(nullptr, "a.b"), 0);
  auto out = make_string("");
  EXPECT_EQ(vorna_idn_host_to_ascii(out.get(), nullptr), 0);
}

TEST(idn, result_is_bounded) {
  struct length_case {
    std::string host;
    int result;
  };
  const std::string ue = "\xc3\xbc";  // ü: "xn--" and the encoded label after the prefix
  std::string labels;
  for (int i = 0; i < 100; ++i) labels += ue + "abcdef.";
  const length_case cases[] = {
      {std::string(VORNA_IDN_MAX_ASCII, 'a'), 1},
      {std::string(VORNA_IDN_MAX_ASCII + 1, 'a'), 0},
      {std::string(VORNA_IDN_MAX_ASCII - 1, 'a') + ".", 1},
      {std::string(VORNA_IDN_MAX_ASCII, 'a') + ".", 0},
      {labels, 0},  // short labels, each encoded, whose sum is too long
  };
  for (const length_case& c : cases) {
    auto out = make_string("");
    EXPECT_EQ(vorna_idn_host_to_ascii(out.get(), c.host.c_str()), c.result) << c.host.size();
    if (c.result) {
      EXPECT_EQ(content(out), c.host);
    }
  }
}

TEST(idn, label_separators) {
  struct separator_case {
    uint32_t code_point;
    int result;
  };
  const separator_case cases[] = {{0x2e, 1}, {0x3002, 1}, {0xff0e, 0}, {0xff61, 0}, {0x2f, 0}, {0, 0}};
  for (const separator_case& c : cases) EXPECT_EQ(vorna_idn_is_label_separator(c.code_point), c.result) << c.code_point;
}

}  // namespace

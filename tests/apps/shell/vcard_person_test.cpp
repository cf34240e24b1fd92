// A person read from dragged contact-card data: the first whole card, its
// names and the card as stored.
#include "apps/shell/vcard_person.h"

#include <gtest/gtest.h>

namespace {

struct card_case {
  const char* name;
  std::string data;
  bool whole;
  std::string first, last, stored;
};

const card_case card_cases[] = {
    {"a plain card", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nEND:VCARD\r\n", true, "Jane", "Doe",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nEND:VCARD\r\n"},
    {"bare line feeds and lower-case names", "begin:vcard\nn:Smith;John\nend:vcard", true, "John", "Smith",
     "begin:vcard\r\nn:Smith;John\r\nend:vcard\r\n"},
    {"a folded line is joined", "BEGIN:VCARD\r\nN:Lon\r\n gname;Ann\r\nNOTE:a\r\n\tb\r\nEND:VCARD\r\n", true, "Ann",
     "Longname", "BEGIN:VCARD\r\nN:Longname;Ann\r\nNOTE:ab\r\nEND:VCARD\r\n"},
    {"parameters on the name", "BEGIN:VCARD\r\nN;CHARSET=UTF-8:M\xC3\xBCller;J\xC3\xBCrgen\r\nEND:VCARD\r\n", true,
     "J\xC3\xBCrgen", "M\xC3\xBCller", "BEGIN:VCARD\r\nN;CHARSET=UTF-8:M\xC3\xBCller;J\xC3\xBCrgen\r\nEND:VCARD\r\n"},
    {"an escaped semicolon does not split", "BEGIN:VCARD\r\nN:A\\;B;C\r\nEND:VCARD\r\n", true, "C", "A;B",
     "BEGIN:VCARD\r\nN:A\\;B;C\r\nEND:VCARD\r\n"},
    {"no name at all", "BEGIN:VCARD\r\nFN:Someone\r\nEND:VCARD\r\n", true, "", "",
     "BEGIN:VCARD\r\nFN:Someone\r\nEND:VCARD\r\n"},
    {"only the first of two cards", "BEGIN:VCARD\nN:One;A\nEND:VCARD\nBEGIN:VCARD\nN:Two;B\nEND:VCARD\n", true, "A",
     "One", "BEGIN:VCARD\r\nN:One;A\r\nEND:VCARD\r\n"},
    {"text before the card is left out", "junk\r\nBEGIN:VCARD\r\nN:X;Y\r\nEND:VCARD", true, "Y", "X",
     "BEGIN:VCARD\r\nN:X;Y\r\nEND:VCARD\r\n"},
    {"a card without its end", "BEGIN:VCARD\r\nN:Doe;Jane\r\n", false, "", "", ""},
    {"no card", "N:Doe;Jane\r\nEND:VCARD\r\n", false, "", "", ""},
    {"nothing", "", false, "", "", ""},
};

TEST(vcard_person, the_first_whole_card_gives_the_person) {
  for (const card_case& c : card_cases) {
    SCOPED_TRACE(c.name);
    std::optional<orvane::vcard_person> person = orvane::person_from_vcard(c.data);
    ASSERT_EQ(person.has_value(), c.whole);
    if (!person) continue;
    EXPECT_EQ(person->first_name, c.first);
    EXPECT_EQ(person->last_name, c.last);
    EXPECT_EQ(person->representation, c.stored);
  }
}

}  // namespace

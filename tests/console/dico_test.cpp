/*
 * Placeholders in a text are looked up in the selected language first and in English second, and
 * arguments are put in afterwards. The tests work on the global language set, which the fixture
 * fills before each test and frees after it, so a language selected in one test does not reach the
 * next. The last test checks the built-in English texts themselves.
 */
#include "console/dico.h"

#include <gtest/gtest.h>

namespace {

// English as built in, and a right-to-left language that has only a few
// texts.
class dico_test : public testing::Test {
 protected:
  void SetUp() override {
    vorna_dico_langset_init(&vorna_dico_langset_global);
    vorna_dico* english = vorna_dico_load_builtin();
    ASSERT_NE(english, nullptr);
    // English goes in first; a later test reads it as languages[0].
    vorna_dico_langset_add(&vorna_dico_langset_global, english);
    vorna_dico* other = vorna_dico_create("Other", "xx", 1);
    vorna_dico_set(other, "ok", "Good");
    vorna_dico_set(other, "delete_item_question", "Remove @0 (@1)?");
    vorna_dico_langset_add(&vorna_dico_langset_global, other);
  }
  void TearDown() override { vorna_dico_langset_free(&vorna_dico_langset_global); }

  std::string translate(const char* text, uint32_t* rtl = nullptr) { return vorna_dico_translate(text, rtl); }
};

// The id is the longest run of id characters, so "...challengesxyz" is unknown and stays as
// written. A closing ";" is swallowed even after an unknown id, and "@@" gives a plain "@". Ids
// match in either case.
TEST_F(dico_test, placeholders) {
  struct row {
    const char* text;
    const char* english;
  } rows[] = {
      {" @acme_bot_has_challenges;", " ACME-Bot has challenges to perform."},
      {" @acme_bot_has_challenges and more", " ACME-Bot has challenges to perform. and more"},
      {"@acme_bot_has_challengesxyz", "@acme_bot_has_challengesxyz"},
      {"@no_such_id;!", "@no_such_id!"},
      {"a@@;b", "a@b"},
      {"@RESTART;", "Restart"},
      {"@restart;@cancel;", "RestartCancel"},
      {"no placeholder", "no placeholder"},
      {"@", "@"},
      {"mail@@;example", "mail@example"},
  };
  for (const row& r : rows) EXPECT_EQ(translate(r.text), r.english) << r.text;
}

TEST_F(dico_test, current_language_falls_back_to_english) {
  vorna_dico_langset_select_langid(&vorna_dico_langset_global, "xx");
  uint32_t rtl = 0;
  EXPECT_EQ(translate("@ok; @cancel;", &rtl), "Good Cancel") << "a page mixes both";
  // One text from the right-to-left language is enough to set the flag. The next call, served by
  // English alone, must write 0 over the 1 left here.
  EXPECT_EQ(rtl, 1u);
  EXPECT_EQ(translate("@cancel;", &rtl), "Cancel");
  EXPECT_EQ(rtl, 0u);
  // An unknown language id selects English again instead of keeping "xx", which would give "Good".
  vorna_dico_langset_select_langid(&vorna_dico_langset_global, "none-such");
  EXPECT_EQ(translate("@ok;"), "\xc2\xa0\xc2\xa0OK\xc2\xa0\xc2\xa0");
}

TEST_F(dico_test, version_query_names_the_language) {
  vorna_dico_langset_select_langid(&vorna_dico_langset_global, "xx");
  EXPECT_EQ(translate("?@_qs_version_;"), "?v=R4&amp;iv=2.16.4&amp;opsys=macos&amp;lng=xx");
}

// Inserted arguments are not scanned again: the "@1" put in for the first argument is not replaced
// by "x", and "a@ok;" is not translated.
TEST_F(dico_test, arguments_are_inserted_after_translation) {
  EXPECT_EQ(vorna_dico_format("@delete_item_question;", nullptr, {"@1", "x"}), "Delete @1?");
  vorna_dico_langset_select_langid(&vorna_dico_langset_global, "xx");
  EXPECT_EQ(vorna_dico_format("@delete_item_question;", nullptr, {"a@ok;", "b"}), "Remove a@ok; (b)?");
  std::vector<std::string> many;
  for (int i = 0; i < 11; ++i) many.push_back("<" + std::to_string(i) + ">");
  // Eleven arguments make index 10 valid, yet the result is argument 1 followed by the "0" left
  // over.
  EXPECT_EQ(vorna_dico_format("@10", nullptr, many), "<1>0") << "@1 is found before @10";
}

TEST_F(dico_test, every_id_of_the_english_dictionary_has_a_text) {
  const vorna_dico* english = vorna_dico_langset_global.languages[0];
  EXPECT_EQ(english->langid, "en");
  EXPECT_EQ(english->name, "English");
  // This count has to change along with the built-in dictionary.
  EXPECT_EQ(english->map.size(), 574u);
  for (const auto& [id, text] : english->map) {
    if (id != "error_in_2") {
      EXPECT_FALSE(text.empty()) << id;
    }
  }
  ASSERT_NE(vorna_dico_get(english, "error_in_2"), nullptr);
  EXPECT_EQ(*vorna_dico_get(english, "error_in_2"), "");
}

}  // namespace

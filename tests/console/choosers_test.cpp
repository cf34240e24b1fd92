// Choosers: drop-down lists, the free-entry chooser and the choosers whose
// options the server computes.
#include "console/choosers.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "console/fields.h"
#include "console_page.h"
#include "console/widget_host.h"
#include "http/status.h"

namespace {

using vorna_test::console_page;

class choosers : public console_page {};

std::vector<std::string> keys(const vorna_wdropdown* chooser) {
  std::vector<std::string> out;
  for (const auto& option : chooser->options) out.push_back(option.first);
  return out;
}

const char* level_chooser =
    "<obj class='wautoform' name='f'><children>"
    "<obj class='wdropdown' name='x'><options>"
    "<option key='0' value='@none'/><option key='1' value='@errors_only'/>"
    "<option key='2' value='Details' system='win32'/><option value='Plain'/><option key='dup' value='First'/>"
    "<option key='dup' value='Second'/><option/>"
    "</options></obj></children></obj>";

TEST_F(choosers, dropdown_options_and_values) {
  describe(level_chooser);
  struct row {
    const char* stored;  // null: nothing stored
    const char* posted;  // null: nothing posted
    const char* value;
    std::string shown;
  } rows[] = {
      {"1", nullptr, "1", english("@errors_only")},
      {"9", nullptr, "0", english("@none")},
      {nullptr, nullptr, "0", english("@none")},
      {"1", "0", "0", english("@none")},
      {"1", "Plain", "Plain", "Plain"},
      {"1", "bogus", "0", english("@none")},
      {"1", "2", "0", english("@none")},
      {"0", "dup", "dup", "First"},
  };
  for (const row& r : rows) {
    std::string label = std::string(r.stored ? r.stored : "-") + "/" + (r.posted ? r.posted : "-");
    reset("root/f/x");
    if (r.stored) set("root/f/x", r.stored);
    new_tree();
    auto* chooser = find_as<vorna_wdropdown>("/f/x");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(keys(chooser), (std::vector<std::string>{"0", "1", "Plain", "dup", "dup"})) << label;
    if (r.posted) chooser->handle_post(form({{"/f/x", r.posted}}).get());
    EXPECT_EQ(chooser->value().value_or("-"), r.value) << label;
    EXPECT_EQ(chooser->stored_value().value_or("-"), r.shown) << label;
  }
}

TEST_F(choosers, dropdown_markup_marks_every_option_of_the_key) {
  describe(level_chooser);
  set("root/f/x", "dup");
  vorna_widget* chooser = find("/f/x");
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(rendered(chooser),
            "<SPAN DIR='LTR'><SELECT CLASS=\"wdropdown\" NAME=\"/f/x\"  ID=\"_f_x\"  >"
            "<OPTION VALUE=\"0\">" + english("@none") + " </OPTION>"
            "<OPTION VALUE=\"1\">" + english("@errors_only") + " </OPTION>"
            "<OPTION VALUE=\"Plain\">Plain </OPTION>"
            "<OPTION VALUE=\"dup\" SELECTED>First </OPTION>"
            "<OPTION VALUE=\"dup\" SELECTED>Second </OPTION>"
            "</SELECT></SPAN>");
  EXPECT_EQ(vorna_wdropdown_option_caption(chooser, "dup"), "First");
  EXPECT_EQ(vorna_wdropdown_option_caption(chooser, "nosuch"), "");
}

TEST_F(choosers, dropdown_without_options_holds_an_empty_value) {
  describe("<obj class='wautoform' name='f'><children><obj class='wdropdown' name='x'><options>"
           "<option key='a' system='win32'/></options></obj></children></obj>");
  set("root/f/x", "a");
  auto* chooser = find_as<vorna_wdropdown>("/f/x");
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(chooser->options.empty());
  EXPECT_EQ(chooser->value().value_or("-"), "");
  EXPECT_EQ(chooser->stored_value().value_or("-"), "");
}

const char* size_chooser =
    "<obj class='wautoform' name='f'><children>"
    "<obj class='wtextselect' name='x' default='16384'><options>"
    "<option key='1024'/><option key='16384' value='Big'/><option key='' value='@other_value'/>"
    "</options><other class='wnumber' min='1' max='100000'/></obj></children></obj>";

TEST_F(choosers, free_entry_chooser_values) {
  describe(size_chooser);
  struct row {
    const char* stored;
    std::vector<std::pair<std::string, std::string>> posted;
    const char* select;  // the key the list shows
    const char* value;   // the whole value
    const char* shown;   // list row
  } rows[] = {
      {"1024", {}, "1024", "1024", "1024"},
      {"16384", {}, "16384", "16384", "Big"},
      {"777", {}, "", "777", "777"},
      {nullptr, {}, "16384", "16384", "Big"},
      {"1024", {{"/f/x", ""}, {"/f/x/$24other", "1234"}}, "", "1234", "1234"},
      {"1024", {{"/f/x", "16384"}, {"/f/x/$24other", "99"}}, "16384", "16384", "Big"},
      {"777", {{"/f/x/$24other", "1024"}}, "1024", "1024", "1024"},
      {"777", {{"/f/x", "nosuch"}}, "", "nosuch", "nosuch"},
  };
  for (const row& r : rows) {
    std::string label = r.stored ? r.stored : "(none)";
    reset("root/f/x");
    if (r.stored) set("root/f/x", r.stored);
    new_tree();
    auto* chooser = find_as<vorna_wtextselect>("/f/x");
    ASSERT_NE(chooser, nullptr);
    ASSERT_NE(chooser->other, nullptr);
    if (!r.posted.empty()) {
      auto posted = form({});
      for (const auto& [name, value] : r.posted) vorna_nvlist_add(posted.get(), name.c_str(), value.c_str());
      EXPECT_TRUE(chooser->handle_post(posted.get())) << label;
    }
    EXPECT_EQ(chooser->text.value_or("-"), r.select) << label;
    EXPECT_EQ(chooser->value().value_or("-"), r.value) << label;
    EXPECT_EQ(chooser->stored_value().value_or("-"), r.shown) << label;
  }
}

TEST_F(choosers, free_entry_value_survives_as_pending_value) {
  describe(size_chooser);
  set("root/f/x", "1024");
  auto* chooser = find_as<vorna_wtextselect>("/f/x");
  ASSERT_NE(chooser, nullptr);
  chooser->handle_post(form({{"/f/x", ""}, {"/f/x/$24other", "5000"}}).get());
  // The next request (a sub-page visited meanwhile) shows what was typed.
  new_tree();
  chooser = find_as<vorna_wtextselect>("/f/x");
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->value().value_or("-"), "5000");
  EXPECT_EQ(chooser->text.value_or("-"), "");
  find("/f")->save_children();
  EXPECT_EQ(stored("root/f/x"), "5000");
  EXPECT_FALSE(exists("root/f/x/$other"));
}

TEST_F(choosers, free_entry_errors_are_the_choosers) {
  describe(size_chooser);
  set("root/f/x", "1024");
  auto* chooser = find_as<vorna_wtextselect>("/f/x");
  ASSERT_NE(chooser, nullptr);
  chooser->handle_post(form({{"/f/x", ""}, {"/f/x/$24other", "200000"}}).get());
  EXPECT_FALSE(chooser->validate());
  EXPECT_EQ(chooser->error_text.value_or("-"), english("@number_out_of_range"));
  EXPECT_EQ(vorna_widget_find_error(find("/f")), chooser);

  chooser->clear_error();
  chooser->other->clear_error();
  chooser->handle_post(form({{"/f/x", "1024"}, {"/f/x/$24other", "junk"}}).get());
  EXPECT_TRUE(chooser->validate()) << "a chosen key stands in the free-entry field too";
}

TEST_F(choosers, free_entry_markup_and_scripts) {
  describe(size_chooser);
  set("root/f/x", "777");
  vorna_widget* chooser = find("/f/x");
  ASSERT_NE(chooser, nullptr);
  std::string page = rendered(chooser);
  EXPECT_NE(page.find("<SELECT CLASS=\"wdropdown\" NAME=\"/f/x\"  ID=\"_f_x\"  onchange=\"showItem('_f_x_$24other', "
                      "(this.options[this.selectedIndex].value == '')); z = zelement('_f_x_$24other'); if (z && "
                      "(this.options[this.selectedIndex].value == '')) { z.focus(); z.select(); }\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<OPTION VALUE=\"\" SELECTED>"), std::string::npos) << page;
  EXPECT_NE(page.find("</SELECT></SPAN><SPAN DIR='LTR'><INPUT CLASS=\"wtext\" ONFOCUS=\"this.select()\" TYPE=NUMBER "
                      "ID=\"_f_x_$24other\"   NAME=\"/f/x/$24other\" SIZE=\"6\" STEP=\"1\" VALUE=\"777\">"),
            std::string::npos)
      << page;
  EXPECT_EQ(chooser->onload,
            "z = zelement('_f_x'); if (z) { showItem('_f_x_$24other', (z.options[z.selectedIndex].value == '')); }");
}

TEST_F(choosers, status_codes_follow_the_free_entry_range) {
  describe(
      "<obj class='wautoform' name='f'><children>"
      "<obj class='wstatuscode' name='x' default='404'><options><option key='' value='@other_status_code'/></options>"
      "<other class='wnumber' min='400' max='999'/></obj>"
      "<obj class='wstatuscode' name='y' default='302'><options><option key='' value='@other_status_code'/></options>"
      "</obj></children></obj>");
  set("root/f/x", "499");
  struct row {
    const char* path;
    uint32_t lower;
    const char* value;
    const char* select;
  } rows[] = {{"/f/x", 400, "499", ""}, {"/f/y", 300, "302", "302"}};
  for (const row& r : rows) {
    auto* chooser = find_as<vorna_wstatuscode>(r.path);
    ASSERT_NE(chooser, nullptr);
    std::vector<std::string> expected;
    for (uint32_t code = r.lower; code <= 599; ++code)
      if (vorna_status_reason(code)) expected.push_back(std::to_string(code));
    expected.push_back("");
    EXPECT_EQ(keys(chooser), expected) << r.path;
    EXPECT_EQ(chooser->options.front().second,
              std::to_string(r.lower) + " - " + vorna_status_reason(r.lower)) << r.path;
    EXPECT_EQ(chooser->value().value_or("-"), r.value) << r.path;
    EXPECT_EQ(chooser->text.value_or("-"), r.select) << r.path;
  }
  auto* codes = find_as<vorna_wstatuscode>("/f/y");
  EXPECT_EQ(codes->stored_value().value_or("-"), std::string("302 - ") + vorna_status_reason(302));
}

TEST_F(choosers, bind_addresses_start_with_the_wildcards) {
  describe("<obj class='wautoform' name='f'><children><obj class='wbindip' name='x' default='*'><options>"
           "<option key='' value='@other_address'/></options><other class='wip'/></obj></children></obj>");
  auto* chooser = find_as<vorna_wbindip>("/f/x");
  ASSERT_NE(chooser, nullptr);
  std::vector<std::string> all = keys(chooser);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), (std::vector<std::string>{"*", "0.0.0.0", "::0"}));
  EXPECT_EQ(all.back(), "");
  EXPECT_EQ(chooser->options[0].second, "* (" + english("@all_network_interfaces") + ")");
  for (size_t i = 3; i + 1 < chooser->options.size(); ++i) {
    const auto& [key, caption] = chooser->options[i];
    EXPECT_EQ(caption.rfind(key, 0), 0u) << caption;
    EXPECT_TRUE(caption == key || caption.find(" (") == key.size()) << caption;
  }
  if (std::find(all.begin(), all.end(), "127.0.0.1") != all.end()) {
    EXPECT_EQ(*chooser->option_caption("127.0.0.1"), "127.0.0.1 (lo)");
  }
  EXPECT_EQ(chooser->value().value_or("-"), "*");
}

TEST_F(choosers, country_codes) {
  describe("<obj class='wautoform' name='f'><children><obj class='wcountrycode' name='x'/></children></obj>");
  set("root/f/x", "FR");
  auto* chooser = find_as<vorna_wcountrycode>("/f/x");
  ASSERT_NE(chooser, nullptr);
  std::vector<std::string> all = keys(chooser);
  ASSERT_EQ(all.size(), 240u);
  EXPECT_EQ(all.front(), "AD");
  EXPECT_EQ(all.back(), "ZW");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const char* code : {"AN", "AX"}) EXPECT_NE(std::find(all.begin(), all.end(), code), all.end()) << code;
  for (const char* code : {"IM", "JE", "ME"}) EXPECT_EQ(std::find(all.begin(), all.end(), code), all.end()) << code;
  EXPECT_EQ(chooser->value().value_or("-"), "FR");
}

TEST_F(choosers, system_accounts) {
  describe("<obj class='wautoform' name='f'><children>"
           "<obj class='wsysusers' name='u'><options><option key='extra' value='Extra'/></options></obj>"
           "<obj class='wsysgroups' name='g'><options><option key='' value='@default_group'/></options></obj>"
           "</children></obj>");
  std::vector<std::pair<std::string, std::string>> groups = vorna::console::system_groups();
  ASSERT_FALSE(groups.empty());
  set("root/f/g", groups.back().first.c_str());

  auto* users = find_as<vorna_wsysusers>("/f/u");
  ASSERT_NE(users, nullptr);
  ASSERT_FALSE(users->options.empty());
  EXPECT_EQ(users->options.back(), (std::pair<std::string, std::string>{"extra", "Extra"}));
  for (size_t i = 0; i + 1 < users->options.size(); ++i) {
    const auto& [login, caption] = users->options[i];
    passwd* account = getpwnam(login.c_str());
    ASSERT_NE(account, nullptr) << login;
    EXPECT_NE(account->pw_uid, 0u) << login;
    EXPECT_TRUE(caption == login || caption.size() > login.size() + 3) << caption;
    if (caption != login) {
      EXPECT_EQ(caption.substr(caption.size() - login.size() - 3), " (" + login + ")");
    }
  }

  auto* chooser = find_as<vorna_wsysgroups>("/f/g");
  ASSERT_NE(chooser, nullptr);
  ASSERT_EQ(chooser->options.size(), groups.size() + 1);
  EXPECT_EQ(chooser->options.front(), (std::pair<std::string, std::string>{"", english("@default_group")}));
  EXPECT_EQ(chooser->value().value_or("-"), groups.back().first) << "a stored group stays chosen";
  for (const auto& [name, caption] : groups) {
    group* entry = getgrnam(name.c_str());
    ASSERT_NE(entry, nullptr) << name;
    bool members = entry->gr_mem && entry->gr_mem[0];
    EXPECT_EQ(caption == name, !members) << caption;
  }
}

TEST(system_accounts, walks_on_several_threads_agree) {
  std::vector<std::pair<std::string, std::string>> users = vorna::console::system_users();
  std::vector<std::pair<std::string, std::string>> groups = vorna::console::system_groups();
  std::vector<std::thread> walkers;
  std::atomic<int> differences{0};
  for (int i = 0; i < 4; ++i)
    walkers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        if (vorna::console::system_users() != users) ++differences;
        if (vorna::console::system_groups() != groups) ++differences;
      }
    });
  for (std::thread& walker : walkers) walker.join();
  EXPECT_EQ(differences.load(), 0);
  for (const auto& [login, caption] : users) EXPECT_NE(login, "root");
}

}  // namespace

namespace {

using vorna_test::console_page;

class host_template : public console_page {
 protected:
  void SetUp() override {
    console_page::SetUp();
    set("root/server/host@0/id", "1");
    set("root/server/host@0/port", "80");
    set("root/server/host@0/names/name@0", "a.example");
    set("root/server/host@0/path", "/srv/a");
    set("root/server/host@0/indexes/index@0", "home.html");
    set("root/server/host@1/id", "3");
    // TLS only, without a certificate: no address.
    set("root/server/host@1/secureport", "443");
    set("root/server/host@2/id", "5");
    set("root/server/host@2/port", "8080");
    describe(
        "<obj class='wautoform' name='new' dpath='server/host@3'><children>"
        "<obj class='wtext' name='path'/>"
        "<obj class='whosts' name='$template'/>"
        "</children></obj>");
  }
};

TEST_F(host_template, options_name_the_configured_hosts) {
  auto* chooser = find_as<vorna_whosts>("/new/$24template");
  ASSERT_NE(chooser, nullptr);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"0", english("@default_configuration")},
      {"1", vorna_widget_host_url(0, 0).value_or("-")},
      {"3", vorna_widget_host_url(2, 0).value_or("-")},
  };
  EXPECT_EQ(chooser->options, expected) << "a host without an address is left out, the keys stay";
  EXPECT_EQ(chooser->value().value_or("-"), "0");
}

TEST_F(host_template, a_chosen_host_is_copied_before_the_other_fields_store) {
  auto* page = find_as<vorna_wautoform>("/new");
  ASSERT_NE(page, nullptr);
  page->handle_post(form({{"/new/path", "/srv/new"}, {"/new/$24template", "1"}}).get());
  page->new_element = true;
  page->save_children();
  EXPECT_FALSE(page->new_element) << "the defaults of a new host are not written over the copy";
  EXPECT_EQ(stored("root/server/host@3/path"), "/srv/new");
  EXPECT_EQ(stored("root/server/host@3/port"), "80");
  EXPECT_EQ(stored("root/server/host@3/indexes/index@0"), "home.html");
  EXPECT_FALSE(exists("root/server/host@3/id"));
  EXPECT_FALSE(exists("root/server/host@3/names"));
  EXPECT_FALSE(exists("root/server/host@3/$template"));
  EXPECT_EQ(stored("root/server/host@0/names/name@0"), "a.example");
}

TEST_F(host_template, the_defaults_copy_nothing) {
  auto* page = find_as<vorna_wautoform>("/new");
  ASSERT_NE(page, nullptr);
  page->handle_post(form({{"/new/path", "/srv/new"}, {"/new/$24template", "0"}}).get());
  page->new_element = true;
  page->save_children();
  EXPECT_TRUE(page->new_element);
  EXPECT_EQ(stored("root/server/host@3/path"), "/srv/new");
  EXPECT_FALSE(exists("root/server/host@3/port"));
}

}  // namespace

namespace {

// A host that listened on the console's port and address would replace the
// console at the next restart.
TEST_F(choosers, a_host_port_may_not_be_the_consoles) {
  describe("<obj class='wautoform' name='f' dpath='server/host@0'><children>"
           "<obj class='wtextselect' name='port' default='80'><options><option key='80'/><option key='8080'/>"
           "<option key='' value='@other_port'/></options><other class='wport'/></obj></children></obj>"
           "<obj class='wautoform' name='g' dpath='server/acme'><children>"
           "<obj class='wtextselect' name='port' default='80'><options><option key='80'/>"
           "<option key='' value='@other_port'/></options><other class='wport'/></obj></children></obj>");
  struct row {
    const char* console;  // console settings
    const char* host_bind;
    const char* path;
    std::vector<std::pair<std::string, std::string>> posted;
    bool refused;
  } rows[] = {
      {"", nullptr, "/f/port", {{"/f/port", ""}, {"/f/port/$24other", "9999"}}, true},
      {"", "192.0.2.1", "/f/port", {{"/f/port", ""}, {"/f/port/$24other", "9999"}}, true},
      {"<port>8080</port>", nullptr, "/f/port", {{"/f/port", "8080"}}, true},
      {"<port>8080</port><bindip>127.0.0.1</bindip>", "127.0.0.1", "/f/port", {{"/f/port", "8080"}}, true},
      {"<port>8080</port><bindip>127.0.0.1</bindip>", "192.0.2.1", "/f/port", {{"/f/port", "8080"}}, false},
      {"", nullptr, "/f/port", {{"/f/port", ""}, {"/f/port/$24other", "9998"}}, false},
      {"<port>0</port>", nullptr, "/f/port", {{"/f/port", ""}, {"/f/port/$24other", "9999"}}, false},
      {"", nullptr, "/g/port", {{"/g/port", ""}, {"/g/port/$24other", "9999"}}, false},
  };
  for (const row& r : rows) {
    std::string label = std::string(r.console) + " " + (r.host_bind ? r.host_bind : "*") + " " + r.path;
    reset("root/console");
    reset("root/server");
    for (const char* key : {"port", "bindip"}) {
      std::string open = std::string("<") + key + ">";
      std::string text = r.console;
      size_t at = text.find(open);
      if (at != std::string::npos)
        set(std::string("root/console/") + key,
            text.substr(at + open.size(), text.find('<', at + 1) - at - open.size()).c_str());
    }
    set("root/server/host@0/path", "/srv");
    if (r.host_bind) set("root/server/host@0/bindip", r.host_bind);
    new_tree();
    auto* chooser = find_as<vorna_wtextselect>(r.path);
    ASSERT_NE(chooser, nullptr);
    auto posted = form({});
    for (const auto& [name, value] : r.posted) vorna_nvlist_add(posted.get(), name.c_str(), value.c_str());
    chooser->handle_post(posted.get());
    EXPECT_EQ(chooser->validate(), !r.refused) << label;
    EXPECT_EQ(chooser->error_text.value_or(""), r.refused ? english("@port_used_by_the_console") : "") << label;
  }
}

}  // namespace

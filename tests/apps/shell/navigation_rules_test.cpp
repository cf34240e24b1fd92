#include "apps/shell/navigation_rules.h"

#include <gtest/gtest.h>

namespace {

using enum orvane::navigation_command;

const orvane::command_links links = {
    "http://orvane-create-database/", "http://orvane-open-database/", "http://orvane-request-file/",
    "http://orvane-ftp-upload/",      "orvane://updateBadgeNumber",
};

struct rule_case {
  const char* url;
  orvane::navigation_command command;
  const char* target;
  const char* application = "";
};

// The first matching rule decides, in the order of the table of rules.
const rule_case rule_cases[] = {
    {"mailto:me@example.org", system_handler, "mailto:me@example.org"},
    {"MAILTO:me@example.org", system_handler, "MAILTO:me@example.org"},
    {"callto:+123", system_handler, "callto:+123"},
    {"webcal://example.org/cal.ics", system_handler, "webcal://example.org/cal.ics"},
    {"data:text/csv,a,b", download_data, "data:text/csv,a,b"},
    // The data: test is case-sensitive: this one loads.
    {"DATA:text/plain,x", load, "DATA:text/plain,x"},
    {"http://orvane-open-local/Users/me/report.pdf", open_local, "/Users/me/report.pdf"},
    {"HTTP://ORVANE-OPEN-LOCAL/Users/Me/a%20b.txt", open_local, "/Users/Me/a%20b.txt"},
    {"http://orvane-open-local/Users/me/a.txt&com.example.Editor", open_local_with, "/Users/me/a.txt",
     "com.example.Editor"},
    {"http://orvane-open-local/a&b&c", open_local_with, "/a", "b&c"},
    {"http://orvane-quick-look/Users/me/My%20File.png", quick_look, "Users/me/My%20File.png"},
    {"http://127.0.0.1:1200/export/all.zip", save_zip, "http://127.0.0.1:1200/export/all.zip"},
    {"http://127.0.0.1:1200/export/ALL.ZIP", save_zip, "http://127.0.0.1:1200/export/ALL.ZIP"},
    // A .zip under the upload prefix is uploaded, not downloaded.
    {"http://orvane-ftp-upload/file:///Users/me/a.zip", upload, "http://orvane-ftp-upload/file:///Users/me/a.zip"},
    {"http://127.0.0.1:1200/export.php?save=1&id=3", download, "http://127.0.0.1:1200/export.php?save=1&id=3"},
    // save=1 comes before the "#" rule.
    {"http://127.0.0.1:1200/x.php?SAVE=1#", download, "http://127.0.0.1:1200/x.php?SAVE=1#"},
    {"https://example.org/help#", open_in_browser, "https://example.org/help"},
    {"http://orvane-create-database/", create_database, ""},
    {"http://orvane-open-database/", open_database, ""},
    {"http://orvane-request-file/", request_file, ""},
    // Only the exact command URL is the command; with a query it loads.
    {"http://orvane-create-database/?x=1", load, "http://orvane-create-database/?x=1"},
    {"orvane://updateBadgeNumber/12", update_badge, "12"},
    {"orvane://updateBadgeNumber?star", update_badge, "star"},
    {"orvane://updateBadgeNumber", update_badge, ""},
    {"orvane://updateBadgeNumber/", update_badge, ""},
    {"orvane://updateBadgeNumber\u00e9\u2605", update_badge, "\u2605"},
    {"http://127.0.0.1:1200/start/", load, "http://127.0.0.1:1200/start/"},
    {"https://example.org/", load, "https://example.org/"},
};

TEST(navigation_rules, first_matching_rule_decides) {
  for (const rule_case& c : rule_cases) {
    orvane::navigation_decision decision = orvane::decide_navigation(c.url, links);
    EXPECT_EQ(decision.command, c.command) << c.url;
    EXPECT_EQ(decision.target, c.target) << c.url;
    EXPECT_EQ(decision.application, c.application) << c.url;
  }
}

}  // namespace

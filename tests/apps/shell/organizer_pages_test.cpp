#include "apps/shell/organizer_pages.h"

#include <gtest/gtest.h>

namespace {

struct page_case {
  const char* url;
  bool organizer;
};

const page_case page_cases[] = {
    {"http://127.0.0.1:1200/start/", true},
    {"http://localhost:1200/start/index.php?x=1", true},
    {"HTTP://LOCALHOST:1200/", true},
    {"http://127.0.0.1:1200", true},
    {"file:///Applications/Orvane.app/Contents/Resources/Orvane/extras/startup.html", true},
    {"file:///Applications/Orvane%20Beta.app/x.html", false},
    {"https://127.0.0.1:1200/start/", false},
    {"http://127.0.0.1:1201/start/", false},
    {"http://127.0.0.1/start/", false},
    {"http://127.0.0.1:1200@example.org/start/", false},
    {"http://example.org/?http://127.0.0.1:1200/", false},
    {"http://127.0.0.1.example.org:1200/", false},
    {"file:///Applications/Orvane.app/../Other.app/page.html", false},
    {"file:///Applications/Orvane.app/Contents/..", false},
    {"file:///Applications/Orvane.apple/page.html", false},
    {"file:///Users/me/Downloads/page.html", false},
    {"about:blank", false},
    {"", false},
};

TEST(organizer_pages, only_the_loopback_web_ui_and_bundle_pages_are_the_organizers) {
  for (const page_case& c : page_cases)
    EXPECT_EQ(orvane::is_organizer_page(c.url, "/Applications/Orvane.app"), c.organizer) << c.url;
}

}  // namespace

// Directory listings in the real server: the built-in page for a folder
// without an index file, within the path scope, with hidden names left out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::fetch;

constexpr time_t when = 1700000000;  // Nov 14, 2023 22:13:20 UTC

// Each test calls start_with() once before get(), since port_ stays 0 until then. TearDown() does
// the stopping, so the tests here need no stop() of their own.
class dirlist_server : public vorna_e2e::server_test {
 protected:
  // The host's dirlist section; the configuration carries no version, so it
  // is read as an old one and brought up to date on the way in.
  void start_with(const std::string& dirlist, const std::string& version = "") {
    // Listing dates are local: the server runs in UTC.
    setenv("TZ", "UTC", 1);
    port_ = vorna_e2e::free_port();
    ASSERT_NE(port_, 0);
    for (const char* folder : {"htdocs", "htdocs/files", "htdocs/files/sub", "htdocs/closed"})
      ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    // The listing shows this size in units of 1024 bytes with two decimals: 3000 / 1024 = 2.93 KB.
    put("htdocs/files/notes.txt", std::string(3000, 'n'));
    put("htdocs/files/.secret", "hidden");
    put("htdocs/closed/c.txt", "c");
    // Stamped only after every entry exists, because creating a file or folder inside a folder
    // renews that folder's modification time. htdocs is included because its date appears in the
    // "../" row of the /files/ listing.
    for (const char* name : {"htdocs", "htdocs/files", "htdocs/files/sub", "htdocs/files/notes.txt"}) {
      utimbuf times{when, when};
      ASSERT_EQ(utime(path(name).c_str(), &times), 0);
    }
    write_configuration(version + "<console><port>0</port></console><server><host><path>htdocs/</path><port>" +
                        std::to_string(port_) + "</port><bindip>127.0.0.1</bindip><running>yes</running>" + dirlist +
                        "</host></server>");
    start();
    // Polls until the port accepts a connection, so the first request of a test does not race the
    // server's start.
    ASSERT_TRUE(vorna_e2e::eventually([&] { return vorna_e2e::accepts_connections(port_); })) << server_output();
  }

  // Stops the server only if it still runs, so a test whose start failed does not report a second
  // failure here. A non-zero exit status fails the test.
  void TearDown() override {
    if (running()) {
      EXPECT_EQ(stop(), 0);
    }
    server_test::TearDown();
  }

  // The extra text goes to curl as further arguments, such as "-X DELETE".
  vorna_e2e::reply get(const std::string& path, const std::string& extra = "") {
    return fetch(root_, "http://127.0.0.1:" + std::to_string(port_) + path, extra);
  }

  uint16_t port_ = 0;
};

TEST_F(dirlist_server, a_folder_without_an_index_file_is_listed) {
  start_with("<dirlist><type>1</type></dirlist>");
  vorna_e2e::reply r = get("/files/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(vorna_e2e::header(r, "Content-Type"), "text/html; charset=UTF-8");
  const std::string cell = "<TD NOWRAP STYLE=\"padding-right: 1em\">Nov 14, 2023 22:13:20</TD>";
  // The whole body is compared, so this also fixes the row order (parent, folder, then file,
  // although "notes.txt" sorts before "sub") and proves that .secret is left out.
  EXPECT_EQ(r.body,
            "<!DOCTYPE html><HTML><HEAD><META CHARSET=\"utf-8\"><META NAME=\"viewport\" CONTENT=\"width=device-width, "
            "initial-scale=1\"><TITLE>Index of /files/</TITLE></HEAD><BODY><H2>Index of /files/</H2><HR><TABLE "
            "BORDER=0 STYLE=\"font-family: monospace; font-size: smaller;\"><TR><TH>Name</TH><TH>Size</TH><TH>Date"
            "</TH><TH>MIME Type</TH></TR>"
            "<TR><TD STYLE=\"padding-right: 1em\"><A HREF=\"../\">../</A></TD><TD NOWRAP ALIGN=\"RIGHT\" "
            "STYLE=\"padding-right: 1em\">-</TD>" +
                cell +
                "<TD>Directory</TD></TR>"
                "<TR><TD STYLE=\"padding-right: 1em\"><A HREF=\"sub/\">sub/</A></TD><TD NOWRAP ALIGN=\"RIGHT\" "
                "STYLE=\"padding-right: 1em\">-</TD>" +
                cell +
                "<TD>Directory</TD></TR>"
                "<TR><TD STYLE=\"padding-right: 1em\"><A HREF=\"notes.txt\">notes.txt</A></TD><TD NOWRAP "
                "ALIGN=\"RIGHT\" STYLE=\"padding-right: 1em\">2.93 KB</TD>" +
                cell + "<TD>text/plain</TD></TR></TABLE><P><HR></P></BODY></HTML>");
  r = get("/files/", "-X DELETE");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(vorna_e2e::header(r, "Allow"), "HEAD, GET");
  EXPECT_EQ(get("/files").status, 301);
}

TEST_F(dirlist_server, the_scope_decides_which_folders_are_listed) {
  // Passing a version keeps the configuration from being treated as an old one, which is why
  // .secret is listed below but not in the test above.
  start_with("<dirlist><type>1</type><scope><allow><path>/files</path></allow></scope></dirlist>",
             "<version>2.16.4</version>");
  EXPECT_EQ(get("/files/sub/").status, 200);
  EXPECT_EQ(get("/closed/").status, 403);
  // The scope limits listings only: a file in the unlisted folder is still served by its name.
  EXPECT_EQ(get("/closed/c.txt").body, "c");
  // Without hidden names configured, dot names are listed.
  EXPECT_NE(get("/files/").body.find(">.secret</A>"), std::string::npos);
}

}  // namespace

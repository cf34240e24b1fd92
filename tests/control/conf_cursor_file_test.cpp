// The cursor's bound file: loading, saving and the error records of values
// read from a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "conf_fixture.h"
#include "control/conf_cursor.h"
#include "control/install.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "support/child_process.h"

namespace {

using vorna_test::conf_test;
using vorna_test::data_file;
using vorna_test::recorded_errors;
using vorna_test::text_of;

// Empty lines are dropped, so a final line end or a blank line in an expected list makes no
// difference.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(conf_test, a_missing_file_loads_as_the_empty_document) {
  // Gives the cursor something to lose: the load must replace this element and clear the modified
  // flag it set.
  ASSERT_EQ(vorna_conf_set(&cursor, "root/x", "1", 0, 0), 1);
  ASSERT_EQ(vorna_conf_set_file(&cursor, path("absent.conf").c_str(), 0), 1);
  EXPECT_EQ(vorna_conf_load_file(&cursor), 1);
  // The empty document still has its root element, so later paths below "root" have a place to
  // start.
  EXPECT_EQ(vorna_conf_exists(&cursor, "root"), 1);
  EXPECT_EQ(vorna_conf_exists(&cursor, "root/x"), 0);
  EXPECT_EQ(cursor.modified, 0u);
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(conf_test, a_file_that_does_not_parse_keeps_the_document_and_tells_where) {
  load("<root><port>80</port></root>");
  vorna_conf_enter(&cursor, "root", 0);
  // An unsaved change and a position below the top, so that the failed load can be seen to keep
  // both.
  vorna_conf_set(&cursor, "keep", "1", 0, 0);
  // Changes only the file on disk; the cursor still holds the document loaded above.
  put("vorna.conf", "<root>\n  <port>80</prot>\n</root>\n");
  EXPECT_EQ(vorna_conf_load_file(&cursor), 0);
  EXPECT_EQ(value_at("port"), "80");
  EXPECT_EQ(current_path(), "root");
  EXPECT_EQ(cursor.modified, 1u);
  // The parts are severity, message, key, file, line and column, with "-" where no key was being
  // read. Columns count from 0: two spaces, "<port>", "80" and "</" fill 0 to 11, so the wrong
  // name starts at 12.
  EXPECT_EQ(recorded_errors(),
            std::vector<std::string>{"4 Not well-formed XML: mismatched tag (-, vorna.conf, 2, 12)"});
}

// Every element, tab and line end used to be one system call; a saved
// configuration is written in a few large blocks.
TEST_F(conf_test, saving_writes_a_few_large_blocks) {
  std::string hosts;
  for (int i = 0; i < 300; ++i) hosts += "<host><port>" + std::to_string(8000 + i) + "</port><path>h/</path></host>";
  load("<root><server>" + hosts + "</server></root>");
  // Reads the kernel's count of write system calls made by this process; 7 is the length of
  // "syscw: ". Where the file or the entry is absent the result is -1 and the test is skipped.
  auto write_calls = [] {
    std::ifstream in("/proc/self/io");
    std::string io((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1L : std::stol(io.substr(at + 7));
  };
  long before = write_calls();
  if (before < 0) GTEST_SKIP() << "no write counts in /proc/self/io";
  ASSERT_EQ(vorna_conf_save_file(&cursor), 1);
  long calls = write_calls() - before;
  EXPECT_LE(calls, 8) << "one call per element would be thousands";
  // Shows that the few calls really carried the document. Each host takes 77 bytes once indented,
  // about 23,000 for all 300, well over the 18,000 asked for.
  EXPECT_GT(content("vorna.conf").size(), 300u * 60);
}

TEST_F(conf_test, saving_writes_the_declaration_and_one_node_per_line) {
  // The encoding and standalone parts of this declaration do not survive: a save writes its own
  // declaration with UTF-8.
  load(
      "<?xml version='1.0' encoding='ISO-8859-1' standalone='yes'?>\n"
      "<root a=\"1\"><x>1 &amp; 2</x><!--note--><y/><z><![CDATA[a\nb]]></z></root>");
  // Text goes on a line of its own, one tab deeper than its element, while the line break inside
  // the CDATA section stays without indentation.
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root a=\"1\">\n"
      "\t<x>\n\t\t1 &amp; 2\n\t</x>\n"
      "\t<!--note-->\n"
      "\t<y/>\n"
      "\t<z>\n\t\t<![CDATA[a\nb]]>\n\t</z>\n"
      "</root>\n";
  // The setter takes plain text; the "&" is escaped only when the file is written.
  vorna_conf_set(&cursor, "root/x", "1 & 2", 0, 0);
  EXPECT_EQ(saved(), expected);
  // Loading the saved file and saving again changes nothing.
  ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
  // Holds only if loading drops the line ends and tabs that saving put around the text. Otherwise
  // the values would grow with each round.
  EXPECT_EQ(saved(), expected);
  struct stat status {};
  ASSERT_EQ(stat(path("vorna.conf").c_str(), &status), 0);
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Counts the entries of the test folder, where the configuration file must be the only one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "no temporary file left";
}

TEST_F(conf_test, a_failed_save_keeps_the_old_file_and_the_modified_flag) {
  // A folder under the file's name makes the save fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(path("vorna.conf"));
  ASSERT_EQ(vorna_conf_set_file(&cursor, path("vorna.conf").c_str(), 0), 1);
  vorna_conf_set(&cursor, "root/x", "1", 0, 0);
  EXPECT_EQ(vorna_conf_save_file(&cursor), 0);
  // The flag must survive a failed save, or the change would look stored and be lost.
  EXPECT_EQ(cursor.modified, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path("vorna.conf")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "no temporary file left";
  // The second way to fail: the folder that should hold the file does not exist. Binding the name
  // still succeeds, since the trouble shows only on saving.
  ASSERT_EQ(vorna_conf_set_file(&cursor, path("missing/vorna.conf").c_str(), 0), 1);
  EXPECT_EQ(vorna_conf_save_file(&cursor), 0);
  EXPECT_EQ(cursor.modified, 1u);
}

TEST_F(conf_test, saving_through_a_link_replaces_the_file_it_names) {
  put("real.conf", "<root/>");
  std::filesystem::create_symlink(path("real.conf"), path("vorna.conf"));
  ASSERT_EQ(vorna_conf_set_file(&cursor, path("vorna.conf").c_str(), 0), 1);
  ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
  vorna_conf_set(&cursor, "root/x", "1", 0, 0);
  // Renaming a new file onto the link would replace the link itself and leave real.conf stale, so
  // the save has to work on the link's target.
  ASSERT_EQ(vorna_conf_save_file(&cursor), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(path("vorna.conf")));
  EXPECT_NE(content("real.conf").find("<x>"), std::string::npos);
}

TEST_F(conf_test, the_saved_file_keeps_its_owner_and_takes_a_configured_one) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  load("<root/>");
  // Done after the load, so the save has to find the owner on the disk. A file newly made by root
  // would belong to user 0.
  ASSERT_EQ(chown(path("vorna.conf").c_str(), 1, 1), 0);
  vorna_conf_set(&cursor, "root/x", "1", 0, 0);
  ASSERT_EQ(vorna_conf_save_file(&cursor), 1);
  struct stat status {};
  ASSERT_EQ(stat(path("vorna.conf").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1u);
  EXPECT_EQ(vorna_conf_chown_file(&cursor), 1) << "nothing asked, nothing done";
  // Only notes the wanted owner; the file changes hands in vorna_conf_chown_file.
  vorna_conf_set_owner(&cursor, 2, 2);
  EXPECT_EQ(vorna_conf_chown_file(&cursor), 1);
  ASSERT_EQ(stat(path("vorna.conf").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 2u);
  EXPECT_EQ(status.st_gid, 2u);
}

// The server saves after switching to its account, which owns its files
// but not the folder they lie in.
TEST_F(conf_test, a_folder_that_refuses_new_files_gets_the_file_written_in_place) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t nobody = 65534;
  put("vorna.conf", "<root><old/></root>");
  ASSERT_EQ(chown(path("vorna.conf").c_str(), nobody, nobody), 0);
  // Other accounts can reach the file in this folder but cannot create or rename anything there.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(vorna_conf_set_file(&cursor, path("vorna.conf").c_str(), 0), 1);
  ASSERT_EQ(vorna_conf_load_file(&cursor), 1);
  vorna_conf_set(&cursor, "root/x", "1", 0, 0);
  // The change of user happens in a child process, so the test runner stays root. Each return code
  // names the check that failed, and the parent reports it.
  vorna_test::child_result result = vorna_test::run_in_child([&] {
    if (seteuid(nobody) != 0) return 1;
    if (!vorna_conf_save_file(&cursor)) return 2;
    // This name has no file yet, so there is nothing to write in place and the refusal must come
    // through as EACCES.
    vorna_conf_set_file(&cursor, path("other.conf").c_str(), 0);
    if (vorna_conf_save_file(&cursor) || vorna_error_get() != uint32_t(EACCES)) return 3;
    return 0;
  });
  // The code means something only if the child ended by itself.
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0) << "check " << result.code << " failed";
  EXPECT_EQ(lines_of(content("vorna.conf")),
            (std::vector<std::string>{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<root>", "\t<old/>", "\t<x>",
                                      "\t\t1", "\t</x>", "</root>"}));
  EXPECT_FALSE(exists("other.conf"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "no temporary file left";
}

TEST_F(conf_test, relative_names_are_taken_inside_the_configuration_root) {
  // Both roots are settings of the whole process, so they are set back to null at the end for the
  // tests that follow.
  vorna_install_set_root("/opt/vorna");
  struct case_ {
    const char* configuration_root;
    const char* name;
    int relative;
    const char* expected;
  };
  // Without a configuration root the install root is used. An absolute name wins over either root
  // even when relative is 1, and "." parts, ".." parts and doubled slashes are folded, so
  // "conf/../persist.data" loses its "conf/".
  const std::vector<case_> cases = {
      {nullptr, "vorna.conf", 1, "/opt/vorna/vorna.conf"},
      {"/etc/vorna", "vorna.conf", 1, "/etc/vorna/vorna.conf"},
      {"/etc/vorna/", "conf/../persist.data", 1, "/etc/vorna/persist.data"},
      {"/etc/vorna", "/srv/other.conf", 1, "/srv/other.conf"},
      {"/etc/vorna", "/a/./b//c.conf", 0, "/a/b/c.conf"},
  };
  for (const case_& c : cases) {
    vorna_install_set_configuration_root(c.configuration_root);
    ASSERT_EQ(vorna_conf_set_file(&cursor, c.name, c.relative), 1);
    EXPECT_STREQ(vorna_conf_file_name(&cursor), c.expected) << c.name;
  }
  vorna_install_set_configuration_root(nullptr);
  vorna_install_set_root(nullptr);
}

// Reads the file of bad values the way the server's parts read their
// settings and compares every record with the expected list.
TEST_F(conf_test, bad_values_are_recorded_with_key_file_line_and_column) {
  load(data_file("bad_values.xml"), "bad_values.xml");
  uint32_t number = 0;
  vorna_string* text = nullptr;
  vorna_conf_enter(&cursor, "root", 0);
  // Records take the subject set at the time of the read, so it is changed before each part's
  // values are read.
  vorna_conf_set_subject(&cursor, 0, VORNA_CONF_SUBJECT_CONSOLE);
  vorna_conf_enter(&cursor, "console", 0);
  vorna_conf_get_port(&cursor, "port", &number, 9999, VORNA_CONF_SEVERITY_CRITICAL);
  vorna_conf_leave(&cursor);
  vorna_conf_set_subject(&cursor, 0, VORNA_CONF_SUBJECT_SERVER);
  vorna_conf_enter_path(&cursor, "server/parameters", 1);
  vorna_conf_get_uint(&cursor, "timeout", &number, 30, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_get_uint(&cursor, "maxconn", &number, 20, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_get_uint(&cursor, "keepalive", &number, 10, VORNA_CONF_SEVERITY_ERROR);
  // Climbs from server/parameters to server and down into host.
  vorna_conf_enter_path(&cursor, "../host", 1);
  vorna_conf_set_subject(&cursor, 0, VORNA_CONF_SUBJECT_HOST + 1);
  vorna_conf_get_port(&cursor, "port", &number, 80, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_get_bool(&cursor, "running", &number, 1, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_get_order(&cursor, "dirlist/order", &number, 1, VORNA_CONF_SEVERITY_WARNING);
  float ratio = 0;
  vorna_conf_get_double(&cursor, "compress/ratio", &ratio, 1, VORNA_CONF_SEVERITY_ERROR);
  vorna_conf_get_header_name(&cursor, "header/name", &text, nullptr, VORNA_CONF_SEVERITY_ERROR);
  // adopt takes over the reference the create call returned and gives it up at the end of the
  // scope.
  auto date = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  vorna_conf_io_date(&cursor, "expires", date.get(), nullptr, VORNA_CONF_SEVERITY_ERROR, 0);
  auto address = vorna::ref<vorna_ipaddr>::adopt(vorna_ipaddr_create(nullptr, 0));
  vorna_conf_io_ipaddr(&cursor, "bindip", address.get(), nullptr, VORNA_CONF_SEVERITY_ERROR, 0);
  uint64_t limit = 0;
  vorna_conf_io_u64(&cursor, "limit", &limit, 0, VORNA_CONF_SEVERITY_ERROR, 0);
  // A bad header name hands out no string, so there is nothing to release.
  EXPECT_EQ(text, nullptr);

  std::vector<std::string> recorded;
  vorna_conf_error record{};
  // Runs until the index passes the last record. The order of the list is the order of the reads
  // above, so moving a read changes the comparison.
  for (uint32_t i = 0; vorna_conferr_get(i, &record); ++i) {
    recorded.push_back(std::to_string(record.subject) + " " + vorna_test::record_line(record));
    // The same record is filled again on the next round, so its contents are let go first.
    vorna_conf_error_clear(&record);
  }
  EXPECT_EQ(recorded, lines_of(data_file("bad_values.errors")));
}

}  // namespace

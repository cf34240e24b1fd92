// The FTP upload: our passive-mode client against a real FTP server on
// loopback (Debian's pyftpdlib), driven through the upload command URL, the
// progress sheet and the web UI's UploadComplete() and UploadCancel().
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "apps/platform/file_url.h"
#include "apps/shell/ftp_password.h"
#include "apps/shell/ftp_write_stream.h"
#include "apps/shell/qx_mini_ftp_tool.h"
#include "apps/shell/shell_companions.h"
#include "ftp_server.h"
#include "shell_fixture.h"

namespace orvane_test {
namespace {

using namespace std::chrono_literals;

// Runs the upload client against a live local server and compares what arrives there with what the
// progress sheet and the page are told. An upload starts with a navigation to a command URL, after
// which nothing moves until upload_settles() serves the sockets and the main thread. The server
// has to run first, because its port goes into the FTPUploadURL setting, and the password is
// stored once the controller exists. The last tests call the tool, the URL parser and the
// percentage function directly.
constexpr const char* password = "s3cret-word";
// An upper limit, not a delay: the wait ends as soon as the upload has settled.
constexpr auto patience = 30s;

class ftp_upload_test : public shell_test {
 protected:
  void SetUp() override {
    shell_test::SetUp();
    std::filesystem::create_directories(path("ftp-root/upload"));
    // The system picks the port, so the server must be up before the upload URL can be put
    // together.
    start_server();
    running();
    desktop_->defaults().set_string("FTPUploadURL", "ftp://127.0.0.1:" + std::to_string(port_) + "/upload/");
    // The path of the password file comes from the controller, so this has to follow running().
    ASSERT_TRUE(orvane::store_ftp_password(controller_->locations().ftp_password_file, password));
  }

  void TearDown() override {
    server_.stop();
    shell_test::TearDown();
  }

  void start_server() {
    ASSERT_TRUE(server_.start(path("ftp-root"), path("ftp.log"), "app", password)) << content("ftp.log");
    port_ = server_.port();
  }

  // The cast is unchecked and relies on the controller having been built with shell_companions.
  orvane::shell_companions& companions() { return static_cast<orvane::shell_companions&>(controller_->companions()); }

  // Serves the sockets and the main thread's work until the upload ended
  // and its file was completed on the server, or the patience ran out.
  bool upload_settles() {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      desktop_->run_io(50);
      desktop_->advance(0);
      // Both conditions are needed. An upload may have ended for the tool while its file is still
      // being completed, and a test reading the server's folder then could find it unfinished.
      if (!companions().miniFTPTool().uploading() && companions().miniFTPTool().completing() == 0) return true;
    }
    return false;
  }

  void upload(const std::string& file) {
    // The command carries a whole file URL after its fixed prefix. The target folder is not part
    // of it and comes from the FTPUploadURL setting.
    view().navigate("http://orvane-ftp-upload/" + orvane::file_url_for_path(path(file)));
  }

  // The newest sheet. The list must not be empty, so call this only after an upload was started.
  orvane::headless_platform::progress_record& sheet() { return *desktop_->progress_sheets.back(); }

  std::string last_script() { return view().scripts().back(); }

  void expect_password_never_logged() {
    for (const std::string& line : desktop_->log_lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }

  // TearDown stops the server and sets its process id to 0, so the second stop in the destructor
  // does nothing.
  ftp_server server_;
  uint16_t port_ = 0;
};

TEST_F(ftp_upload_test, an_empty_file_ends_at_once_and_arrives_empty) {
  put("empty.txt", "");
  upload("empty.txt");
  // Read before any socket is served, so the sheet still shows its first state.
  EXPECT_EQ(sheet().status, "Connecting...");
  EXPECT_TRUE(sheet().indeterminate && sheet().animating);
  EXPECT_EQ(sheet().sheet_parent, &main_window());
  ASSERT_TRUE(upload_settles()) << content("ftp.log");
  EXPECT_EQ(last_script(), "UploadComplete();");
  EXPECT_TRUE(sheet().hidden);
  EXPECT_FALSE(sheet().animating);
  EXPECT_EQ(sheet().status, "Upload...");
  // With no bytes to compare, the existence of the file is what proves that the upload reached the
  // server.
  EXPECT_TRUE(exists("ftp-root/upload/empty.txt"));
  EXPECT_EQ(content("ftp-root/upload/empty.txt"), "");
  EXPECT_TRUE(desktop_->logged("Open Complete!"));
  EXPECT_TRUE(desktop_->logged("End FTP Sheet!"));
  expect_password_never_logged();
}

TEST_F(ftp_upload_test, a_large_file_arrives_whole_with_its_progress_counted) {
  // That is 6303801 bytes, an odd number, so a buffer of any even size ends with a partly filled
  // block.
  std::string data(6 * 1024 * 1024 + 12345, '\0');
  std::mt19937 random(7);
  // The fixed seed gives the same bytes on each run. They cover the whole range, line breaks
  // included, so a transfer that converts line ends would show.
  for (char& c : data) c = char(random());
  put("big file.bin", data);
  upload("big file.bin");
  EXPECT_EQ(companions().fileSize(), int64_t(data.size()));
  ASSERT_TRUE(upload_settles()) << content("ftp.log");
  EXPECT_EQ(last_script(), "UploadComplete();");
  EXPECT_EQ(sheet().detail, std::to_string(data.size()));
  EXPECT_EQ(sheet().value, 100);
  // Compares inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(content("ftp-root/upload/big file.bin") == data) << "the file on the server differs";
  expect_password_never_logged();
}

TEST_F(ftp_upload_test, a_wrong_password_ends_the_upload_as_complete) {
  // Replaces the password stored by SetUp, while the server keeps expecting the first one.
  ASSERT_TRUE(orvane::store_ftp_password(controller_->locations().ftp_password_file, "not-it"));
  put("a.txt", "a");
  upload("a.txt");
  ASSERT_TRUE(upload_settles()) << content("ftp.log");
  // The page gets the same call as after a success. The status that never left "Connecting..." and
  // the absent file are what mark the failure.
  EXPECT_EQ(last_script(), "UploadComplete();");
  EXPECT_EQ(sheet().status, "Connecting...");
  EXPECT_TRUE(sheet().hidden);
  EXPECT_FALSE(exists("ftp-root/upload/a.txt"));
}

TEST_F(ftp_upload_test, cancelling_releases_the_connection_and_tells_the_page) {
  put("a.txt", "a");
  upload("a.txt");
  ASSERT_TRUE(companions().miniFTPTool().uploading());
  // Invokes the sheet's cancel callback, as the user's click would, before any socket has been
  // served.
  sheet().cancelled();
  EXPECT_FALSE(companions().miniFTPTool().uploading());
  EXPECT_EQ(last_script(), "UploadCancel();");
  EXPECT_TRUE(sheet().hidden);
  ASSERT_TRUE(upload_settles());

  // Cancelling again with nothing running only ends the sheet.
  upload("missing.txt");
  EXPECT_TRUE(desktop_->logged("CFReadStreamOpen failed!"));
  EXPECT_EQ(sheet().status, "Connecting...");
  EXPECT_FALSE(companions().miniFTPTool().uploading());
  // Gives pending work a chance to run, to show that the sheet stays open by itself and not merely
  // because nothing was served.
  desktop_->run_io(50);
  EXPECT_FALSE(sheet().hidden) << "an upload that cannot start waits for the user";
  sheet().cancelled();
  EXPECT_EQ(last_script(), "UploadCancel();");
}

// An FTP proxy is asked for the target as "user@host:port"; pyftpdlib is
// no proxy, so it refuses that user, which its log shows.
TEST_F(ftp_upload_test, through_an_ftp_proxy_the_target_goes_with_the_user_name) {
  // The local server stands in for the proxy, so the connection goes there and the host in the URL
  // below appears only in the user name.
  desktop_->ftp_proxy_setting = orvane::proxy_address{"127.0.0.1", port_};
  desktop_->defaults().set_string("FTPUploadURL", "ftp://files.example.org:2121/upload/");
  put("a.txt", "a");
  upload("a.txt");
  ASSERT_TRUE(upload_settles()) << content("ftp.log");
  EXPECT_EQ(last_script(), "UploadComplete();");
  EXPECT_TRUE(server_.log_shows("app@files.example.org:2121")) << server_.log();
}

TEST_F(ftp_upload_test, the_password_is_stored_for_the_user_alone) {
  struct stat status;
  ASSERT_EQ(stat(controller_->locations().ftp_password_file.c_str(), &status), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(orvane::stored_ftp_password(controller_->locations().ftp_password_file), password);
}

struct start_case {
  const char* file;
  const char* directory;
  const char* user;
  int result;
};

TEST_F(ftp_upload_test, uploads_that_cannot_start_say_why) {
  put("a.txt", "a");
  std::string a = orvane::file_url_for_path(path("a.txt"));
  // Decodes to a name with CR LF in it. FTP commands end at a line break, so such a name would put
  // a second command, DELE, on the wire.
  std::string line_break = orvane::file_url_for_path(path("a")) + "%0D%0ADELE%20x";
  // The rows fail at successive stages: arguments, directory, file name, target, then the two
  // streams. The https file gets past the target check and fails only when it is to be read, and
  // the user name with a line break only when the write stream is made.
  const start_case cases[] = {
      {"", "ftp://127.0.0.1/upload/", "app", orvane::ftp_upload_missing_argument},
      {a.c_str(), "", "app", orvane::ftp_upload_missing_argument},
      {a.c_str(), "http://127.0.0.1/upload/", "app", orvane::ftp_upload_bad_directory},
      {a.c_str(), "ftp:///upload/", "app", orvane::ftp_upload_bad_directory},
      {a.c_str(), "ftp://127.0.0.1/up%0Aload/", "app", orvane::ftp_upload_bad_directory},
      {"file:///", "ftp://127.0.0.1/upload/", "app", orvane::ftp_upload_no_file_name},
      {line_break.c_str(), "ftp://127.0.0.1/upload/", "app", orvane::ftp_upload_bad_target},
      {"https://example.org/a.txt", "ftp://127.0.0.1/upload/", "app", orvane::ftp_upload_no_read_stream},
      {a.c_str(), "ftp://127.0.0.1/upload/", "app\r\nDELE a", orvane::ftp_upload_no_write_stream},
  };
  orvane::QXMiniFTPTool& tool = companions().miniFTPTool();
  for (const start_case& c : cases) {
    EXPECT_EQ(tool.uploadFile(c.file, c.directory, c.user, "pw"), c.result) << c.file << " " << c.directory;
    // All rows share one tool, so a refused start must leave it idle for the next.
    EXPECT_FALSE(tool.uploading());
  }
}

TEST(ftp_targets, urls_are_read_into_host_port_folders_and_a_base_name) {
  auto target = orvane::parse_ftp_target("ftp://user@files.example.org:2121/a/b%20c/name%20x.zip");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "files.example.org");
  EXPECT_EQ(target->port, 2121);
  // Escapes are decoded in each part after the path is split at its slashes, so "b%20c" is one
  // folder.
  EXPECT_EQ(target->folders, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(target->name, "name x.zip");
  EXPECT_EQ(orvane::parse_ftp_target("FTP://[::1]/f")->host, "::1");
  // The refused escapes decode to "..", a slash inside a name, a line break or a zero byte, or are
  // no hex at all. The ports lie outside 1 to 65535, and the rest lack a name, a host or the ftp
  // scheme.
  for (const char* refused : {"ftp://h/", "ftp://h/a/%2E%2E", "ftp://h/a%2Fb", "ftp://h:0/f", "ftp://h:99999/f",
                              "ftp://h/f%0d", "ftp://h/d%0A/f", "ftp://h/f%00", "ftp://h/%zz", "sftp://h/f", "ftp:///f"})
    EXPECT_FALSE(orvane::parse_ftp_target(refused)) << refused;
}

TEST(ftp_progress, never_divides_by_zero_and_never_passes_100) {
  EXPECT_EQ(orvane::upload_progress(0, 0), 100);
  EXPECT_EQ(orvane::upload_progress(10, 0), 100);
  EXPECT_EQ(orvane::upload_progress(50, 200), 25);
  // 6 GiB of 8 GiB is 75 percent. Neither value fits in 32 bits, so a narrower type in the
  // calculation would show here.
  EXPECT_EQ(orvane::upload_progress(uint64_t(6) << 30, int64_t(8) << 30), 75);
  // 300 of 200 bytes would be 150 percent and is capped.
  EXPECT_EQ(orvane::upload_progress(300, 200), 100);
}

}  // namespace
}  // namespace orvane_test

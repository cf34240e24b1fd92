/*
 * Tests how the master program turns its command line into settings and those settings into
 * install paths. Parsing fills vorna_master_options and the console port override;
 * vorna_master_set_paths then derives absolute directories, which are read back through the
 * vorna_install functions. All of this is process-wide state, so a parse has to come before the
 * paths are set, and tests that set paths restore what later tests could see.
 */
#include "control/master/cmdline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acme/certtool.h"
#include "control/install.h"
#include "runtime/string.h"
#include "runtime/scratch_folder.h"

namespace {

// The settings keep pointers into argv, so the words stay until the next
// parse.
int parse(const std::vector<std::string>& words) {
  // Static, because a local vector would leave the settings pointing at freed words once this
  // function returns. The next call replaces the words, so pointers from an earlier parse must not
  // be used after it.
  static std::vector<std::string> kept;
  kept = words;
  std::vector<char*> argv;
  // The pointers are taken after the copy into kept, so they refer to the lasting strings and not
  // to the caller's temporaries.
  for (std::string& w : kept) argv.push_back(w.data());
  // Ends the array with a null as main's argv does; the count passed on leaves it out.
  argv.push_back(nullptr);
  return vorna_master_parse_args(int(kept.size()), argv.data());
}

// Without --root-path, the root is the program's path up to and including its last slash, or "./"
// when it has none: "/x/vornaws" gives "/x/". A given root is stored as typed, so "/srv/w" gets no
// slash at this stage. The signal mode is 0 by default, 1 for --stop and 2 for --restart.
TEST(MasterCommandLine, OptionsSetTheirSettings) {
  struct row {
    std::vector<std::string> words;
    int32_t signal_mode;
    uint32_t slave, daemon, no_detach, interactive, allow_root, console_port;
    const char* root_path;
    const char* configuration_file;
    const char* configuration_root;
  } rows[] = {
      {{"/opt/vorna/bin/vornaws"}, 0, 0, 0, 0, 0, 0, 0, "/opt/vorna/bin/", nullptr, nullptr},
      {{"vornaws"}, 0, 0, 0, 0, 0, 0, 0, "./", nullptr, nullptr},
      {{"./vornaws", "--stop"}, 1, 0, 0, 0, 0, 0, 0, "./", nullptr, nullptr},
      {{"./vornaws", "--restart"}, 2, 0, 0, 0, 0, 0, 0, "./", nullptr, nullptr},
      {{"vornaws", "--slave", "--interactive"}, 0, 1, 0, 0, 1, 0, 0, "./", nullptr, nullptr},
      {{"vornaws", "-d", "--nodetach", "-r"}, 0, 0, 1, 1, 0, 1, 0, "./", nullptr, nullptr},
      {{"vornaws", "--daemon"}, 0, 0, 1, 0, 0, 0, 0, "./", nullptr, nullptr},
      {{"vornaws", "--service", "--allow-root"}, 0, 0, 1, 0, 0, 1, 0, "./", nullptr, nullptr},
      {{"vornaws", "-p", "8999", "-c", "my.conf"}, 0, 0, 0, 0, 0, 0, 8999, "./", "my.conf", nullptr},
      {{"vornaws", "--console-port", "65535", "--configuration", "x.conf"}, 0, 0, 0, 0, 0, 0, 65535, "./", "x.conf",
       nullptr},
      {{"vornaws", "--root-path", "/srv/w", "-cr", "/etc/w"}, 0, 0, 0, 0, 0, 0, 0, "/srv/w", nullptr, "/etc/w"},
      {{"vornaws", "--configuration-root", "conf"}, 0, 0, 0, 0, 0, 0, 0, "./", nullptr, "conf"},
      // The master's own arguments after the inserted ones.
      {{"/x/vornaws", "--slave", "--interactive", "-p", "1"}, 0, 1, 0, 0, 1, 0, 1, "/x/", nullptr, nullptr},
  };
  for (const row& r : rows) {
    std::string shown = r.words.back();
    ASSERT_EQ(parse(r.words), 1) << shown;
    const vorna_master_settings& s = vorna_master_options;
    EXPECT_EQ(s.signal_mode, r.signal_mode) << shown;
    EXPECT_EQ(s.slave, r.slave) << shown;
    EXPECT_EQ(s.daemon, r.daemon) << shown;
    EXPECT_EQ(s.no_detach, r.no_detach) << shown;
    EXPECT_EQ(s.interactive, r.interactive) << shown;
    EXPECT_EQ(s.allow_root, r.allow_root) << shown;
    // The port lives in its own global rather than in the settings struct, with 0 meaning that
    // none was given.
    EXPECT_EQ(vorna_console_port_override, r.console_port) << shown;
    EXPECT_EQ(s.root_path, r.root_path) << shown;
    EXPECT_STREQ(s.configuration_file, r.configuration_file) << shown;
    EXPECT_STREQ(s.configuration_root, r.configuration_root) << shown;
  }
}

// Asking for help also returns 0, just like an error. Ports 0, 70000 and -5 fall outside 1 to
// 65535, and an option that needs a value fails when it is the last word. Names are
// case-sensitive, and one unknown word fails the whole line even between valid ones.
TEST(MasterCommandLine, BadArgumentsFail) {
  std::vector<std::vector<std::string>> rows = {
      {"vornaws", "-h"},
      {"vornaws", "--help"},
      {"vornaws", "start"},
      {"vornaws", "--console-port", "0"},
      {"vornaws", "-p", "70000"},
      {"vornaws", "-p", "-5"},
      {"vornaws", "-p", "port"},
      {"vornaws", "-p"},
      {"vornaws", "--configuration"},
      {"vornaws", "--root-path"},
      {"vornaws", "-cr"},
      {"vornaws", "--slave", "--bogus", "--interactive"},
      {"vornaws", "--SLAVE"},
  };
  for (const auto& words : rows) EXPECT_EQ(parse(words), 0) << words.back();
}

// Since the settings are global, values from the first parse would otherwise still be there after
// the second. The port override must be cleared as well, although it is a separate variable.
TEST(MasterCommandLine, AParseStartsFromClearedSettings) {
  ASSERT_EQ(parse({"vornaws", "-d", "-p", "81", "-c", "a.conf"}), 1);
  ASSERT_EQ(parse({"vornaws"}), 1);
  EXPECT_EQ(vorna_master_options.daemon, 0u);
  EXPECT_EQ(vorna_console_port_override, 0u);
  EXPECT_EQ(vorna_master_options.configuration_file, nullptr);
}

// The console's resources of the source tree the program was built from,
// taken when none lie beside the program.
const std::string source_resources = VORNA_SOURCE_RESOURCES_PATH;

// Relative paths are joined to the current directory and a missing final slash is added, so "data"
// becomes the current directory plus "data/". The configuration root falls back to the root when
// -cr is not given, and the key store follows the configuration root: with root "/srv" and -cr
// "/etc/v" it is "/etc/v/kcstore/".
TEST(MasterCommandLine, PathsAreAbsoluteDirectories) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = std::string(cwd) + "/";
  struct row {
    std::vector<std::string> words;
    const char* root_path;
    std::string executable, directory, resources, root, configuration_root, keystore;
    const char* configuration_file;
  } rows[] = {
      {{"/opt/v/bin/vornaws"}, "/opt/v/bin/", "/opt/v/bin/vornaws", "/opt/v/bin/", source_resources, "/opt/v/bin/",
       "/opt/v/bin/", "/opt/v/bin/kcstore/", nullptr},
      {{"/opt/v/bin/vornaws", "-cr", "/etc/v", "-c", "site.conf"}, "/srv", "/opt/v/bin/vornaws", "/opt/v/bin/",
       source_resources, "/srv/", "/etc/v/", "/etc/v/kcstore/", "site.conf"},
      {{"none/bin/vornaws"}, "data", here + "none/bin/vornaws", here + "none/bin/", source_resources, here + "data/",
       here + "data/", here + "data/kcstore/", nullptr},
  };
  for (const row& r : rows) {
    // The call below receives just the program and the root; the configuration root and file reach
    // it through the settings that this parse fills.
    ASSERT_EQ(parse(r.words), 1);
    vorna_master_set_paths(r.words[0].c_str(), r.root_path);
    EXPECT_EQ(vorna_install_executable_path(), r.executable);
    EXPECT_EQ(vorna_install_executable_directory(), r.directory);
    EXPECT_EQ(vorna_install_resources_path(), r.resources);
    EXPECT_EQ(vorna_install_root(), r.root);
    EXPECT_EQ(vorna_install_configuration_root(), r.configuration_root);
    EXPECT_EQ(vorna_install_keystore_path(), r.keystore);
    // The certificate tools find their files there.
    auto in_store = vorna::ref<vorna_string>::adopt(vorna_string_new(""));
    // The string starts empty, so the result is exactly the store folder plus the file name. This
    // shows that setting the paths also updated the certificate tools.
    ASSERT_EQ(vorna_cert_append_store_path(in_store.get(), "00000001.key"), 1);
    EXPECT_EQ(vorna_string_view(in_store.get()), r.keystore + "00000001.key");
    EXPECT_STREQ(vorna_install_configuration_file(), r.configuration_file);
  }
  // These values outlast the test, so they are put back before another test runs in the same
  // process.
  vorna_install_set_root(nullptr);
  vorna_install_set_configuration_root(nullptr);
  vorna_install_set_configuration_file(nullptr);
  vorna_cert_set_store_path("kcstore/");
}

// A build or an installation puts the resources in "Resources" beside the
// program's folder; that folder wins when it holds the console's files.
class MasterResources : public vorna_test::scratch_folder_test {};

TEST_F(MasterResources, ThoseBesideTheProgramWinOverTheSourceTree) {
  // The folders are made in stages: first an empty Resources, which must not be chosen, then a
  // console folder within it. It is that subfolder which decides, and it may itself be empty.
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("Resources").c_str(), 0755), 0);
  const std::string program = path("bin/vornaws");
  ASSERT_EQ(parse({program}), 1);
  vorna_master_set_paths(program.c_str(), root_.c_str());
  EXPECT_EQ(vorna_install_resources_path(), source_resources) << "no console files beside the program";
  ASSERT_EQ(mkdir(path("Resources/console").c_str(), 0755), 0);
  // The same call is repeated because the resources folder is chosen when the paths are set, so a
  // console folder created later needs a new call to be noticed.
  vorna_master_set_paths(program.c_str(), root_.c_str());
  EXPECT_EQ(vorna_install_resources_path(), path("Resources/"));
  vorna_install_set_root(nullptr);
  vorna_cert_set_store_path("kcstore/");
}

}  // namespace

/*
 * Saves module state to persist.data in the test's own folder and loads it back. SetUp registers
 * five modules, four of them with a persist routine that works on the maps or the blob below, and
 * the save and load calls find the hosts through the walk. A test fills the maps, saves,
 * overwrites them and loads, or writes the file by hand and loads that. The maps, the blob and the
 * host list are globals, so a test would see the previous one's values if SetUp and TearDown did
 * not clear them.
 */
#include "control/server/persist.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_fixture.h"
#include "control/install.h"
#include "control/module.h"
#include "support/child_process.h"

namespace {

using vorna_test::text_of;

// A server and its hosts as plain objects; the walk over them is the test's.
struct fake_host {
  vorna_object* object;
  // Only hosts with an index above 0 are saved and loaded; the tests use -1 and 0 for hosts that
  // must be left out.
  int64_t index;
};
std::vector<fake_host> fake_hosts;

// Positions count from 0 in the order of add_host calls. Null means there is no further host: with
// two hosts, position 2 gives null.
vorna_object* host_at(vorna_object*, uint32_t position) {
  return position < fake_hosts.size() ? fake_hosts[position].object : nullptr;
}
// An object that is not in the list gets -1, the same answer as a listed host without a configured
// index.
int64_t configured_index(vorna_object* host) {
  for (const fake_host& h : fake_hosts)
    if (h.object == host) return h.index;
  return -1;
}
const vorna_persist_hosts walk{host_at, configured_index};

// What the test modules keep per object.
std::map<vorna_object*, uint32_t> counts;
// 64 bits wide, unlike the counts, so that a total such as 5000000000, above the 32-bit limit of
// 4294967295, has to survive the file.
std::map<vorna_object*, uint64_t> totals;
std::string blob;

// Serves both directions: the cursor's mode decides whether the map entry is written out or filled
// in. The object is the key, so the server module and the host module that share this routine do
// not mix their counts.
int persist_count(vorna_object* object, vorna_conf_cursor* cursor) {
  return vorna_conf_io_uint(cursor, "count", &counts[object], 0, VORNA_CONF_SEVERITY_ERROR, 0);
}
int persist_total(vorna_object* object, vorna_conf_cursor* cursor) {
  return vorna_conf_io_u64(cursor, "total", &totals[object], 0, VORNA_CONF_SEVERITY_ERROR, 0);
}
// Does nothing but report success on a load; the blob only goes out, to make a saved file as large
// as a test needs.
int persist_blob(vorna_object*, vorna_conf_cursor* cursor) {
  return !vorna_conf_is_writing(cursor) || vorna_conf_set(cursor, "data", blob.c_str(), 0, 0);
}

// No test saves this value or puts it in a file, so a count that still holds it after a load was
// not touched by that load.
constexpr uint32_t sentinel = 555;

class persist_data : public vorna_test::conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    // Save and load take no path; this setting is what leads them to persist.data in the test's
    // folder.
    vorna_install_set_configuration_root(root_.c_str());
    server_ = vorna_object_create(nullptr, 0, VORNA_OBJECT_LOCKED);
    ASSERT_EQ(vorna_module_registry_create(nullptr), 1);
    // The level decides whether a persist routine is handed the server or a host, and so where its
    // element lands: "counter" directly under server, "tally" and "sum" inside each host element.
    const vorna_module modules[] = {
        {VORNA_MODULE_LEVEL_SERVER, "counter", nullptr, nullptr, "counter", nullptr, nullptr, persist_count, nullptr},
        {VORNA_MODULE_LEVEL_SERVER, "quiet", nullptr, nullptr, "quiet", nullptr, nullptr, nullptr, nullptr},
        {VORNA_MODULE_LEVEL_SERVER, "blob", nullptr, nullptr, "blob", nullptr, nullptr, persist_blob, nullptr},
        {VORNA_MODULE_LEVEL_HOST, "tally", nullptr, nullptr, "tally", nullptr, nullptr, persist_count, nullptr},
        {VORNA_MODULE_LEVEL_HOST, "sum", nullptr, nullptr, "sum", nullptr, nullptr, persist_total, nullptr},
    };
    for (const vorna_module& m : modules) ASSERT_EQ(vorna_module_register(&m), 1);
    blob.clear();
  }
  void TearDown() override {
    vorna_module_registry_free();
    // The list holds the fixture's references. It must be emptied after this loop, or the next
    // test would walk released objects.
    for (const fake_host& h : fake_hosts) vorna_object_release(h.object);
    fake_hosts.clear();
    counts.clear();
    totals.clear();
    vorna_object_release(server_);
    vorna_install_set_configuration_root(nullptr);
    conf_test::TearDown();
  }

  // The fixture keeps ownership: TearDown releases the host, so a test uses the returned pointer
  // as a map key and does not release it.
  vorna_object* add_host(int64_t index, uint32_t count, uint64_t total = 0) {
    vorna_object* host = vorna_object_create(nullptr, 0, 0);
    fake_hosts.push_back({host, index});
    counts[host] = count;
    totals[host] = total;
    return host;
  }

  // The text at a path of the saved file, "<absent>" when there is none.
  std::string saved_value(const char* path) {
    // Reads through a cursor of its own instead of vorna_persist_load, so a mistake in the load
    // cannot hide one in the save.
    vorna_conf_cursor reader{};
    EXPECT_EQ(vorna_conf_open(&reader, nullptr), 1);
    EXPECT_EQ(vorna_conf_set_file(&reader, this->path("persist.data").c_str(), 0), 1);
    EXPECT_EQ(vorna_conf_load_file(&reader), 1);
    vorna_string* text = vorna_conf_get(&reader, path, nullptr);
    // The text is copied before its object is released below.
    std::string result = text ? text_of(text) : "<absent>";
    if (text) vorna_object_release(text);
    vorna_conf_close(&reader);
    return result;
  }

  uint32_t file_mode() {
    struct stat status {};
    EXPECT_EQ(stat(path("persist.data").c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100600 becomes 0600.
    return status.st_mode & 07777;
  }

  std::set<std::string> folder_files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.insert(entry.path().filename());
    return names;
  }

  vorna_object* server_ = nullptr;
};

TEST_F(persist_data, a_save_keeps_the_server_and_every_indexed_host_and_a_load_gives_them_back) {
  counts[server_] = 7;
  vorna_object* first = add_host(1, 10, 5000000000ull);
  vorna_object* console = add_host(-1, 99);  // no configured index: not saved
  vorna_object* second = add_host(3, 30, 0);
  vorna_object* zero = add_host(0, 44);
  ASSERT_EQ(vorna_persist_save(server_, &walk), 1);

  struct saved_case {
    const char* path;
    const char* value;
  };
  // Saved hosts are numbered without gaps, while the id keeps the configured index: of the indexes
  // 1, -1, 3 and 0, the first becomes host@0 with id 1 and the third host@1 with id 3.
  const std::vector<saved_case> expected = {
      {"root/server/counter/count", "7"},
      {"root/server/quiet", "<absent>"},  // no persist routine
      {"root/server/blob", "<absent>"},   // wrote nothing
      {"root/server/host@0/id", "1"},
      {"root/server/host@0/tally/count", "10"},
      {"root/server/host@0/sum/total", "5000000000"},
      {"root/server/host@1/id", "3"},
      {"root/server/host@1/tally/count", "30"},
      {"root/server/host@1/sum/total", "0"},
      {"root/server/host@2/id", "<absent>"},  // index 0: not saved
  };
  for (const saved_case& c : expected) EXPECT_EQ(saved_value(c.path), c.value) << c.path;
  EXPECT_EQ(file_mode(), 0600u);
  // The whole folder is compared, so a temporary file left behind by the save would fail here.
  EXPECT_EQ(folder_files(), std::set<std::string>{"persist.data"});

  // Wipes what the maps still hold from before the save; otherwise the checks below would pass
  // without a load.
  for (auto& [object, count] : counts) count = sentinel;
  for (auto& [object, total] : totals) total = 0;
  ASSERT_EQ(vorna_persist_load(server_, &walk, &cursor), 1);
  EXPECT_EQ(counts[server_], 7u);
  EXPECT_EQ(counts[first], 10u);
  EXPECT_EQ(totals[first], 5000000000ull);
  EXPECT_EQ(counts[second], 30u);
  EXPECT_EQ(counts[console], sentinel);
  EXPECT_EQ(counts[zero], sentinel);
  EXPECT_EQ(vorna_test::recorded_errors(), std::vector<std::string>{});
}

TEST_F(persist_data, a_load_skips_host_elements_whose_id_is_zero_unknown_or_unreadable) {
  put("persist.data",
      "<?xml version=\"1.0\"?><root><server><counter><count>4</count></counter>"
      "<host><id>0</id><tally><count>1</count></tally></host>"
      "<host><id>9</id><tally><count>2</count></tally></host>"
      "<host><id>3x</id><tally><count>3</count></tally></host>"
      "<host><tally><count>5</count></tally></host>"
      "<host><id>3</id><tally><count>6</count></tally></host>"
      "</server></root>");
  // Elements are matched by id, not by position: the fifth host element fills the second host. The
  // host with index 0 stays untouched although an element carries id 0.
  vorna_object* first = add_host(1, sentinel);
  vorna_object* third = add_host(3, sentinel);
  vorna_object* zero = add_host(0, sentinel);
  ASSERT_EQ(vorna_persist_load(server_, &walk, &cursor), 1);
  EXPECT_EQ(counts[server_], 4u);
  EXPECT_EQ(counts[first], sentinel);
  EXPECT_EQ(counts[third], 6u);
  EXPECT_EQ(counts[zero], sentinel);
}

TEST_F(persist_data, a_missing_or_unreadable_file_is_written_anew_empty_for_the_configured_owner) {
  struct start_case {
    const char* title;
    const char* content;  // null: no file
  };
  const std::vector<start_case> cases = {
      {"missing", nullptr},
      {"not a document", "<root><server><counter><count>4</count>"},
  };
  const bool root = geteuid() == 0;
  // Only a privileged process may give a file away.
  const uint32_t owner = root ? 65534 : getuid();
  ASSERT_EQ(vorna_conf_set_owner(&cursor, owner, owner), 1);
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.title);
    // Removing a file that does not exist is no error, so this also works on the first round.
    std::filesystem::remove(path("persist.data"));
    if (c.content) put("persist.data", c.content);
    counts[server_] = sentinel;
    // A file that is missing or cannot be parsed still counts as a successful load; the modules
    // just keep their values.
    ASSERT_EQ(vorna_persist_load(server_, &walk, &cursor), 1);
    EXPECT_EQ(counts[server_], sentinel) << "a module read from a file that was not there";
    EXPECT_EQ(saved_value("root/server/counter/count"), "<absent>");
    EXPECT_TRUE(content("persist.data").find("<root") != std::string::npos) << content("persist.data");
    EXPECT_EQ(file_mode(), 0600u);
    struct stat status {};
    ASSERT_EQ(stat(path("persist.data").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_gid, owner);
  }
}

// The data a damaged file held is not lost to the empty file written in
// its place: it is kept beside it under a name of its own, and told.
TEST_F(persist_data, a_damaged_file_is_told_and_kept_aside_before_a_new_one_is_written) {
  struct damage_case {
    const char* title;
    const char* content;  // null: a folder of that name, holding a file
  };
  const damage_case cases[] = {
      {"not a document", "<root><server><counter><count>4</count>"},
      {"a folder", nullptr},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.title);
    // Clears what the previous round kept aside, which would upset the count of two files below.
    // The names are a copy, so removing entries while looping is fine, and remove_all also takes
    // folders with content.
    for (const std::string& name : folder_files()) std::filesystem::remove_all(path(name));
    if (c.content) {
      put("persist.data", c.content);
    } else {
      ASSERT_EQ(mkdir(path("persist.data").c_str(), 0700), 0);
      put("persist.data/inside", "kept");
    }
    counts[server_] = sentinel;
    ASSERT_EQ(vorna_persist_load(server_, &walk, &cursor), 1);
    EXPECT_EQ(counts[server_], sentinel);
    EXPECT_EQ(saved_value("root/server/counter/count"), "<absent>") << "a new, empty file";
    std::set<std::string> files = folder_files();
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files.count("persist.data"), 1u);
    files.erase("persist.data");
    // Two names were found and persist.data was erased, so the one left is the kept copy.
    const std::string kept = *files.begin();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(kept.rfind("persist.data.damaged-", 0), 0u) << kept;
    if (c.content) {
      EXPECT_EQ(content(kept), c.content);
    } else {
      EXPECT_EQ(content(kept + "/inside"), "kept");
    }
    std::vector<std::string> errors = vorna_test::recorded_errors();
    ASSERT_FALSE(errors.empty());
    // Only the last record is compared; others, such as the reader's own complaint, may come
    // before it.
    EXPECT_EQ(errors.back(), "4 The persistent data could not be read and was kept as " + kept +
                                 " (, persist.data, 0, 0)");
  }
}

TEST_F(persist_data, a_save_that_cannot_write_records_why_as_warnings) {
  vorna_install_set_configuration_root(path("no-such-folder").c_str());
  counts[server_] = 1;
  EXPECT_EQ(vorna_persist_save(server_, &walk), 0);
  std::vector<std::string> errors = vorna_test::recorded_errors();
  // Two records are expected: first the cause, then the summary that the save failed.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("4 ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("4 Cannot save the persistant data (", 0), 0u) << errors[1];
  EXPECT_FALSE(exists("no-such-folder"));
  EXPECT_EQ(vorna_persist_save(nullptr, &walk), 0);
}

// A save cut off while the new file is being written, by a failing write or
// by the process being killed there, leaves the previous data whole.
TEST_F(persist_data, a_save_cut_off_halfway_leaves_the_previous_file_whole) {
  counts[server_] = 3;
  add_host(1, 12);
  ASSERT_EQ(vorna_persist_save(server_, &walk), 1);
  const std::string previous = content("persist.data");
  // The old file must fit under the child's size limit, so that only the large blob can run into
  // it.
  ASSERT_LT(previous.size(), 4096u);

  struct cut_case {
    const char* title;
    bool killed;  // the size limit's signal ends the process inside the write
  };
  for (const cut_case& c : {cut_case{"the write fails", false}, cut_case{"the process is killed", true}}) {
    SCOPED_TRACE(c.title);
    // 65536 bytes are sixteen times the 4096 allowed below, so the write is cut off partway.
    blob.assign(64 * 1024, 'x');
    // The limit and the signal setting hold for a whole process, and an ordinary process cannot
    // raise a lowered hard limit again, so both stay in a child.
    auto result = vorna_test::run_in_child([&] {
      // Ignored, the signal lets the write fail with an error the save can handle; by default it
      // ends the process.
      signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      rlimit limit{4096, 4096};
      // 99 keeps a failed setup apart from the save's own 0 and 1.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
      return vorna_persist_save(server_, &walk);
    });
    if (c.killed) {
      EXPECT_FALSE(result.exited);
    } else {
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.code, 0) << "the save claimed success";
      // Checked only here, since a killed process has no chance to remove its unfinished file.
      EXPECT_EQ(folder_files(), std::set<std::string>{"persist.data"});
    }
    EXPECT_EQ(content("persist.data"), previous);
  }

  // The next save goes through.
  blob = "fits";
  // Must succeed in the same folder, whatever the killed save left there.
  ASSERT_EQ(vorna_persist_save(server_, &walk), 1);
  EXPECT_EQ(saved_value("root/server/blob/data"), "fits");
}

}  // namespace

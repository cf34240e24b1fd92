// A fresh folder per test under the system's temporary folder, removed with
// everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vorna_test {

class scratch_folder_test : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorna-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Permissions taken away by a test must not stop the clean-up.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  void put(std::string_view name, std::string_view content) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
  }

  std::string content(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool exists(std::string_view name) const {
    struct stat status;
    return lstat(path(name).c_str(), &status) == 0;
  }

  std::string root_;
};

// Puts the process's current folder and file creation mask back when a test
// that changed them ends.
class process_state_guard {
 public:
  process_state_guard() : mask_(umask(022)) {
    umask(mask_);
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer)) directory_ = buffer;
  }
  ~process_state_guard() {
    umask(mask_);
    if (!directory_.empty() && chdir(directory_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << directory_;
  }
  process_state_guard(const process_state_guard&) = delete;
  process_state_guard& operator=(const process_state_guard&) = delete;

 private:
  mode_t mask_;
  std::string directory_;
};

}  // namespace vorna_test

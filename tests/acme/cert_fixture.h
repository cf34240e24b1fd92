// A certificates folder of its own per test, and the openssl command line
// that gives the expected answers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "acme/certtool.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/scratch_folder.h"
#include "runtime/string.h"

namespace vorna_test {

// Runs a shell command; its standard output and error together.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

inline std::string text_of(vorna_string* string) {
  std::string out = string ? std::string(vorna_string_view(string)) : "<null>";
  if (string) vorna_object_release(string);
  return out;
}

// An array of strings as the host-name lists are.
inline vorna::ref<vorna_array> name_list(std::initializer_list<const char*> names) {
  auto list = vorna::ref<vorna_array>::adopt(vorna_array_new(vorna_array_release_object, nullptr));
  for (const char* name : names) vorna_array_push(list.get(), vorna_string_new(name));
  return list;
}

// Lowers the largest file this process may write for a scope; writes
// beyond it fail instead of raising a signal.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

class cert_folder_test : public scratch_folder_test {
 protected:
  void SetUp() override {
    scratch_folder_test::SetUp();
    ASSERT_EQ(vorna_cert_set_store_path(root_.c_str()), 1);
    vorna_cert_clear_errors();
  }
  void TearDown() override {
    vorna_cert_clear_errors();
    scratch_folder_test::TearDown();
  }

  // openssl with its arguments, run in the folder.
  std::string openssl(const std::string& arguments) const { return run("cd '" + root_ + "' && openssl " + arguments); }

  // A chain of one file's certificates, released with the test.
  vorna::ref<vorna_recarray> load_chain(const char* name) const {
    return vorna::ref<vorna_recarray>::adopt(vorna_cert_load_chain(name));
  }
};

}  // namespace vorna_test

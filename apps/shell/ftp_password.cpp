/*
 * Stores the password as the entire content of one file, creating the parent folder first so that
 * a first save can succeed.
 */
#include "apps/shell/ftp_password.h"

#include <filesystem>

#include "apps/shell/settings_files.h"

namespace orvane {

bool store_ftp_password(const std::string& file, const std::string& password) {
  make_folders(std::filesystem::path(file).parent_path().string());
  return write_private_file(file, password);
}

std::string stored_ftp_password(const std::string& file) { return read_settings_file(file).value_or(""); }

}  // namespace orvane

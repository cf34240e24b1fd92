/*
 * Turns dropped texts and files into entries of a folder without replacing what is already there.
 * Files pass through safe_base_name and are then copied or linked one by one, while texts get the
 * next free number and are written through the settings-file helpers. A failed item is left out of
 * the count and does not stop the rest.
 */
#include "apps/shell/drop_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "apps/shell/settings_files.h"
#include "apps/shell/text_encoding.h"

namespace orvane {

namespace {

bool has_entry(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as taking the name.
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::string in_folder(const std::string& folder, const std::string& name) {
  return folder.ends_with("/") ? folder + name : folder + "/" + name;
}

bool copy_one(const std::string& source, const std::string& destination) {
  std::error_code error;
  namespace fs = std::filesystem;
  // Without this check a recursive copy would merge a dropped folder into an existing one of the
  // same name. When "/a/n.txt" and "/b/n.txt" are dropped together, the second is refused.
  if (has_entry(destination)) return false;
  // symlink_status looks at the link itself, so a link to a folder is copied as a link and its
  // contents are not walked.
  if (fs::is_directory(fs::symlink_status(source, error)))
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  else
    fs::copy(source, destination, fs::copy_options::copy_symlinks, error);
  return !error;
}

}  // namespace

std::optional<std::string> safe_base_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return std::string(base);
}

std::string next_text_file_name(const std::string& folder) {
  // Gaps are filled: with "Text 0.txt" and "Text 2.txt" present the result is "Text 1.txt". The
  // name is not reserved.
  for (unsigned n = 0;; ++n) {
    std::string name = "Text " + std::to_string(n) + ".txt";
    if (!has_entry(in_folder(folder, name))) return name;
  }
}

std::optional<std::string> write_text_file(const std::string& folder, std::string_view text) {
  std::string path = in_folder(folder, next_text_file_name(folder));
  if (!write_settings_file(path, stored_text_bytes(text))) return std::nullopt;
  return path;
}

size_t copy_files_into(const std::string& folder, const std::vector<std::string>& files, const drop_log& log) {
  size_t copied = 0;
  for (const std::string& file : files) {
    std::optional<std::string> name = safe_base_name(file);
    if (!name) continue;
    std::string destination = in_folder(folder, *name);
    log("Copy File Dest --- " + destination);
    log("Copy File Source --- " + file);
    copied += copy_one(file, destination) ? 1 : 0;
  }
  return copied;
}

size_t link_files_into(const std::string& folder, const std::vector<std::string>& files, const drop_log& log) {
  size_t made = 0;
  for (const std::string& file : files) {
    std::optional<std::string> name = safe_base_name(file);
    if (!name) continue;
    log("Creating alias for " + file);
    std::error_code error;
    // A relative target would be resolved from the link's own folder, not from the current one.
    // symlink fails when the name is taken, so an existing entry stays.
    std::string target = std::filesystem::absolute(file, error).string();
    made += !error && symlink(target.c_str(), in_folder(folder, *name).c_str()) == 0 ? 1 : 0;
  }
  return made;
}

}  // namespace orvane

/*
 * Keeps two maps: values that were set, loaded from the key file at construction, and registered
 * fallbacks, which stay in memory. A lookup tries the set values first, and each set_string()
 * writes all of the set values to the file again.
 */
#include "apps/platform/gtk/gtk_user_defaults.h"

#include <glib.h>

namespace orvane {

namespace {

constexpr const char* group = "defaults";

}  // namespace

gtk_user_defaults::gtk_user_defaults(const std::string& application)
    : path_(std::string(g_get_user_config_dir()) + "/" + application + "/defaults.ini") {
  GKeyFile* file = g_key_file_new();
  // A missing or unreadable file just leaves values_ empty.
  if (g_key_file_load_from_file(file, path_.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar** keys = g_key_file_get_keys(file, group, nullptr, nullptr);
    for (gchar** key = keys; key && *key; ++key) {
      gchar* value = g_key_file_get_string(file, group, *key, nullptr);
      if (value) values_[*key] = value;
      g_free(value);
    }
    g_strfreev(keys);
  }
  g_key_file_free(file);
}

void gtk_user_defaults::register_defaults(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) registered_[key] = value;
}

std::string gtk_user_defaults::string_for_key(const std::string& key) const {
  // A key set to empty text counts as set and hides its registered default.
  if (auto set = values_.find(key); set != values_.end()) return set->second;
  auto fallback = registered_.find(key);
  return fallback == registered_.end() ? "" : fallback->second;
}

// A settings file that cannot be written leaves the value for this run only.
void gtk_user_defaults::set_string(const std::string& key, const std::string& value) {
  values_[key] = value;
  // Built anew from values_, so registered defaults do not reach the file.
  GKeyFile* file = g_key_file_new();
  for (const auto& [name, text] : values_) g_key_file_set_string(file, group, name.c_str(), text.c_str());
  gchar* folder = g_path_get_dirname(path_.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  g_key_file_save_to_file(file, path_.c_str(), nullptr);
  g_key_file_free(file);
}

}  // namespace orvane

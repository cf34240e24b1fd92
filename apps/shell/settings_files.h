// The small files through which the shell and the backend tell each other
// which database to open: one absolute path each, UTF-8, no line end,
// replaced whole so that a reader never sees half a path.
#pragma once

#include <optional>
#include <string>

namespace orvane {

// Writes through a temporary file of the same folder renamed over the
// file; false when any step fails (the temporary file is then removed).
// A new file gets the mode the user's umask gives; a file replaced keeps
// its own.
bool write_settings_file(const std::string& path, const std::string& text);

// The same, readable by the user alone (mode 0600) from the moment it
// exists: for secrets.
bool write_private_file(const std::string& path, const std::string& text);

// The whole content, or nothing when the file cannot be read.
std::optional<std::string> read_settings_file(const std::string& path);

// One folder, not its parents; true when it exists afterwards.
bool make_folder(const std::string& path);

// The folder and every missing parent.
bool make_folders(const std::string& path);

bool is_folder(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace orvane

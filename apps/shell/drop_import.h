// Placing dropped material in the import folders of the open database:
// texts as numbered text files, files as copies or symbolic links. Every
// name taken from a drag is reduced to a base name first, so no drop
// writes outside its folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The last path component ("a/b/" gives "b"); nothing when that is empty,
// "." or "..".
std::optional<std::string> safe_base_name(std::string_view name);

// "Text %d.txt" with the smallest n from 0 up that names no entry directly
// in the folder (an absent folder counts as empty).
std::string next_text_file_name(const std::string& folder);

// Writes the text under the next free name of the folder (the folder is
// not created); the path written, or nothing when the write failed.
std::optional<std::string> write_text_file(const std::string& folder, std::string_view text);

using drop_log = std::function<void(const std::string& line)>;

// Copies each file or folder into the folder under its base name; a copy
// whose destination exists fails and the others go on. How many were copied.
size_t copy_files_into(const std::string& folder, const std::vector<std::string>& files, const drop_log& log);

// A symbolic link in the folder, under the file's base name, to the file's
// absolute path, for each file. How many were made.
size_t link_files_into(const std::string& folder, const std::vector<std::string>& files, const drop_log& log);

}  // namespace orvane

// The FTP upload's password, kept in a file readable by the user alone
// (mode 0600) and never written to a log.
#pragma once

#include <string>

namespace orvane {

// Replaces the stored password; false when it cannot be written.
bool store_ftp_password(const std::string& file, const std::string& password);

// The stored password; empty when none is stored.
std::string stored_ftp_password(const std::string& file);

}  // namespace orvane

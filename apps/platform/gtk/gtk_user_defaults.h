// User defaults kept in a key file of the user's configuration folder,
// written again after every change.
#pragma once

#include <map>
#include <string>

#include "apps/platform/user_defaults.h"

namespace orvane {

class gtk_user_defaults : public user_defaults {
 public:
  // The file is <configuration folder>/<application>/defaults.ini.
  explicit gtk_user_defaults(const std::string& application);

  void register_defaults(const std::map<std::string, std::string>& values) override;
  std::string string_for_key(const std::string& key) const override;
  void set_string(const std::string& key, const std::string& value) override;

 private:
  std::string path_;
  std::map<std::string, std::string> registered_, values_;
};

}  // namespace orvane

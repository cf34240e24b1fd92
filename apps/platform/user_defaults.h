// The user's settings of an application, kept between runs. Registered
// defaults answer where the user set nothing.
#pragma once

#include <map>
#include <string>

namespace orvane {

class user_defaults {
 public:
  virtual ~user_defaults() = default;
  virtual void register_defaults(const std::map<std::string, std::string>& values) = 0;
  virtual std::string string_for_key(const std::string& key) const = 0;  // "" when unset
  virtual void set_string(const std::string& key, const std::string& value) = 0;
  bool bool_for_key(const std::string& key) const { return string_for_key(key) == "true"; }
  void set_bool(const std::string& key, bool value) { set_string(key, value ? "true" : "false"); }
};

}  // namespace orvane

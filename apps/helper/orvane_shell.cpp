/*
 * Submits a task by running the shell's input script. The arguments are built first, then the
 * bundle is located and the script run through the inherited executeCommand; the log line at the
 * end is the only place the outcome shows.
 */
#include "apps/helper/orvane_shell.h"

#include "apps/helper/text_codecs.h"

namespace orvane {

namespace {

// The title "Hi" becomes Title="SGk=". Encoding keeps quotes and spaces within a value from being
// mistaken for the argument's own.
std::string argument(const char* key, const std::string& value) {
  return std::string(key) + "=\"" + base64_encoded(value) + "\"";
}

std::string listed(const std::vector<std::string>& arguments) {
  std::string text = "(";
  for (size_t i = 0; i < arguments.size(); ++i) text += (i ? ", " : "") + arguments[i];
  return text + ")";
}

}  // namespace

std::vector<std::string> OrvaneShell::input_arguments(const std::string& title,
                                                      const std::optional<std::string>& description,
                                                      const std::optional<std::string>& dueDate,
                                                      const std::optional<std::string>& path,
                                                      const std::string& target) {
  std::vector<std::string> arguments = {argument("Type", "Task"), argument("Title", title)};
  // An absent value drops its key altogether, while a present but empty one still sends the key
  // with nothing between the quotes.
  if (description) arguments.push_back(argument("Desc", *description));
  if (dueDate) arguments.push_back(argument("DueDate", *dueDate));
  if (path) arguments.push_back(argument("Path", *path));
  arguments.push_back(argument("target", target));
  return arguments;
}

void OrvaneShell::executeOrvaneInput(const std::string& title, const std::optional<std::string>& description,
                                     const std::optional<std::string>& dueDate,
                                     const std::optional<std::string>& path, const std::string& target) {
  std::vector<std::string> arguments = input_arguments(title, description, dueDate, path, target);
  std::string location = locate_orvane(apps_, lookup_, say_, false);
  std::optional<std::string> output = executeCommand(location + input_script_path, arguments);
  // "(null)" in the log stands for a run that gave no output value.
  say_("OrvaneShell executeOrvaneInput [" + output.value_or("(null)") + "], arguments: " + listed(arguments));
}

}  // namespace orvane

#include "apps/platform/gtk/gtk_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/platform/file_url.h"

namespace orvane {

namespace {

bool launch_default(const std::string& uri) {
  GError* error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

// An application identifier names a desktop file ("org.gnome.Nautilus").
GDesktopAppInfo* application_for_identifier(const std::string& identifier) {
  return g_desktop_app_info_new((identifier + ".desktop").c_str());
}

bool launch_with(GAppInfo* application, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GList files = {file, nullptr, nullptr};
  GError* error = nullptr;
  bool launched = g_app_info_launch(application, &files, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(file);
  return launched;
}

bool executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool gtk_workspace::open_url(const std::string& url) { return launch_default(url); }

bool gtk_workspace::open_file(const std::string& path) { return launch_default(file_url_for_path(path)); }

bool gtk_workspace::open_file_with_application_identifier(const std::string& path, const std::string& identifier) {
  GDesktopAppInfo* application = application_for_identifier(identifier);
  if (!application) return false;
  bool launched = launch_with(G_APP_INFO(application), path);
  g_object_unref(application);
  return launched;
}

// The Mac's file manager is the desktop's handler of folders here; any
// other name is looked up as an application identifier.
bool gtk_workspace::open_file_with_application_name(const std::string& path, const std::string& name) {
  if (name != "Finder") return open_file_with_application_identifier(path, name);
  GAppInfo* manager = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!manager) return false;
  bool launched = launch_with(manager, path);
  g_object_unref(manager);
  return launched;
}

// An application here is a program file; a bundle folder holds its program
// under Contents/MacOS/ named after the bundle.
bool gtk_workspace::open_application(const std::string& path) {
  if (executable_file(path)) return children_.launch(path, {});
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  std::string program = path + "/Contents/MacOS/" + name;
  return executable_file(program) && children_.launch(program, {});
}

// The application's folder when its program lies in a bundle
// (FOLDER/Contents/MacOS/PROGRAM), as open_application takes it; the
// program itself otherwise.
std::optional<std::string> gtk_workspace::application_path_for_identifier(const std::string& identifier) {
  GDesktopAppInfo* application = application_for_identifier(identifier);
  if (!application) return std::nullopt;
  std::optional<std::string> path;
  if (gchar* program = g_find_program_in_path(g_app_info_get_executable(G_APP_INFO(application)))) {
    path = program;
    g_free(program);
  }
  g_object_unref(application);
  constexpr std::string_view in_bundle = "/Contents/MacOS/";
  if (size_t at = path ? path->rfind(in_bundle) : std::string::npos;
      at != std::string::npos && at > 0 && path->find('/', at + in_bundle.size()) == std::string::npos)
    path->resize(at);
  return path;
}

}  // namespace orvane

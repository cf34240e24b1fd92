// The page-capture extension's native-messaging host on a Linux desktop:
//   orvane-extension-host [what the browser adds: its manifest, the extension's origin ...]
//   orvane-extension-host --popover
// The browser starts the first form for every click of the toolbar button:
// it reads the one message with the page's title and address from standard
// input, hands it to the popover process (starting that when none runs),
// answers {"ok":true} or {"error":...} on standard output and ends. The
// second form is the popover process: one per user session, it shows the
// popover window and lives on after the browser's host has ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "apps/platform/gtk/gtk_platform.h"
#include "apps/platform/gtk/gtk_window.h"
#include "apps/safari-extension/native_messaging.h"
#include "apps/safari-extension/popover_channel.h"
#include "apps/safari-extension/popover_session.h"

namespace {

using namespace orvane;

// How long a host waits for a popover process it started to listen.
constexpr auto popover_start_bound = std::chrono::seconds(15);
constexpr auto popover_start_step = std::chrono::milliseconds(50);

void log_line(const std::string& line) {
  std::fprintf(stderr, "orvane-extension-host: %s\n", line.c_str());
  std::fflush(stderr);
}

popover_address session_address() { return popover_address_in(g_get_user_runtime_dir()); }

// The browser reads the host's standard output and waits on it: the
// popover process gets neither end of the browser's pipes, and is left to
// init so that it outlives this host.
bool start_popover_process() {
  pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int nothing = open("/dev/null", O_RDWR);
    if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(nothing, STDOUT_FILENO) < 0) _exit(127);
    execl("/proc/self/exe", "orvane-extension-host", "--popover", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool deliver(const page_info& page, std::string& error) {
  popover_address address = session_address();
  if (hand_to_popover(address, page, error)) return true;
  if (!start_popover_process()) {
    error = "cannot start the popover process";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + popover_start_bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hand_to_popover(address, page, error)) return true;
    std::this_thread::sleep_for(popover_start_step);
  }
  return false;
}

int answer(const std::string& reply, int status) {
  return write_native_message(STDOUT_FILENO, reply) ? status : 1;
}

int run_host() {
  native_message message = read_native_message(STDIN_FILENO);
  if (message.state == native_read::end) return 0;
  std::string error = message.error;
  std::optional<page_info> page;
  if (message.state == native_read::message) page = read_page_info(message.body, error);
  if (!page || !deliver(*page, error)) {
    log_line(error);
    return answer(native_error_reply(error), 1);
  }
  return answer(native_ok_reply(), 0);
}

// WebKitGTK replaces a page whose next load failed with an error page of
// its own; the popover keeps the waiting page and its launch link instead.
gboolean keep_page_on_failure(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

void place_near_pointer(window& popover, const rect& size) {
  GtkWindow* native = static_cast<gtk_window&>(popover).native();
  gtk_window_set_position(native, GTK_WIN_POS_MOUSE);
  gtk_window_resize(native, int(size.width), int(size.height));
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(native));
  if (view && WEBKIT_IS_WEB_VIEW(view) && !g_object_get_data(G_OBJECT(view), "keeps-page-on-failure")) {
    g_signal_connect(view, "load-failed", G_CALLBACK(keep_page_on_failure), nullptr);
    g_object_set_data(G_OBJECT(view), "keeps-page-on-failure", GINT_TO_POINTER(1));
  }
}

struct popover_process {
  gtk_platform& desktop;
  popover_listener listener;
  std::unique_ptr<popover_session> session;
};

gboolean on_connection(gint, GIOCondition, gpointer data) {
  auto* process = static_cast<popover_process*>(data);
  process->listener.answer_one([process](const page_info& page) { process->session->show(page); },
                               [process](const std::string& line) { process->desktop.log(line); });
  return G_SOURCE_CONTINUE;
}

int run_popover(char* program) {
  gtk_platform desktop({"org.vornaws.OrvaneExtension", "Orvane Extension", "orvane-extension",
                        bundle_of_running_program()});
  popover_process process{desktop, {}, nullptr};
  char* arguments[] = {program, nullptr};
  return desktop.run(1, arguments, [&] {
    std::string error;
    if (!process.listener.open(session_address(), error)) {
      desktop.log(error);
      desktop.app().end();
      return;
    }
    process.session = std::make_unique<popover_session>(desktop, place_near_pointer);
    g_unix_fd_add(process.listener.fd(), G_IO_IN, on_connection, &process);
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--popover") == 0) return run_popover(argv[0]);
  return run_host();
}

// A stand-alone static file server for load measurements: one virtual host
// on a document root, listening on 127.0.0.1 at the given port, built from
// the engine's public pieces and running its accept loop until SIGINT or
// SIGTERM.
//
//   vorna_bench_http <port> <document root> [maxconn] [keep-alive requests]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "http/listener.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "http/vhost.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/startup.h"

namespace {

constexpr uint32_t default_maxconn = 1024;
constexpr uint32_t default_keepalive = 10000;

// Set by the signal handler and polled by the accept loop in serve, so the handler itself does no
// more than one store.
std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

bool watch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, writing to a connection the client has closed fails with an error
  // instead of ending the whole process.
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

// The main thread looks like a server process's: the runtime started, a
// shared and a current tracker.
bool start_runtime() {
  if (!vorna_runtime_init()) return false;
  for (int index : {VORNA_CONTEXT_SHARED, VORNA_CONTEXT_CURRENT}) {
    vorna_object_tracker* tracker = vorna_object_tracker_new();
    if (!tracker) return false;
    vorna_context_set_tracker(tracker, index);
    // The reference from creation is given up once the tracker is set in the context, so this
    // function owns nothing when it returns.
    vorna_object_release(tracker);
  }
  return true;
}

vorna_vhost* make_host(uint16_t port, const char* root) {
  vorna_vhost* host = vorna_vhost_create(nullptr, 0, nullptr, port, nullptr, root);
  if (!host) return nullptr;
  static const char* const types[][2] = {
      {"html", "text/html"}, {"txt", "text/plain"}, {"css", "text/css"}, {"js", "application/javascript"},
      {"png", "image/png"},  {"jpg", "image/jpeg"},  {"bin", "application/octet-stream"}};
  // The && chain stops at the first failing step, and ok carries that failure past the MIME types
  // to the single cleanup below. On success the caller owns the host and must release it.
  bool ok = vorna_vhost_add_bind_address(host, "127.0.0.1") && vorna_vhost_set_flags(host, VORNA_VHOST_ENABLED) &&
            vorna_vhost_add_index_file(host, "index.html") && vorna_http_register_core_routines(host, 0);
  for (const auto& type : types) ok = ok && vorna_vhost_add_mime_type(host, type[0], type[1]);
  if (!ok) {
    vorna_object_release(host);
    return nullptr;
  }
  return host;
}

uint32_t number_argument(int argc, char** argv, int index, uint32_t fallback) {
  // The fallback replaces only a missing argument; text that does not start with a number reads as
  // 0.
  return argc > index ? uint32_t(std::strtoul(argv[index], nullptr, 10)) : fallback;
}

int serve(uint16_t port, const char* root, uint32_t maxconn, uint32_t keepalive) {
  vorna_server* server = vorna_server_create(nullptr, 0, maxconn);
  // A failed server creation leaves host null too, so the one test below covers both failures.
  vorna_vhost* host = server ? make_host(port, root) : nullptr;
  if (!host) {
    std::fprintf(stderr, "cannot build the server\n");
    return 1;
  }
  vorna_server_set_limits(server, keepalive, 0, 0, 0, 0, 0, 1, 0, 0);
  vorna_server_set_software(server, "vorna_bench_http");
  vorna_server_set_pipeline(server, vorna_http_pipeline());
  vorna_server_add_host(server, host);
  // The one host has one address, so exactly one bound listener is expected. Binding comes after
  // the host is added, since the server's hosts are what tell it where to listen.
  if (vorna_listener_bind_all(server) != 1 || !vorna_server_start(server)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", unsigned(port));
    return 1;
  }
  // Short passes, so that a stop is seen soon.
  server->accept_wait = 100;
  while (!stop_requested) vorna_listener_accept_once(server);
  // Stopping is not finished when this call returns. Accept passes go on until the server reports
  // that it no longer runs, and only then are the host and server released.
  vorna_server_stop(server, 0);
  while (vorna_server_is_running(server)) vorna_listener_accept_once(server);
  vorna_object_release(host);
  vorna_object_release(server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <document root> [maxconn] [keep-alive requests]\n", argv[0]);
    return 2;
  }
  // Signal handling is in place before the runtime starts, so a stop request during start-up is
  // remembered and ends the loop at its first test. Exit status 2 means wrong usage, 1 a failure
  // to set up or listen.
  if (!watch_stop_signals() || !start_runtime()) {
    std::fprintf(stderr, "cannot set the process up\n");
    return 1;
  }
  uint16_t port = uint16_t(std::strtoul(argv[1], nullptr, 10));
  int result = serve(port, argv[2], number_argument(argc, argv, 3, default_maxconn),
                     number_argument(argc, argv, 4, default_keepalive));
  // The main thread leaves its context while the runtime still exists; the runtime's exit must
  // come last.
  vorna_context_detach();
  vorna_runtime_exit();
  return result;
}

// A connection of the HTTP engine fed from memory, for the fuzz targets that
// read from connections. One end of a socket pair is the connection's
// socket, served on the connection's own thread as an accepted client would
// be; the target holds the other end, writes the input into it, ends its
// side and gathers whatever the server answers until the server closes.
// Nothing sleeps and no port is used; every wait is bounded, and a server
// that does not let go within the bound is a finding of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/conn.h"
#include "http/hook.h"
#include "http/idle.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/vhost.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipaddr.h"
#include "runtime/nvlist.h"
#include "runtime/socket.h"
#include "runtime/string.h"

namespace feed {

// Longer than any input should take; past it the server is hung.
constexpr auto hang_bound = std::chrono::seconds(15);

// Ends the run as a finding that says what hung.
[[noreturn]] inline void hung(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

// The fuzzing thread with a context of its own, no debug output.
inline void attach_thread() {
  if (vorna_context_attach() != 1) hung("no thread context");
  vorna_debuglog_set_sink([](const char*) {});
}

// The server's limits; 0 keeps the server's default.
struct limits {
  uint32_t keepalive = 0;
  uint32_t timeout_ms = 0;
  uint32_t request_line = 0;
  uint32_t request_headers = 0;
  uint32_t h2_window = 0;
  uint32_t h2_streams = 0;
  // Connections wait in the server's idle set between requests and for the
  // rest of a head, as under a listener. Without it a kept connection waits
  // for its next request on its own thread, which then sees the end of the
  // input at once.
  bool idle_set = false;
};

inline vorna_server* make_server(const limits& given) {
  vorna_server* server = vorna_server_create(nullptr, 0, 16);
  if (!server) hung("no server");
  if (!given.idle_set) {
    vorna_idle_set_close(server->idle);
    vorna_idle_set_release(server->idle);
    server->idle = nullptr;
  }
  vorna_server_set_limits(server, given.keepalive, 0, 0, given.timeout_ms, given.request_line, given.request_headers,
                          0, given.h2_window, given.h2_streams);
  return server;
}

// "/echo" answers with the request body as the engine decodes it, "/form"
// with the number of query and form parameters; everything else goes on to
// the core routines.
inline uint32_t body_routine(vorna_trans* trans, void*) {
  std::string_view path = vorna_string_view(trans->path);
  std::string answer;
  if (path == "/echo") {
    if (!vorna_trans_read_body(trans, 1 << 20)) return VORNA_HOOK_CONTINUE;
    char piece[1000];
    for (;;) {
      uint32_t n = vorna_trans_read(trans, piece, sizeof piece);
      if (n == 0 || n == VORNA_TRANS_READ_ERROR) break;
      answer.append(piece, n);
    }
  } else if (path == "/form") {
    auto list = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(0));
    if (!list || !vorna_trans_parse_parameters(trans, list.get(), 0, 4096)) return VORNA_HOOK_CONTINUE;
    answer = std::to_string(vorna_nvlist_count(list.get()));
  } else {
    return VORNA_HOOK_CONTINUE;
  }
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_type(trans, "text/plain");
  vorna_trans_set_content_length(trans, answer.size());
  vorna_trans_send(trans, answer.data(), answer.size());
  vorna_trans_finish_response(trans);
  return VORNA_HOOK_HANDLED;
}

// Removes the site's scratch folder when the process ends normally; the
// site itself stays until then, reachable, as its connections expect.
struct scratch_removal {
  std::string path;
  ~scratch_removal() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// A small site on a scratch document root (a few small files and one of
// 70000 bytes): a nameless host and one named "*.example.com", both with
// the engine's core routines and the body routine, on 127.0.0.1 port 80.
class site {
 public:
  site(const limits& given, vorna_conn_handler_fn serve) {
    char pattern[] = "/tmp/vorna-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) hung("no scratch folder");
    root_ = pattern;
    static scratch_removal removal;
    removal.path = root_;
    write("index.html", "<p>index</p>");
    write("a.txt", "alpha");
    write("dir/b.txt", "bravo");
    // More than a stream copies at once and than the first window holds.
    write("big.txt", std::string(70000, 'b'));
    std::filesystem::create_directories(root_ + "/empty");
    server_ = make_server(given);
    vorna_server_set_software(server_, "Vorna");
    vorna_pipeline pipeline = *vorna_http_pipeline();
    pipeline.serve = serve;
    vorna_server_set_pipeline(server_, &pipeline);
    add_host(nullptr);
    add_host("*.example.com");
    if (!vorna_server_start(server_)) hung("server did not start");
  }
  site(const site&) = delete;
  site& operator=(const site&) = delete;

  vorna_server* server() const { return server_; }

 private:
  void write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  void add_host(const char* name) {
    vorna_vhost* host = vorna_vhost_create(nullptr, 0, name, 80, nullptr, root_.c_str());
    if (!host) hung("no host");
    vorna_vhost_add_bind_address(host, "127.0.0.1");
    vorna_vhost_add_index_file(host, "index.html");
    vorna_vhost_add_mime_type(host, "html", "text/html");
    vorna_vhost_add_mime_type(host, "txt", "text/plain");
    vorna_vhost_set_alias(host, "/alias/", (root_ + "/dir/").c_str());
    vorna_http_register_core_routines(host, 0);
    vorna_vhost_add_hook(host, VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, body_routine);
    vorna_server_add_host(server_, host);
    // As if a listener had been bound for it.
    vorna_vhost_set_flags(host, VORNA_VHOST_ENABLED | VORNA_VHOST_LISTENING);
    vorna_object_release(host);
  }

  std::string root_;
  vorna_server* server_ = nullptr;
};

// Asked again and again once the input is written, until it holds (or the
// server closed): whether the client may end its side now.
using settled_fn = std::function<bool(vorna_conn*)>;

class exchange {
 public:
  // Serves the input on a new connection of the server with the handler;
  // what the server wrote.
  static std::string run(vorna_server* server, vorna_conn_handler_fn handler, std::string_view input,
                         const settled_fn& settled = {}) {
    exchange one(server, handler);
    one.write_all(input);
    if (settled) one.wait_until_settled(settled);
    return one.finish();
  }

  // Like run, the input in two pieces: the second once the connection waits
  // in the server's idle set (for the rest of a head, or for the next
  // request), or once it had a short while to get there (it may be reading
  // a body on its thread instead).
  static std::string run_in_two(vorna_server* server, vorna_conn_handler_fn handler, std::string_view first,
                                std::string_view second) {
    exchange one(server, handler);
    one.write_all(first);
    one.wait_until_parked();
    one.write_all(second);
    return one.finish();
  }

 private:
  exchange(vorna_server* server, vorna_conn_handler_fn handler) : deadline_(clock::now() + hang_bound) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) hung("no socket pair");
    client_ = ends[1];
    fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
    // A TCP connection as far as the engine is concerned.
    auto socket = vorna::ref<vorna_socket>::adopt(vorna_socket_new(0));
    if (!socket) hung("no socket");
    socket->record.descriptor = ends[0];
    vorna_ipaddr_value local{}, remote{};
    vorna_ipaddr_value_parse(&local, "127.0.0.1");
    vorna_ipaddr_value_parse(&remote, "127.0.0.2");
    server_references_ = __atomic_load_n(&server->reference_count, __ATOMIC_ACQUIRE);
    server_ = server;
    conn_ = vorna_conn_create(nullptr, 0, server, socket.get(), &local, 80, &remote, 40000, nullptr, nullptr, handler,
                              nullptr, ++server->next_connection_id);
    if (!conn_) hung("no connection");
  }
  ~exchange() {
    vorna_object_release(conn_);
    close(client_);
  }
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  using clock = std::chrono::steady_clock;

  std::string finish() {
    shutdown(client_, SHUT_WR);
    read_to_end();
    wait_for_release();
    return std::move(output_);
  }

  void check_deadline(const char* what) const {
    if (clock::now() > deadline_) hung(what);
  }

  // Whatever the server wrote so far; false once it closed.
  bool take_output() {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(client_, buffer, sizeof buffer, 0);
      if (n > 0) {
        output_.append(buffer, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return !closed_;
    }
  }

  // Writes while reading, so that a server answering early never waits for
  // room. A server that closed takes no more.
  void write_all(std::string_view input) {
    while (!input.empty() && !closed_) {
      pollfd p{client_, POLLIN | POLLOUT, 0};
      poll(&p, 1, 100);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) take_output();
      if (p.revents & POLLOUT) {
        ssize_t n = send(client_, input.data(), input.size(), MSG_NOSIGNAL);
        if (n > 0) input.remove_prefix(size_t(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      }
      check_deadline("the server took no input");
    }
  }

  void wait_until_settled(const settled_fn& settled) {
    while (!closed_ && !settled(conn_)) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) take_output();
      check_deadline("the server never settled");
    }
  }

  void wait_until_parked() {
    auto give_up = clock::now() + std::chrono::milliseconds(50);
    while (!closed_ && vorna_idle_parked_count(server_->idle) == 0 && clock::now() < give_up) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) take_output();
    }
  }

  void read_to_end() {
    while (!closed_) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) take_output();
      check_deadline("the server never closed the connection");
    }
  }

  // The connection's thread lets go of the connection and the server last;
  // the next input must find neither in use.
  void wait_for_release() {
    while (__atomic_load_n(&conn_->reference_count, __ATOMIC_ACQUIRE) > 1 ||
           __atomic_load_n(&server_->reference_count, __ATOMIC_ACQUIRE) > server_references_) {
      sched_yield();
      check_deadline("the connection's thread never ended");
    }
  }

  int client_ = -1;
  vorna_server* server_ = nullptr;
  uint32_t server_references_ = 0;
  vorna_conn* conn_ = nullptr;
  std::string output_;
  bool closed_ = false;
  clock::time_point deadline_;
};

}  // namespace feed

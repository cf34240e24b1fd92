// A server whose connections are HTTP/2 sessions from their first byte
// (prior knowledge over plain TCP on 127.0.0.1), and a small site whose
// paths make a stream's thread do one thing each. The site is the host's
// first access routine, so every stream passes the request pipeline up to
// it and it answers through the engine's response writers.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "h2_client.h"
#include "http/body.h"
#include "http/cgienv.h"
#include "http/conn.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trans.h"
#include "http/v2/h2.h"
#include "http/vhost.h"
#include "live_server.h"
#include "runtime/mutex.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace h2test {

// What the site's handlers saw; reset by every test.
struct site_record {
  std::atomic<int> finished{0};
  std::atomic<int> failed_writes{0};
  std::atomic<int> at_gate{0};
  vorna_llevent gate;
  std::mutex lock;
  std::vector<pthread_t> threads;
  std::vector<uint32_t> stream_ids;
  std::vector<uint64_t> connection_ids;
};

inline site_record& site() {
  static site_record record;
  return record;
}

inline void answer(vorna_trans* trans, uint32_t status, std::string_view body) {
  vorna_trans_set_status(trans, status);
  vorna_trans_set_content_type(trans, "text/plain");
  vorna_trans_set_content_length(trans, body.size());
  if (!vorna_trans_send(trans, body.data(), body.size())) ++site().failed_writes;
  vorna_trans_finish_response(trans);
}

// "/big/N" and "/pieces/N": N bytes in pieces of the given size.
inline void send_pieces(vorna_trans* trans, uint64_t total, uint32_t piece) {
  std::string chunk(piece, 'x');
  vorna_trans_set_status(trans, 200);
  vorna_trans_set_content_length(trans, total);
  for (uint64_t sent = 0; sent < total; sent += piece) {
    uint32_t n = uint32_t(std::min<uint64_t>(piece, total - sent));
    if (!vorna_trans_send(trans, chunk.data(), n)) {
      ++site().failed_writes;
      return;
    }
  }
  vorna_trans_finish_response(trans);
}

// The request body as the engine reads it, or what came before it failed.
inline std::string read_body(vorna_trans* trans) {
  std::string body;
  char buffer[5000];
  for (;;) {
    uint32_t n = vorna_trans_read(trans, buffer, sizeof buffer);
    if (n == 0 || n == VORNA_TRANS_READ_ERROR) return body;
    body.append(buffer, n);
  }
}

// The variables a script of the stream would see that tell HTTP/2.
inline std::string environment_of(vorna_trans* trans) {
  std::string out;
  vorna_nvlist* env = vorna_cgienv_get(trans);
  for (const char* name : {"SERVER_PROTOCOL", "HTTP2", "H2_STREAM_ID", "H2_STREAM_TAG"}) {
    out += std::string(name) + "=" + std::string(vorna_string_view(env ? vorna_nvlist_peek(env, name) : nullptr)) + "\n";
  }
  return out;
}

inline uint64_t number_after(std::string_view path, std::string_view prefix) {
  return std::strtoull(std::string(path.substr(prefix.size())).c_str(), nullptr, 10);
}

inline uint32_t site_routine(vorna_trans* trans, void*) {
  site_record& record = site();
  {
    std::lock_guard<std::mutex> guard(record.lock);
    record.threads.push_back(pthread_self());
    record.stream_ids.push_back(vorna_h2_stream_id(trans->h2_stream));
    record.connection_ids.push_back(vorna_h2_stream_connection_id(trans->h2_stream));
  }
  std::string_view path = vorna_string_view(trans->path);
  uint32_t verdict = VORNA_HOOK_HANDLED;
  if (path == "/hello") {
    answer(trans, 200, "hello world");
  } else if (path == "/echo") {
    answer(trans, 200, read_body(trans));
  } else if (path == "/sized-echo") {
    // As a script gateway does: the body first gets its length.
    if (!vorna_trans_read_body(trans, 0)) return VORNA_HOOK_ABORT;
    std::string length = std::to_string(vorna_trans_body_length(trans));
    answer(trans, 200, length + " " + read_body(trans));
  } else if (path == "/continue") {
    // The interim head goes out when the handler first reads.
    answer(trans, 200, read_body(trans));
  } else if (path == "/ignore") {
    answer(trans, 405, "not here");
  } else if (path.starts_with("/big/")) {
    send_pieces(trans, number_after(path, "/big/"), 16384);
  } else if (path.starts_with("/pieces/")) {
    send_pieces(trans, number_after(path, "/pieces/"), 10);
  } else if (path == "/gate") {
    ++record.at_gate;
    vorna_llevent_wait(&record.gate);
    answer(trans, 200, "through the gate");
  } else if (path == "/env") {
    answer(trans, 200, environment_of(trans));
  } else if (path == "/http1") {
    vorna_trans_require_http1(trans);
    verdict = VORNA_HOOK_FINISH;
  } else if (path == "/drop") {
    verdict = VORNA_HOOK_ABORT;
  } else {
    answer(trans, 404, "none");
  }
  ++record.finished;
  return verdict;
}

inline void serve_h2(vorna_conn* conn) { vorna_h2_serve(conn, vorna_conn_server(conn)); }

// A live server serving the site over HTTP/2 with the given limits.
class site_test : public testing::Test {
 protected:
  void SetUp() override {
    site_record& record = site();
    record.finished = 0;
    record.failed_writes = 0;
    record.at_gate = 0;
    record.threads.clear();
    record.stream_ids.clear();
    record.connection_ids.clear();
    ASSERT_TRUE(vorna_llevent_init(&record.gate));
  }
  void TearDown() override {
    vorna_llevent_set(&site().gate);
    server_.reset();
    vorna_llevent_destroy(&site().gate);
  }

  struct limits {
    uint32_t timeout_ms = 2000;
    uint32_t line = 0;
    uint32_t headers = 0;
    uint32_t window = 0;
    uint32_t streams = 0;
  };

  void start(const limits& l) {
    server_ = std::make_unique<live_server>(serve_h2, 10);
    ASSERT_TRUE(server_->ready());
    vorna_server* server = server_->server();
    ASSERT_TRUE(vorna_server_set_limits(server, 0, 0, 0, l.timeout_ms, l.line, l.headers, 0, l.window, l.streams));
    vorna_pipeline pipeline = *vorna_http_pipeline();
    pipeline.serve = serve_h2;
    ASSERT_TRUE(vorna_server_set_pipeline(server, &pipeline));
    ASSERT_TRUE(vorna_vhost_add_hook(server_->host(), VORNA_HOST_HOOK_ACCESS, VORNA_HOOK_PRIORITY_FIRST, site_routine));
    ASSERT_TRUE(vorna_server_sort_hooks(server));
    ASSERT_TRUE(vorna_server_set_h2_callbacks(server, vorna_h2_callbacks_create(), vorna_h2_callbacks_free));
  }
  void start() { start(limits{}); }

  // A connected client whose connection the server has accepted.
  std::unique_ptr<client> connect(const options& opts = {}) {
    auto c = std::make_unique<client>(server_->port(), opts);
    EXPECT_TRUE(c->ready());
    vorna_server* server = server_->server();
    uint64_t before = server->next_connection_id;
    EXPECT_TRUE(server_->pump_until([&] { return server->next_connection_id > before; }));
    return c;
  }

  std::unique_ptr<live_server> server_;
};

}  // namespace h2test

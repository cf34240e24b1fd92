// TLS hosts on one port of a real server object, and the command-line peers
// (openssl s_client, curl) that talk to it. Keys and certificates are made
// once per test program by the openssl command line.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/listener.h"
#include "http/server.h"
#include "http/tlsctx.h"
#include "http/vhost.h"
#include "loopback.h"
#include "runtime/array.h"
#include "runtime/string.h"

namespace tls_site {

// Runs a shell command; its standard output and error together.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keys and certificates: "a" is a leaf for a.test issued by "root"; "b" is
// self-signed for b.test and *.wild.test.
class credentials {
 public:
  static const credentials& get() {
    static credentials made;
    return made;
  }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  bool ready() const { return ready_; }

 private:
  credentials() {
    char pattern[] = "/tmp/vorna-tls-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    const char* commands[] = {
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.crt -subj /CN=Test\\ "
        "Root -days 30",
        "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.csr -subj /CN=a.test",
        "x509 -req -in a.csr -CA root.crt -CAkey root.key -CAcreateserial -days 20 -out a.crt "
        "-extfile a.ext",
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout b.key -out b.crt -subj /CN=b.test -days "
        "30 "
        "-addext subjectAltName=DNS:b.test,DNS:*.wild.test",
    };
    run("printf 'subjectAltName=DNS:a.test\\n' > " + file("a.ext"));
    for (const char* command : commands) run("cd " + folder_ + " && openssl " + command);
    ready_ = run("cd " + folder_ + " && ls a.crt a.key b.crt b.key root.crt | wc -l") == "5\n";
  }
  ~credentials() {
    if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
  }
  std::string folder_;
  bool ready_ = false;
};

inline void release_certificate(void* record) { X509_free(*static_cast<X509**>(record)); }

// A chain as a file holds it: a record array of certificates, leaf first.
inline vorna::ref<vorna_recarray> load_chain(const std::vector<std::string>& files) {
  auto chain = vorna::ref<vorna_recarray>::adopt(vorna_recarray_new(sizeof(X509*), release_certificate, nullptr));
  for (const std::string& file : files) {
    FILE* in = std::fopen(credentials::get().file(file).c_str(), "r");
    X509* certificate = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in) std::fclose(in);
    if (certificate) vorna_recarray_append(chain.get(), &certificate);
  }
  return chain;
}

struct key_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;

inline key_ptr load_key(const std::string& file) {
  FILE* in = std::fopen(credentials::get().file(file).c_str(), "r");
  EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  if (in) std::fclose(in);
  return key_ptr(key);
}

// A server context owned by the test, freed with it.
class context {
 public:
  context(const std::string& key, const std::vector<std::string>& chain) {
    key_ptr loaded = load_key(key);
    chain_ = load_chain(chain);
    vorna_tlsctx_create_server_mem(&holder_, loaded.get(), chain_.get());
  }
  ~context() { vorna_tlsctx_free(&holder_); }
  context(const context&) = delete;
  context& operator=(const context&) = delete;
  vorna_tlsctx* holder() { return &holder_; }

 private:
  vorna::ref<vorna_recarray> chain_;
  vorna_tlsctx holder_{nullptr};
};

// Answers one request with what the handshake chose: the server name the
// client sent and the negotiated protocol.
inline void answer_with_handshake(vorna_conn* conn) {
  for (;;) {
    char* line = nullptr;
    uint32_t length = 0;
    if (!vorna_conn_read_line(conn, &line, &length, 1, 5000)) return;
    if (length == 0) break;
  }
  SSL* tls = vorna_conn_ssl(conn);
  const char* name = tls ? SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name) : nullptr;
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  if (tls) SSL_get0_alpn_selected(tls, &protocol, &protocol_length);
  std::string body = "name=" + std::string(name ? name : "") +
                     " alpn=" + std::string(reinterpret_cast<const char*>(protocol), protocol_length);
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  vorna_conn_write_all(conn, response.data(), response.size());
}

struct host_spec {
  std::vector<const char*> names;
  vorna_tlsctx* tls;
  bool http2;
  std::vector<const char*> addresses = {"127.0.0.1"};
};

// A server whose hosts share one port; the test drives its accept loop
// while a client runs.
class server {
 public:
  explicit server(const std::vector<host_spec>& hosts) : port_(loopback::free_port()) {
    server_ = vorna_server_create(nullptr, 0, 16);
    if (!server_) return;
    // Short waits so that a pass ends soon after its client.
    server_->accept_wait = 50;
    vorna_server_set_listener_tls_setup(server_, vorna_tlsctx_listener_setup);
    vorna_pipeline pipeline{answer_with_handshake, nullptr, nullptr};
    vorna_server_set_pipeline(server_, &pipeline);
    for (const host_spec& spec : hosts) {
      vorna_vhost* host =
          vorna_vhost_create(nullptr, 0, spec.names.empty() ? nullptr : spec.names[0], port_, spec.tls, "/");
      if (!host) return;
      for (size_t i = 1; i < spec.names.size(); ++i) vorna_vhost_add_name(host, spec.names[i]);
      for (const char* address : spec.addresses) vorna_vhost_add_bind_address(host, address);
      vorna_vhost_set_flags(host, VORNA_VHOST_ENABLED);
      vorna_vhost_set_sni(host, 1);
      vorna_vhost_set_http2(host, spec.http2 ? 1 : 0);
      vorna_server_add_host(server_, host);
      vorna_object_release(host);
    }
    ready_ = vorna_listener_bind_all(server_) == 1 && vorna_server_start(server_) == 1;
  }
  ~server() {
    if (!server_) return;
    vorna_server_stop(server_, 0);
    vorna_listener_accept_once(server_);
    EXPECT_TRUE(
        loopback::wait_until([&] { return __atomic_load_n(&server_->reference_count, __ATOMIC_ACQUIRE) == 1; }));
    vorna_object_release(server_);
  }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  vorna_server* object() const { return server_; }

  // Runs the client on a thread of its own while this one accepts.
  template <class Client>
  std::string while_serving(Client client) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread peer([&] {
      out = client();
      done = true;
    });
    for (int pass = 0; pass < 1000 && !done; ++pass) vorna_listener_accept_once(server_);
    peer.join();
    return out;
  }

  // openssl s_client against the given address, with no input to send.
  std::string s_client(const std::string& arguments, const std::string& address = "127.0.0.1") {
    std::string target = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return while_serving([&] {
      return run("timeout 20 openssl s_client -connect " + target + ":" + std::to_string(port_) + " " + arguments +
                 " < /dev/null");
    });
  }

  // curl for https://<name>:<port>/ with the name resolving to 127.0.0.1.
  std::string curl(const std::string& name, const std::string& arguments) {
    std::string port = std::to_string(port_);
    return while_serving([&] {
      return run("curl -sS --max-time 20 --http1.1 --resolve " + name + ":" + port + ":127.0.0.1 " + arguments +
                 " https://" + name + ":" + port + "/");
    });
  }

 private:
  uint16_t port_;
  vorna_server* server_ = nullptr;
  bool ready_ = false;
};

// What s_client's report says: the peer certificate's subject, the
// negotiated ALPN protocol ("" for none), the protocol version ("(NONE)"
// when the handshake failed) and the cipher.
struct handshake {
  std::string subject;
  std::string alpn;
  std::string protocol;
  std::string cipher;
};

inline std::string line_value(const std::string& text, const std::string& prefix) {
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  at += 1 + prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

inline handshake read_report(const std::string& report) {
  handshake result;
  result.subject = line_value(report, "subject=");
  result.alpn = line_value(report, "ALPN protocol: ");
  std::string session = line_value(report, "New, ");
  size_t comma = session.find(", Cipher is ");
  if (comma != std::string::npos) {
    result.protocol = session.substr(0, comma);
    result.cipher = session.substr(comma + std::string(", Cipher is ").size());
  }
  // That line names the cipher's version; the session block, where there is
  // one, the version spoken.
  std::string spoken = line_value(report, "    Protocol  : ");
  if (result.protocol != "(NONE)" && !spoken.empty()) result.protocol = spoken;
  return result;
}

}  // namespace tls_site

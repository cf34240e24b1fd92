// A scripted certificate authority for the ACME engine's tests: the fetch
// routine answers from a queue of canned answers and records every request,
// so tests can check what went out and in which order.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "acme/acme_transport.h"
#include "acme/certtool.h"
#include "runtime/codec.h"
#include "runtime/nvlist.h"
#include "runtime/string.h"

namespace vorna_test {

struct canned_answer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint32_t fail = 0;  // a transport error instead of an answer
};

struct sent_request {
  std::string method, url, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct fake_authority {
  std::deque<canned_answer> answers;
  std::vector<sent_request> sent;
  // Answers by request once the queue is empty: an authority scripted by
  // its URLs rather than by the order of the exchanges.
  std::function<canned_answer(const sent_request&)> route;

  static fake_authority*& current() {
    static fake_authority* instance = nullptr;
    return instance;
  }
  fake_authority() { current() = this; }
  ~fake_authority() { current() = nullptr; }

  static int fetch(const char* method, const char* url, vorna_nvlist* request_headers, const void* body,
                   uint64_t body_length, uint32_t, uint32_t, uint16_t* status, vorna_nvlist* response_headers,
                   vorna_string* response_body, uint32_t, uint32_t* error, const vorna_httpclient_proxy*) {
    fake_authority* self = current();
    sent_request request{method, url, std::string(static_cast<const char*>(body), body_length), {}};
    for (uint32_t i = 0; request_headers && i < vorna_nvlist_count(request_headers); ++i) {
      vorna_string* name = vorna_nvlist_name_at(request_headers, i);
      request.headers.emplace_back(vorna_string_text(name),
                                   vorna_string_text(vorna_nvlist_peek_value_at(request_headers, i)));
      vorna_object_release(name);
    }
    self->sent.push_back(request);
    if (self->answers.empty() && !self->route) {
      *error = 0x2000000a;
      return 0;
    }
    canned_answer answer;
    if (self->answers.empty()) {
      answer = self->route(request);
    } else {
      answer = self->answers.front();
      self->answers.pop_front();
    }
    if (answer.fail) {
      *error = answer.fail;
      return 0;
    }
    *status = answer.status;
    for (const auto& [name, value] : answer.headers) vorna_nvlist_add(response_headers, name.c_str(), value.c_str());
    vorna_string_append_bytes(response_body, answer.body.data(), answer.body.size());
    return 1;
  }

  void directory(const std::string& base = "https://ca.test") {
    answers.push_back({200, {{"Content-Type", "application/json"}},
                       "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base + "/acct\",\"newOrder\":\"" +
                           base + "/order\",\"meta\":{\"termsOfService\":\"" + base + "/tos\"}}"});
  }
  void nonce(const std::string& value) { answers.push_back({200, {{"Replay-Nonce", value}}, ""}); }
  void json(uint16_t status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    answers.push_back({status, std::move(headers), body});
  }
  void problem(uint16_t status, const std::string& type, const std::string& nonce_value = "",
               const std::string& content_type = "application/problem+json") {
    canned_answer answer{status, {{"Content-Type", content_type}},
                         "{\"type\":\"" + type + "\",\"detail\":\"refused \\\"here\\\"\"}"};
    if (!nonce_value.empty()) answer.headers.emplace_back("Replay-Nonce", nonce_value);
    answers.push_back(answer);
  }
};

// One RSA key for every test of the program (making one costs seconds
// under the sanitizers), saved as a new ".key" file of the current folder.
inline std::string save_shared_rsa_key() {
  static EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_RSA, 2048);
  vorna_string* name = vorna_cert_save_key("account", key);
  std::string text = name ? vorna_string_text(name) : "";
  if (name) vorna_object_release(name);
  return text;
}

// The bytes of a base64url text.
inline std::string decode_b64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  vorna_string* in = vorna_string_new(text.c_str());
  vorna_string* out = vorna_string_new(nullptr);
  vorna_codec_base64_decode(out, in);
  std::string bytes(vorna_string_view(out));
  vorna_object_release(in);
  vorna_object_release(out);
  return bytes;
}

// A member of a JWS body, still in base64url.
inline std::string jws_member(const std::string& jws, const std::string& name) {
  size_t start = jws.find("\"" + name + "\":\"") + name.size() + 4;
  return jws.substr(start, jws.find('"', start) - start);
}

// The decoded protected header and payload of a JWS body a test sent.
inline std::string protected_header(const std::string& jws) { return decode_b64url(jws_member(jws, "protected")); }
inline std::string jws_payload(const std::string& jws) { return decode_b64url(jws_member(jws, "payload")); }

}  // namespace vorna_test

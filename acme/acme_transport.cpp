/*
 * Carries ACME calls from a payload to a signed HTTP exchange and back. A post loads the directory
 * once, picks its target, makes sure a nonce is stored, signs the body and sends it through the
 * fetch routine of the context. The context is the shared state: answers that bring a new nonce
 * replace the stored one, and a problem document replaces the last one. Init must succeed before
 * the first exchange, and the caller supplies the fetch routine separately.
 */
#include "acme/acme_transport.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "acme/acme_json.h"
#include "acme/acme_log.h"
#include "acme/certtool.h"
#include "runtime/ascii.h"
#include "runtime/codec.h"
#include "runtime/error.h"
#include "runtime/nvlist.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

constexpr const char* user_agent = "VornaACMEClient/0.1";
constexpr uint32_t exchange_timeout_ms = 60000;
constexpr uint32_t redirect_budget = 16;
constexpr const char* bad_nonce = "urn:ietf:params:acme:error:badNonce";

struct error_row {
  uint32_t code;
  const char* name;
  const char* text;
};
// A row with a null text falls back to a numbered message in the error text function, so code 8
// reads "Protocol Error #8".
constexpr error_row error_table[] = {
    {VORNA_ACME_ERROR_BAD_JSON, "ACME_ERROR_BAD_JSON", "Bad JSON"},
    {VORNA_ACME_ERROR_BAD_DIRECTORY, "ACME_ERROR_BAD_DIRECTORY",
     "Bad ACME directory - Possible ACME protocol version mismatch"},
    {VORNA_ACME_ERROR_BAD_POST_URL, "ACME_ERROR_BAD_POST_URL", "Bad POST resource URL"},
    {VORNA_ACME_ERROR_NO_KID, "ACME_ERROR_NO_KID", "No reported KID"},
    {VORNA_ACME_ERROR_OTHER, "ACME_ERROR_OTHER", nullptr},
};

const error_row* error_row_of(uint32_t code) {
  for (const auto& row : error_table)
    if (row.code == code) return &row;
  return nullptr;
}

// HTTP header names need the case-insensitive kind of list, while member names of JSON documents
// are case-sensitive.
vorna::ref<vorna_nvlist> new_list(bool case_sensitive) {
  return vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(case_sensitive ? 1 : 0));
}
vorna::ref<vorna_string> new_string() { return vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr)); }

// The text is copied, so it stays usable after the list is cleared for the next exchange. A
// missing header and an empty one look the same to the caller.
std::string header_value(vorna_nvlist* headers, const char* name) {
  vorna_string* value = headers ? vorna_nvlist_peek(headers, name) : nullptr;
  return value ? std::string(vorna_string_view(value)) : std::string();
}

// Authorities send "application/problem+json" with parameters and in any
// case; the media type alone decides.
bool is_problem_type(std::string_view content_type) {
  // Without a semicolon find returns npos and the whole value is kept. "Application/Problem+JSON ;
  // charset=utf-8" is cut to the media type and a blank, which the loops below strip before the
  // comparison.
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
    content_type.remove_suffix(1);
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t'))
    content_type.remove_prefix(1);
  return vorna_ascii_iequals(content_type, "application/problem+json");
}

// Gives the base64url form of the big-endian bytes without leading zero bytes, as a JWK wants
// them. The common exponent 65537 is the bytes 01 00 01 and becomes "AQAB".
std::string bignum_b64url(EVP_PKEY* key, const char* parameter) {
  // Starting from null makes OpenSSL allocate the number, which then has to be freed here.
  BIGNUM* number = nullptr;
  if (!EVP_PKEY_get_bn_param(key, parameter, &number)) return {};
  std::vector<unsigned char> bytes(size_t(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  BN_free(number);
  return vorna_acme_b64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string rs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  // The first EVP_DigestSign call has no buffer and only reports the largest size of a signature.
  // The second writes the signature and sets the real length, which is why length and not the size
  // of the vector bounds the result.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return {};
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(md.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return {};
  return vorna_acme_b64url(std::string_view(reinterpret_cast<const char*>(signature.data()), length));
}

// The JWS body of a request, or empty when it cannot be signed.
std::string sign_request(vorna_acme_context* context, const std::string& url, std::string_view payload) {
  std::string header = "{\"alg\":\"RS256\",";
  // The header names the key in one of two ways: by account URL once that is known, else by the
  // full JWK, as for a request that creates the account. The JWK is already JSON and goes in
  // unquoted, while the account URL is quoted.
  if (!context->kid.empty()) {
    header += "\"kid\":";
    vorna_acme_json_quote(header, context->kid);
  } else if (!context->jwk.empty()) {
    header += "\"jwk\":" + context->jwk;
  } else {
    return {};
  }
  header += ",\"nonce\":";
  vorna_acme_json_quote(header, context->nonce);
  header += ",\"url\":";
  vorna_acme_json_quote(header, url);
  header += '}';
  // The signature covers exactly this text, so the two parts sent below are cut out of it and not
  // encoded again. An empty payload leaves nothing after the dot, which is the form of a
  // POST-as-GET.
  std::string input = vorna_acme_b64url(header) + "." + vorna_acme_b64url(payload);
  std::string signature = rs256(context->key, input);
  if (signature.empty()) return {};
  {
    vorna_acme_log_scope scope(context->log, "JWS");
    vorna_acme_log_write(context->log, VORNA_ACME_LOG_JWS, "protected: [%s]", header.c_str());
    vorna_acme_log_write(context->log, VORNA_ACME_LOG_JWS, "payload: [%s]", std::string(payload).c_str());
  }
  // The base64url alphabet has no dot, so the first one found is the separator.
  size_t dot = input.find('.');
  return "{\"protected\":\"" + input.substr(0, dot) + "\",\"payload\":\"" + input.substr(dot + 1) +
         "\",\"signature\":\"" + signature + "\"}";
}

void log_headers(vorna_acme_log* log, vorna_nvlist* headers) {
  uint32_t count = headers ? vorna_nvlist_count(headers) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The name comes as an owned reference and is released on each pass, while the value is only
    // peeked at and stays with the list.
    vorna::ref<vorna_string> name = vorna::ref<vorna_string>::adopt(vorna_nvlist_name_at(headers, i));
    vorna_string* value = vorna_nvlist_peek_value_at(headers, i);
    vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "[%s]: [%s]", name ? vorna_string_text(name.get()) : "",
                         value ? vorna_string_text(value) : "");
  }
}

// One exchange through the fetch routine; 1 when an answer came.
int http_request(vorna_acme_context* context, const char* verb, const std::string& url, const std::string& body,
                 uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
                 vorna_acme_errors* errors) {
  vorna_acme_log* log = context->log;
  // Push and pop are written out here because this section has to end before the failure or the
  // answer is logged; each way out before that point needs its own pop.
  vorna_acme_log_push(log, "HTTPRequest");
  vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "URL: [%s]", url.c_str());
  vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "VERB: [%s]", verb);
  auto headers = new_list(false);
  if (!headers) {
    vorna_acme_log_pop(log);
    errors->transport = ENOMEM;
    return 0;
  }
  vorna_nvlist_add(headers.get(), "User-Agent", user_agent);
  if (!context->accept_language.empty())
    vorna_nvlist_add(headers.get(), "Accept-Language", context->accept_language.c_str());
  if (!body.empty()) vorna_nvlist_add(headers.get(), "Content-Type", "application/jose+json");
  log_headers(log, headers.get());
  if (!body.empty()) vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "REQUESTBODY: [%s]", body.c_str());
  uint32_t resolver_error = 0;
  // Cleared first, so that an error left by earlier work is not reported as the cause of this
  // failure.
  vorna_error_set(0);
  // A missing fetch routine counts as a failed exchange and ends in the unknown error below.
  int ok = context->fetch &&
           context->fetch(verb, url.c_str(), headers.get(), body.data(), body.size(), exchange_timeout_ms,
                          exchange_timeout_ms, status, response_headers, response_body, redirect_budget,
                          &resolver_error, context->proxy) == 1;
  vorna_acme_log_pop(log);
  if (!ok) {
    // The resolver's error goes first, then the runtime error, then the unknown error. A failure
    // thus leaves a transport code other than 0, which loading the directory relies on to tell it
    // from an answer with a problem document.
    errors->transport = resolver_error ? resolver_error : vorna_error_get();
    if (!errors->transport) errors->transport = VORNA_ERROR_UNKNOWN;
    char text[256];
    vorna_error_text(errors->transport, text, sizeof text);
    vorna_acme_log_write(log, VORNA_ACME_LOG_ERRORS, "Failed to make HTTP request to %s (Error 0x%x : %s)\n",
                         url.c_str(), errors->transport, text);
    return 0;
  }
  vorna_acme_log_scope scope(log, "HTTPResponse");
  vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "Status = %d", int(*status));
  log_headers(log, response_headers);
  vorna_acme_log_write(log, VORNA_ACME_LOG_HTTP, "RESPONSEBODY = [%s]", vorna_string_text(response_body));
  return 1;
}

// One attempt with problem recognition and the nonce taken over.
int request(vorna_acme_context* context, const char* verb, const std::string& url, const std::string& body,
            uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
            vorna_acme_errors* errors) {
  // Both error fields, the headers and the body are emptied first, so a second attempt with the
  // same lists does not mix two answers.
  errors->acme = 0;
  errors->transport = 0;
  vorna_nvlist_remove_range(response_headers, 0, vorna_nvlist_count(response_headers));
  vorna_string_clear(response_body);
  if (!http_request(context, verb, url, body, status, response_headers, response_body, errors)) return 0;
  // Only a status of 400 or more with the problem media type counts as a protocol error. Another
  // answer, such as a 500 with an HTML page, still returns 1, so callers have to look at the
  // status themselves.
  if (*status >= 400 && is_problem_type(header_value(response_headers, "Content-Type"))) {
    if (!context->problem) context->problem = vorna_nvlist_new(1);
    if (context->problem) {
      // The list is reused between problems and must be emptied, or members of an older document
      // would show through.
      vorna_nvlist_remove_range(context->problem, 0, vorna_nvlist_count(context->problem));
      vorna_acme_json_parse(vorna_string_text(response_body), vorna_string_length(response_body), context->problem);
    }
    errors->acme = VORNA_ACME_ERROR_OTHER;
  }
  // Taken from problem answers too. The retry after a bad nonce depends on this, since the refusal
  // itself normally brings the fresh nonce.
  std::string nonce = header_value(response_headers, "Replay-Nonce");
  if (!nonce.empty()) context->nonce = nonce;
  return errors->acme == 0 ? 1 : 0;
}

// The error code is tested because the stored problem outlives its exchange. Without that test, a
// plain 400 could be judged by an older document.
bool is_bad_nonce(vorna_acme_context* context, uint16_t status, const vorna_acme_errors& errors) {
  return status == 400 && errors.acme == VORNA_ACME_ERROR_OTHER &&
         vorna_acme_json_get(context->problem, "type") == bad_nonce;
}

// A scratch answer for callers that pass no lists.
struct answer {
  vorna::ref<vorna_nvlist> headers = new_list(false);
  vorna::ref<vorna_string> body = new_string();
};

}  // namespace

std::string vorna_acme_b64url(std::string_view bytes) {
  auto out = new_string();
  if (!out || !vorna_codec_base64_append(out.get(), bytes.data(), bytes.size(), 0, 1, 0)) return {};
  return std::string(vorna_string_view(out.get()));
}

// The digest has 32 bytes, so the result is 43 characters long without padding. Empty on failure.
std::string vorna_acme_sha256_b64url(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return vorna_acme_b64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string vorna_acme_jwk(EVP_PKEY* key) {
  if (!key || !EVP_PKEY_is_a(key, "RSA")) return {};
  std::string e = bignum_b64url(key, OSSL_PKEY_PARAM_RSA_E);
  std::string n = bignum_b64url(key, OSSL_PKEY_PARAM_RSA_N);
  if (e.empty() || n.empty()) return {};
  // Member order and the lack of white space matter: the thumbprint is the hash of exactly this
  // text, and the standard form sorts the members by name.
  return "{\"e\":\"" + e + "\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}";
}

std::string vorna_acme_json_get(vorna_nvlist* json, const char* path) {
  vorna_string* value = json ? vorna_nvlist_peek(json, path) : nullptr;
  return value ? std::string(vorna_string_view(value)) : std::string();
}

// Tells a member with an empty value from a missing one, which the getter above cannot do.
bool vorna_acme_json_has(vorna_nvlist* json, const char* path) {
  return json && vorna_nvlist_find(json, path, 0, 1) >= 0;
}

int vorna_acme_context_init(vorna_acme_context* context, const char* directory_url, const char* key_file,
                            vorna_acme_log* log, const char* accept_language) {
  // Releases the former contents first, so the context must already be a constructed one. The
  // arguments must not point into its own strings, which are emptied here before they are read.
  vorna_acme_context_free(context);
  context->log = log;
  context->accept_language = accept_language ? accept_language : "";
  if (directory_url) context->directory_url = directory_url;
  if (key_file && *key_file) context->key = vorna_cert_load_pkey(key_file);
  // Each step needs the one before: the JWK comes from the key and the thumbprint from the JWK. A
  // key that is not RSA gives an empty JWK and so fails the test below.
  if (context->key) context->jwk = vorna_acme_jwk(context->key);
  if (!context->jwk.empty()) context->thumbprint = vorna_acme_sha256_b64url(context->jwk);
  if (context->directory_url.empty() || !context->key || context->jwk.empty() || context->thumbprint.empty()) {
    vorna_acme_context_free(context);
    return 0;
  }
  return 1;
}

// URL and key are enough to test, because init empties the context when the JWK or the thumbprint
// is missing.
int vorna_acme_context_is_usable(const vorna_acme_context* context) {
  return !context->directory_url.empty() && context->key ? 1 : 0;
}

void vorna_acme_context_free(vorna_acme_context* context) {
  context->directory_url.clear();
  if (context->key) EVP_PKEY_free(context->key);
  // Set to null so that a second call, such as the one at the start of init, does not free the key
  // again.
  context->key = nullptr;
  context->jwk.clear();
  context->thumbprint.clear();
  context->kid.clear();
  context->nonce.clear();
  vorna_drop(context->directory);
  vorna_drop(context->problem);
}

int vorna_acme_load_directory(vorna_acme_context* context, vorna_acme_errors* errors) {
  errors->transport = 0;
  errors->acme = 0;
  // The directory is fetched once and kept until the context is freed. Both error fields are still
  // reset on this short path.
  if (context->directory) return 1;
  answer got;
  uint16_t status = 0;
  if (!got.headers || !got.body) {
    errors->transport = ENOMEM;
    return 0;
  }
  // The result is ignored on purpose of the checks below: an answer that is a problem document
  // goes on to the parser and normally fails there for want of the required entries, while a
  // failed transport ends the call.
  request(context, "GET", context->directory_url, {}, &status, got.headers.get(), got.body.get(), errors);
  if (errors->transport) return 0;
  auto directory = new_list(true);
  if (!directory) {
    errors->transport = ENOMEM;
    return 0;
  }
  if (!vorna_acme_json_parse(vorna_string_text(got.body.get()), vorna_string_length(got.body.get()),
                             directory.get())) {
    errors->acme = VORNA_ACME_ERROR_BAD_JSON;
    return 0;
  }
  // Only these three entries are required. A post to another entry finds out for itself whether
  // the directory has it.
  for (const char* entry : {"newNonce", "newOrder", "newAccount"}) {
    if (!vorna_acme_json_has(directory.get(), entry)) {
      errors->acme = VORNA_ACME_ERROR_BAD_DIRECTORY;
      return 0;
    }
  }
  // Removes a code that the exchange may have set, since the directory has proved complete.
  errors->acme = 0;
  // Ownership passes to the context here, after the last check, so a rejected document is never
  // kept and the next call fetches again.
  context->directory = directory.release();
  return 1;
}

int vorna_acme_ensure_nonce(vorna_acme_context* context, vorna_acme_errors* errors) {
  // With a stored nonce there is no exchange, and the error fields keep their values.
  if (!context->nonce.empty()) return 1;
  if (!vorna_acme_load_directory(context, errors)) return 0;
  answer got;
  uint16_t status = 0;
  if (!got.headers || !got.body) return 0;
  request(context, "HEAD", vorna_acme_json_get(context->directory, "newNonce"), {}, &status, got.headers.get(),
          got.body.get(), errors);
  // Success is judged by the nonce alone, whatever the status of the answer. The request has
  // stored it in the context if the header was there.
  return context->nonce.empty() ? 0 : 1;
}

int vorna_acme_post(vorna_acme_context* context, const char* directory_entry, const char* url, const char* payload,
                    uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
                    vorna_acme_errors* errors) {
  if (!vorna_acme_load_directory(context, errors)) return 0;
  // A named entry that the directory lacks gives an empty target and the bad URL error; it does
  // not fall back to the URL or the account URL.
  std::string target = directory_entry ? vorna_acme_json_get(context->directory, directory_entry)
                       : url           ? std::string(url)
                                       : context->kid;
  if (target.empty()) {
    errors->acme = VORNA_ACME_ERROR_BAD_POST_URL;
    return 0;
  }
  answer scratch;
  if (!response_headers) response_headers = scratch.headers.get();
  if (!response_body) response_body = scratch.body.get();
  if (!response_headers || !response_body) {
    errors->transport = ENOMEM;
    return 0;
  }
  // A null payload and an empty one are the same and make the request a POST-as-GET.
  std::string text = payload ? payload : "";
  // At most two attempts. The body is built inside the loop because the nonce is part of the
  // signed header: after a refusal with a bad nonce the second pass signs again with the new one.
  // Other failures return at once, and the second pass returns whatever it got.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!vorna_acme_ensure_nonce(context, errors)) return 0;
    std::string body = sign_request(context, target, text);
    if (body.empty()) {
      errors->transport = VORNA_ERROR_UNKNOWN;
      return 0;
    }
    int ok = request(context, "POST", target, body, status, response_headers, response_body, errors);
    if (ok || attempt == 1 || !is_bad_nonce(context, *status, *errors)) return ok;
  }
  return 0;
}

int vorna_acme_post_as_get(vorna_acme_context* context, const char* url, uint16_t* status,
                           vorna_nvlist* response_headers, vorna_string* response_body, vorna_acme_errors* errors) {
  return vorna_acme_post(context, nullptr, url, nullptr, status, response_headers, response_body, errors);
}

int vorna_acme_poll_status(vorna_acme_context* context, const char* url, const char* waiting_a, const char* waiting_b,
                           std::string* status_out, vorna_nvlist* json, vorna_acme_errors* errors) {
  answer got;
  // The caller's list is used directly, so it holds the parsed document even when the result is 0
  // because the resource is still waiting.
  auto scratch = json ? vorna::ref<vorna_nvlist>::borrow(json) : new_list(true);
  if (!got.headers || !got.body || !scratch) return 0;
  uint16_t status = 0;
  if (!vorna_acme_post_as_get(context, url, &status, got.headers.get(), got.body.get(), errors)) return 0;
  vorna_nvlist_remove_range(scratch.get(), 0, vorna_nvlist_count(scratch.get()));
  vorna_acme_json_parse(vorna_string_text(got.body.get()), vorna_string_length(got.body.get()), scratch.get());
  if (!vorna_acme_json_has(scratch.get(), "status")) return 0;
  std::string value = vorna_acme_json_get(scratch.get(), "status");
  // With "pending" and "processing" as waiting values, "processing" gives 0 and "valid" gives 1. A
  // null first value makes an empty status count as waiting. Both error fields are 0 at this
  // point, which sets waiting apart from a failed exchange.
  if (value == (waiting_a ? waiting_a : "") || (waiting_b && value == waiting_b)) return 0;
  *status_out = value;
  return 1;
}

const char* vorna_acme_error_name(uint32_t code) {
  if (code == 0) return "";
  const error_row* row = error_row_of(code);
  // Code 0 gives an empty name, and a code without a row gets a fixed one, so the result is never
  // null.
  return row ? row->name : "ACME_ERROR_UNKNOWN";
}

void vorna_acme_error_text(std::string& out, uint32_t code) {
  if (code == 0) return;
  const error_row* row = error_row_of(code);
  std::string text;
  if (row && row->text) {
    text = row->text;
  } else {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "Protocol Error #%d", int(code));
    text = buffer;
  }
  // Appending code 1 to an empty string gives "Bad JSON"; appending code 4 after it gives "Bad
  // JSON[No reported KID]".
  out += out.empty() ? text : "[" + text + "]";
}

void vorna_acme_error_text(vorna_string* out, uint32_t code) {
  // Works on a copy and writes the whole text back, so both overloads share one set of rules.
  std::string text(vorna_string_view(out));
  vorna_acme_error_text(text, code);
  vorna_string_assign_text(out, text.c_str());
}

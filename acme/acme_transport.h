// The protocol layer of the ACME client: the context one order works in
// (directory, account key with its JWK and thumbprint, account URL, nonce,
// last problem document), JWS-signed POST and POST-as-GET with one retry on
// a bad nonce, polling of a resource's status, and the client's error codes.
// Requests leave through the outgoing HTTP client's fetch routine, which the
// context is given; nothing here knows the server's transactions.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/outgoing.h"

struct vorna_acme_log;
struct vorna_nvlist;
struct vorna_string;

// Client error codes.
enum : uint32_t {
  VORNA_ACME_ERROR_NONE = 0,
  VORNA_ACME_ERROR_BAD_JSON = 1,
  VORNA_ACME_ERROR_BAD_DIRECTORY = 2,
  VORNA_ACME_ERROR_BAD_POST_URL = 3,
  VORNA_ACME_ERROR_NO_KID = 4,
  VORNA_ACME_ERROR_OTHER = 8,
};

// The two error fields every exchange overwrites: the runtime error of the
// HTTP client and the client error code.
struct vorna_acme_errors {
  uint32_t transport = 0;
  uint32_t acme = 0;
};

struct vorna_acme_context {
  std::string directory_url;
  EVP_PKEY* key = nullptr;  // RSA only
  std::string jwk;
  std::string thumbprint;  // base64url
  std::string kid;         // the account URL, empty until known
  std::string nonce;       // empty when none is stored
  vorna_nvlist* directory = nullptr;  // flattened, case-sensitive names
  vorna_nvlist* problem = nullptr;    // the last problem document
  vorna_acme_log* log = nullptr;
  std::string accept_language;
  const vorna_httpclient_proxy* proxy = nullptr;
  vorna_httpclient_fetch_fn fetch = nullptr;
};

// Fills the directory URL and the key (loaded from the certificates
// folder) with its JWK and thumbprint, takes the log and the language, and
// empties the rest. 1 when directory, key, JWK and thumbprint all exist;
// else the context is emptied and not usable.
int vorna_acme_context_init(vorna_acme_context* context, const char* directory_url, const char* key_file,
                            vorna_acme_log* log, const char* accept_language);
int vorna_acme_context_is_usable(const vorna_acme_context* context);
// Releases what the context owns; log, proxy and fetch routine stay.
void vorna_acme_context_free(vorna_acme_context* context);

int vorna_acme_load_directory(vorna_acme_context* context, vorna_acme_errors* errors);
int vorna_acme_ensure_nonce(vorna_acme_context* context, vorna_acme_errors* errors);
// Signed POST to the directory entry of that name, else the URL, else the
// account URL. 1 on an answer without a problem document.
int vorna_acme_post(vorna_acme_context* context, const char* directory_entry, const char* url, const char* payload,
                    uint16_t* status, vorna_nvlist* response_headers, vorna_string* response_body,
                    vorna_acme_errors* errors);
int vorna_acme_post_as_get(vorna_acme_context* context, const char* url, uint16_t* status,
                           vorna_nvlist* response_headers, vorna_string* response_body, vorna_acme_errors* errors);
// POST-as-GET of a resource flattened into the list (cleared first) or a
// scratch one. 1 with its "status" in *status_out when that member exists and
// is neither waiting status; 0 on failure, without a status, or while
// waiting.
int vorna_acme_poll_status(vorna_acme_context* context, const char* url, const char* waiting_a, const char* waiting_b,
                           std::string* status_out, vorna_nvlist* json, vorna_acme_errors* errors);

const char* vorna_acme_error_name(uint32_t code);
// Appends the code's text, in "[...]" when the string already has text.
void vorna_acme_error_text(vorna_string* out, uint32_t code);
void vorna_acme_error_text(std::string& out, uint32_t code);

// base64url (no padding) of bytes, and of the SHA-256 digest of a text.
std::string vorna_acme_b64url(std::string_view bytes);
std::string vorna_acme_sha256_b64url(std::string_view text);
// The JWK of an RSA key ({"e":...,"kty":"RSA","n":...}, no white space);
// empty for other keys.
std::string vorna_acme_jwk(EVP_PKEY* key);

// A value of a flattened document, empty when absent.
std::string vorna_acme_json_get(vorna_nvlist* json, const char* path);
bool vorna_acme_json_has(vorna_nvlist* json, const char* path);

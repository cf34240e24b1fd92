// Keys and certificates: the PEM files of the certificates folder
// ("kcstore/" under the configuration root), RSA and EC key generation,
// certificate requests, self-signed certificates, validity and the texts the
// console shows for them.
//
// Nothing here keeps state besides the folder's path, so any thread may call
// any operation. No operation reports on its own: a cryptographic failure
// leaves its reason in the thread's OpenSSL error queue (read it with
// vorna_cert_append_errors after a vorna_cert_clear_errors), a file failure
// in the thread's last error. Results are new: strings and chains go with
// vorna_object_release, keys, requests and memory BIOs with OpenSSL's own
// free routines.
#pragma once

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>

struct vorna_array;
struct vorna_datetime;
struct vorna_file;
struct vorna_recarray;
struct vorna_string;

// File name suffixes; the name before them is "%08x" of a counter.
constexpr const char* VORNA_CERT_KEY_SUFFIX = ".key";
constexpr const char* VORNA_CERT_CHAIN_SUFFIX = ".crt";
constexpr const char* VORNA_CERT_ACME_SUFFIX = ".acme.crt";

// Key type codes of vorna_cert_generate_key.
enum : uint32_t {
  VORNA_CERT_KEY_DSA = 0,  // refused
  VORNA_CERT_KEY_RSA = 1,
  VORNA_CERT_KEY_EC = 2,
};

// Selectors of vorna_cert_describe.
enum : uint32_t {
  VORNA_CERT_DESCRIBE_NOT_AFTER = 0,
  VORNA_CERT_DESCRIBE_COMMON_NAME = 1,
};

// Forms of vorna_cert_to_pem.
enum : int {
  VORNA_CERT_FORM_PEM = 0,
  VORNA_CERT_FORM_DER = 1,
};

// ---- The certificates folder ------------------------------------------------

// Sets the folder every bare file name lives in; a "/" is added when the
// text does not end with one. Called once by the process's path set-up
// before any file is handled; until then the folder is "kcstore/" of the
// working directory.
int vorna_cert_set_store_path(const char* folder);
// Appends the folder and then the bare name to the string.
int vorna_cert_append_store_path(vorna_string* path, const char* name);

// Creates a file under a name no file has: "%08x" of a counter starting at
// the current second, then the suffix. The string receives the bare name.
// Open for writing, mode 0600; null with the system error when the folder
// cannot take the file.
vorna_file* vorna_cert_new_file(const char* suffix, vorna_string* name);
// Writes the bytes into a file beside the path, flushes it to the disk and
// renames it over the path, mode 0600: the path holds its old content or
// all of the new one, never a part. 1 on success; else 0 with the system
// error, and the path is left as it was.
int vorna_cert_replace_file(const char* path, const void* bytes, uint64_t length);
// The bytes as a new file of the certificates folder under a name made as
// vorna_cert_new_file makes it; the bare name, or null (and no file) when
// they could not all be written.
vorna_string* vorna_cert_save_new_text(const char* suffix, const void* bytes, uint64_t length);
// The most bytes a key or certificate file may hold; PEM files are a few KiB.
constexpr uint64_t VORNA_CERT_FILE_MOST_BYTES = 1024 * 1024;
// The whole file in a memory BIO, or null when it cannot be opened or read:
// the system error, EINVAL when it is no regular file (a FIFO, a device, a
// folder) and EFBIG when it holds more than VORNA_CERT_FILE_MOST_BYTES.
BIO* vorna_cert_read_file(const char* name);

// ---- Private keys --------------------------------------------------------------

// Reads unencrypted PEM (PKCS#8, traditional RSA or EC); no pass phrase is
// ever supplied. Other PEM blocks before the key are skipped.
EVP_PKEY* vorna_cert_load_pkey(const char* name);
EVP_PKEY* vorna_cert_parse_key_text(const char* pem);
// Appends the key as unencrypted PKCS#8 PEM; 0 for no key.
int vorna_cert_key_to_pem(EVP_PKEY* key, vorna_string* out);
// Writes the key into a new ".key" file and answers its bare name; null
// when it could not be written whole.
vorna_string* vorna_cert_save_key(const char* display_name, EVP_PKEY* key);
// The PEM text of the key in the file, or null.
vorna_string* vorna_cert_key_file_text(const char* name);
// "RSA 2048 bits", "EC 384 bits", "Unknown ..." or "Bad key".
vorna_string* vorna_cert_describe_key(const char* name);
// RSA: exponent 65537 and the bits given. EC: P-384 for 384 bits, P-256 for
// any other size. Other types fail.
EVP_PKEY* vorna_cert_generate_key(uint32_t type, uint32_t bits);

// ---- Certificate chains ----------------------------------------------------------
// A chain is a record array of X509 pointers, end-entity first, that frees
// them with itself. No chain is ever empty: finding nothing gives null.

vorna_recarray* vorna_cert_chain_create();
// Takes over the caller's reference to the certificate, also on failure.
int vorna_cert_chain_append(vorna_recarray* chain, X509* certificate);
X509* vorna_cert_chain_at(vorna_recarray* chain, uint32_t index);  // lent

vorna_recarray* vorna_cert_load_chain(const char* name);
vorna_recarray* vorna_cert_parse_chain_text(const char* pem);
// Writes every certificate as PEM, in order, into a new ".crt" file and
// answers its bare name; null when it could not be written whole.
vorna_string* vorna_cert_save_chain(const char* display_name, vorna_recarray* chain);
// 1 when the chain's first certificate carries the key's public half.
int vorna_cert_chain_matches_key(vorna_recarray* chain, EVP_PKEY* key);
// OpenSSL's print of every certificate of the file; empty when none.
vorna_string* vorna_cert_chain_text(const vorna_string* name);
// Of the file's first certificate: its end of validity as OpenSSL prints it
// ("Dec 31 23:59:59 2029 GMT") or the bytes of its first CN; empty when
// there is no certificate or for another selector.
vorna_string* vorna_cert_describe(const vorna_string* name, uint32_t selector);
// Sets the date-time to the end of the first certificate's validity, or to
// now when it is expired or not yet valid; the total validity in seconds
// goes to the optional out value (0 when unknown). 1 when the date was set.
int vorna_cert_chain_validity(vorna_recarray* chain, vorna_datetime* end, uint32_t* total);

// ---- Requests and self-signed certificates -----------------------------------------

// "sha1", "sha256" or "sha2", "sha384", "sha512", in any case; SHA-256 for
// any other name or none.
const EVP_MD* vorna_cert_digest_by_name(const char* name);
// A critical subjectAltName of one DNS name per non-empty string of the
// list from the start index on; null when none or on failure.
X509_EXTENSION* vorna_cert_san_extension(vorna_array* names, uint32_t start);
// Fills the serial with 64 random bits, the top one set.
int vorna_cert_random_serial(ASN1_INTEGER* serial);

// A certificate made from the key in the file, its own issuer, valid from
// the moment it is made. The host names (strings; empty ones skipped) go
// into a subjectAltName. A chain of that one certificate, or null.
vorna_recarray* vorna_cert_make_self_signed(const char* key_name, const char* common_name, const char* email,
                                            const char* organization, const char* organization_unit,
                                            const char* country, const char* locality, const char* state,
                                            vorna_array* names, const char* digest);
// A signed request; without a CN the first host name is the CN and the rest
// form the subjectAltName. Null without a key, or without a CN and names.
X509_REQ* vorna_cert_make_csr(EVP_PKEY* key, const char* common_name, const char* email, const char* organization,
                              const char* organization_unit, const char* country, const char* locality,
                              const char* state, vorna_array* names, const char* digest);
// Appends the request as PEM or as DER bytes.
int vorna_cert_to_pem(vorna_string* out, X509_REQ* request, int form);

// ---- The error queue ------------------------------------------------------------------

void vorna_cert_clear_errors();
// Appends the most recent queued error as "reason - function - code" (code
// in hexadecimal, missing texts left out), then empties the queue. Nothing
// when the queue is empty.
void vorna_cert_append_errors(vorna_string* out);

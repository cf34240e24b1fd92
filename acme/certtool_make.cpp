// Making keys, certificate requests and self-signed certificates, and
// reading a chain's validity.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <iterator>
#include <utility>

#include "acme/certtool.h"
#include "acme/certtool_parts.h"
#include "runtime/array.h"
#include "runtime/datetime.h"
#include "runtime/error.h"
#include "runtime/string.h"

using namespace vorna_cert;

namespace {

constexpr unsigned rsa_exponent = 65537;
// The emailAddress attribute of PKCS #9, given by number so that it does not depend on a name in
// OpenSSL's table.
constexpr const char* email_oid = "1.2.840.113549.1.9.1";
constexpr int64_t seconds_per_day = 86400;
// Self-signed certificates run at least to this end (2029-12-31 23:59:59
// UTC), and at least a year after they were made.
constexpr time_t self_signed_end = 1893455999;
// Takes over from the fixed end for certificates made after 2028-12-31 23:59:59 UTC: one made on
// 2029-07-01 runs to 2030-07-01.
constexpr time_t self_signed_least_span = 365 * seconds_per_day;

// Filled by position from seven strings of one type, so a changed field order would still compile
// and put texts under the wrong names. The texts are borrowed, and a null or empty one is left
// out.
struct subject_fields {
  const char* common_name;
  const char* email;
  const char* organization;
  const char* organization_unit;
  const char* country;
  const char* locality;
  const char* state;
};

bool has_text(const char* text) { return text && *text; }

// The text is lent by the string in the list and is good only as long as that string is.
const char* name_at(vorna_array* names, uint32_t index) {
  return vorna_string_text(static_cast<vorna_string*>(vorna_array_get(names, index)));
}

// Index of the first non-empty name from the start on, or the count.
uint32_t first_name_from(vorna_array* names, uint32_t start) {
  uint32_t count = vorna_array_count(names);
  while (start < count && !has_text(name_at(names, start))) ++start;
  return start;
}

// A missing text is a success without an entry. OpenSSL checks the length set for the field, so a
// country of "USA" fails, and the whole name with it.
bool add_entry(X509_NAME* name, const char* field, const char* text) {
  if (!has_text(text)) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text), -1, -1,
                                    0) == 1;
}

bool add_email(X509_NAME* name, const char* email) {
  if (!has_text(email)) return true;
  // The 1 accepts only the dotted number form. The name keeps its own copy of the object, so this
  // one is freed on return.
  owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(email_oid, 1));
  return oid && X509_NAME_add_entry_by_OBJ(name, oid.get(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(email), -1, -1, 0) == 1;
}

name_ptr make_name(const subject_fields& subject) {
  // The order here is the order of the entries in the encoded name; the email address follows
  // last.
  const std::pair<const char*, const char*> fields[] = {
      {"C", subject.country},      {"L", subject.locality},           {"ST", subject.state},
      {"O", subject.organization}, {"OU", subject.organization_unit}, {"CN", subject.common_name},
  };
  name_ptr name(X509_NAME_new());
  if (!name) return nullptr;
  for (const auto& [field, text] : fields)
    if (!add_entry(name.get(), field, text)) return nullptr;
  if (!add_email(name.get(), subject.email)) return nullptr;
  return name;
}

// The steps shared by both key types: the algorithm's own settings go in through set_up, which
// must run after the keygen init and before the generation. Any refused setting ends in null.
pkey_ptr generate(const char* algorithm, bool (*set_up)(EVP_PKEY_CTX*, uint32_t), uint32_t bits) {
  pkey_ctx_ptr context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 || !set_up(context.get(), bits)) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(context.get(), &key) <= 0) return nullptr;
  return pkey_ptr(key);
}

bool set_up_rsa(EVP_PKEY_CTX* context, uint32_t bits) {
  owned<BIGNUM, BN_free> exponent(BN_new());
  // The range check stands before the cast, so a size above INT_MAX fails instead of turning
  // negative. The context keeps its own copy of the exponent, and the local one is freed on
  // return.
  return exponent && BN_set_word(exponent.get(), rsa_exponent) && bits <= INT_MAX &&
         EVP_PKEY_CTX_set_rsa_keygen_bits(context, int(bits)) > 0 &&
         EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent.get()) > 0;
}

bool set_up_ec(EVP_PKEY_CTX* context, uint32_t bits) {
  // Any size but 384 falls to P-256, so 0, 256 and 521 all give the same curve.
  const char* curve = bits == 384 ? SN_secp384r1 : SN_X9_62_prime256v1;
  // The named form stores the curve by its identifier; keys with the curve's parameters spelled
  // out are refused by many TLS peers.
  return EVP_PKEY_CTX_set_group_name(context, curve) > 0 &&
         EVP_PKEY_CTX_set_ec_param_enc(context, OPENSSL_EC_NAMED_CURVE) > 0;
}

// Negative when "to" is the earlier time. A null time stands for now, and a time that cannot be
// compared gives 0.
int64_t seconds_between(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0, seconds = 0;
  if (!ASN1_TIME_diff(&days, &seconds, from, to)) return 0;
  // One and a half days come as 1 and 43200 and give 129600. The constant is 64 bits wide, so the
  // product does not overflow an int.
  return days * seconds_per_day + seconds;
}

// The certificate is valid from a day before it is made, so that a client
// whose clock is a little behind does not see it from the future; a fixed
// start in the past and a fixed end would give certificates made after that
// end an inverted, never valid period.
bool set_self_signed_validity(X509* certificate) {
  time_t now = time(nullptr);
  // The later of the two ends wins: a certificate made in mid 2028 still gets the fixed end, as a
  // year from then falls short of it.
  time_t end = std::max(self_signed_end, now + self_signed_least_span);
  return ASN1_TIME_set(X509_getm_notBefore(certificate), now - seconds_per_day) &&
         ASN1_TIME_set(X509_getm_notAfter(certificate), end);
}

bool add_configured_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  // There is no configuration behind the value, so it must be complete in itself and cannot refer
  // to a section.
  extension_ptr extension(X509V3_EXT_nconf_nid(nullptr, context, nid, value));
  // The certificate takes a copy, so the extension made here is freed on return; -1 puts it behind
  // those already there.
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The key identifiers resolve against the certificate itself, which is its
// own issuer; the subject key identifier must be there before the
// authority's refers to it.
bool add_self_signed_extensions(X509* certificate) {
  X509V3_CTX context;
  // Subject and issuer are the same certificate. Its public key, issuer name and serial must be
  // set by now, because the identifiers below are taken from them.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid,issuer:always"},
      {NID_basic_constraints, "CA:FALSE"},
  };
  for (const auto& [nid, value] : extensions)
    if (!add_configured_extension(certificate, &context, nid, value)) return false;
  return true;
}

// Frees the list only; its extensions have owners of their own.
void free_extension_list(STACK_OF(X509_EXTENSION) * list) { sk_X509_EXTENSION_free(list); }

bool add_request_names(X509_REQ* request, vorna_array* names, uint32_t start) {
  // No usable name is a success without an extension, so a request with a CN alone goes through.
  if (first_name_from(names, start) >= vorna_array_count(names)) return true;
  extension_ptr extension(vorna_cert_san_extension(names, start));
  if (!extension) return false;
  owned<STACK_OF(X509_EXTENSION), free_extension_list> list(sk_X509_EXTENSION_new_null());
  // The extensions are encoded into the request here, so both the list and the extension can be
  // freed on return.
  return list && sk_X509_EXTENSION_push(list.get(), extension.get()) && X509_REQ_add_extensions(request, list.get());
}

}  // namespace

// ---- Keys --------------------------------------------------------------------------

EVP_PKEY* vorna_cert_generate_key(uint32_t type, uint32_t bits) {
  switch (type) {
    case VORNA_CERT_KEY_RSA:
      return generate("RSA", set_up_rsa, bits).release();
    case VORNA_CERT_KEY_EC:
      return generate("EC", set_up_ec, bits).release();
    default:
      // The DSA code ends here too. This sets the thread's last error, while a failed generation
      // leaves its reason in OpenSSL's queue.
      vorna_error_set(EINVAL);
      return nullptr;
  }
}

// ---- Pieces of requests and certificates --------------------------------------------

const EVP_MD* vorna_cert_digest_by_name(const char* name) {
  static const std::pair<const char*, const EVP_MD* (*)()> digests[] = {
      {"sha1", EVP_sha1}, {"sha256", EVP_sha256}, {"sha2", EVP_sha256}, {"sha384", EVP_sha384}, {"sha512", EVP_sha512},
  };
  // "SHA256" and "sha2" both find SHA-256. A null name matches nothing and reaches the default
  // after the loop.
  for (const auto& [known, digest] : digests)
    if (name && strcasecmp(name, known) == 0) return digest();
  return EVP_sha256();
}

X509_EXTENSION* vorna_cert_san_extension(vorna_array* names, uint32_t start) {
  owned<GENERAL_NAMES, GENERAL_NAMES_free> list(GENERAL_NAMES_new());
  if (!list) return nullptr;
  // Steps from one non-empty name to the next: for "a.example", "" and "b.example" i is 0, then 2,
  // then 3, which is the count and ends the loop.
  for (uint32_t i = first_name_from(names, start); i < vorna_array_count(names); i = first_name_from(names, i + 1)) {
    const char* text = name_at(names, i);
    owned<ASN1_IA5STRING, ASN1_IA5STRING_free> dns(ASN1_IA5STRING_new());
    if (!dns || !ASN1_STRING_set(dns.get(), text, -1)) return nullptr;
    owned<GENERAL_NAME, GENERAL_NAME_free> entry(GENERAL_NAME_new());
    if (!entry) return nullptr;
    // The entry owns the string from here on, hence the release in the same call.
    GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
    if (!sk_GENERAL_NAME_push(list.get(), entry.get())) return nullptr;
    // Let go only after the push succeeded, when the list frees the entry; before that a failure
    // has to free it here.
    entry.release();
  }
  // An alternative name extension must hold at least one name, so an empty list gives null instead
  // of an empty extension.
  if (sk_GENERAL_NAME_num(list.get()) == 0) return nullptr;
  // The 1 marks the extension critical. The result is an encoded copy, independent of the list.
  return X509V3_EXT_i2d(NID_subject_alt_name, 1, list.get());
}

int vorna_cert_random_serial(ASN1_INTEGER* serial) {
  unsigned char bytes[8];
  if (!serial || RAND_bytes(bytes, sizeof bytes) != 1) return 0;
  // Puts the serial between 2^63 and 2^64 - 1, so it is never zero and always fills 64 bits. The
  // number stays positive; DER adds a leading zero byte for that.
  bytes[0] |= 0x80;
  owned<BIGNUM, BN_free> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the serial given, which lets the caller pass the one inside a certificate
  // directly.
  return number && BN_to_ASN1_INTEGER(number.get(), serial) ? 1 : 0;
}

// ---- Requests and self-signed certificates --------------------------------------------

vorna_recarray* vorna_cert_make_self_signed(const char* key_name, const char* common_name, const char* email,
                                            const char* organization, const char* organization_unit,
                                            const char* country, const char* locality, const char* state,
                                            vorna_array* names, const char* digest) {
  pkey_ptr key(vorna_cert_load_pkey(key_name));
  if (!key) return nullptr;
  x509_ptr certificate(X509_new());
  name_ptr name = make_name({common_name, email, organization, organization_unit, country, locality, state});
  // Version 2 means X.509 v3, the counting starting at zero; extensions need v3. The same name
  // goes in as subject and issuer, and each call takes its own copy.
  if (!certificate || !name || !X509_set_version(certificate.get(), 2) ||
      !X509_set_pubkey(certificate.get(), key.get()) || !X509_set_subject_name(certificate.get(), name.get()) ||
      !X509_set_issuer_name(certificate.get(), name.get()) || !set_self_signed_validity(certificate.get()) ||
      !vorna_cert_random_serial(X509_get_serialNumber(certificate.get())))
    return nullptr;
  if (vorna_array_count(names)) {
    // A certificate without its alternative names is still a certificate.
    extension_ptr alternative(vorna_cert_san_extension(names, 0));
    if (alternative) X509_add_ext(certificate.get(), alternative.get(), -1);
  }
  // Signing comes last, since the signature covers all that was set before and any later change
  // would make it invalid.
  if (!add_self_signed_extensions(certificate.get()) ||
      !X509_sign(certificate.get(), key.get(), vorna_cert_digest_by_name(digest)))
    return nullptr;
  auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_chain_create());
  // The certificate is given up even when the append fails, so releasing it here neither leaks it
  // nor frees it twice.
  if (!chain || !vorna_cert_chain_append(chain.get(), certificate.release())) return nullptr;
  return chain.release();
}

X509_REQ* vorna_cert_make_csr(EVP_PKEY* key, const char* common_name, const char* email, const char* organization,
                              const char* organization_unit, const char* country, const char* locality,
                              const char* state, vorna_array* names, const char* digest) {
  // Equals the count when no name has text, which the check below uses to refuse a request that
  // would name nothing.
  uint32_t first = first_name_from(names, 0);
  bool named = has_text(common_name);
  if (!key || (!named && first >= vorna_array_count(names))) {
    vorna_error_set(EINVAL);
    return nullptr;
  }
  // Without a CN the first host name is the CN. Every host name goes into
  // the subjectAltName all the same: authorities validate only those, and
  // refuse to finalize an order whose request leaves one of its names out.
  const char* cn = named ? common_name : name_at(names, first);
  // Starts at 0 even when the CN came from the list: with "", "a.example" and "b.example" and no
  // CN given, the CN is "a.example" and both names become alternatives.
  uint32_t alternatives_from = 0;
  request_ptr request(X509_REQ_new());
  name_ptr name = make_name({cn, email, organization, organization_unit, country, locality, state});
  // Version 0 is the only one defined for requests. The caller keeps the key; the signature is
  // again the last step, after the names are in.
  if (!request || !name || !X509_REQ_set_version(request.get(), 0) ||
      !X509_REQ_set_subject_name(request.get(), name.get()) || !X509_REQ_set_pubkey(request.get(), key) ||
      !add_request_names(request.get(), names, alternatives_from) ||
      !X509_REQ_sign(request.get(), key, vorna_cert_digest_by_name(digest)))
    return nullptr;
  return request.release();
}

int vorna_cert_to_pem(vorna_string* out, X509_REQ* request, int form) {
  if (!out || !request) return 0;
  bio_ptr bio = memory_bio();
  if (!bio) return 0;
  // Any form other than DER gives PEM. The encoding goes to memory first, so a failed one adds
  // nothing to the caller's string.
  int written =
      form == VORNA_CERT_FORM_DER ? i2d_X509_REQ_bio(bio.get(), request) : PEM_write_bio_X509_REQ(bio.get(), request);
  return written == 1 && append_bio(out, bio.get()) ? 1 : 0;
}

// ---- Validity ---------------------------------------------------------------------------

int vorna_cert_chain_validity(vorna_recarray* chain, vorna_datetime* end, uint32_t* total) {
  // Set before any check, so every early return and every unknown period leaves 0 there.
  if (total) *total = 0;
  X509* first = vorna_cert_chain_at(chain, 0);
  if (!first || !end) {
    vorna_error_set(EINVAL);
    return 0;
  }
  const ASN1_TIME* not_before = X509_get0_notBefore(first);
  const ASN1_TIME* not_after = X509_get0_notAfter(first);
  int64_t remaining = 0;
  // A null time stands for now.
  bool started = !not_before || seconds_between(not_before, nullptr) >= 0;
  // Stays 0 for a certificate that is expired or not yet valid, which makes the date come out as
  // now.
  if (not_after && started) remaining = std::max<int64_t>(0, seconds_between(nullptr, not_after));
  if (total && not_before && not_after) {
    int64_t span = seconds_between(not_before, not_after);
    // A period that ends before it starts leaves the total at 0, and one longer than 32 bits can
    // count is cut to the largest value.
    if (span >= 0) *total = uint32_t(std::min<int64_t>(span, UINT32_MAX));
  }
  // For a certificate begun 10 days ago with 80 to go, the remaining time is 6912000 seconds and
  // the total 7776000; the date is now plus the first.
  time_t at = time(nullptr) + time_t(remaining);
  return vorna_datetime_set_time(end, &at);
}

// The files of the certificates folder: unique names, reading and writing
// keys and chains, their descriptions, and the error queue's text.
#include "acme/certtool.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "acme/certtool_parts.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/file.h"
#include "runtime/string.h"

using namespace vorna_cert;

namespace {

// Bytes asked for per read in vorna_cert_read_file. It sizes a stack buffer and must fit an int,
// because BIO_write takes its length as one.
constexpr uint32_t read_chunk = 1024;

// Guards store_folder. Users copy the text out under the lock, so the lock is not held during file
// system calls.
std::mutex store_mutex;
// Ends with "/" at all times, because bare names are appended to it directly.
std::string store_folder = "kcstore/";

// Answers a copy: a reference would be read after the lock is gone, while another thread may be
// replacing the text.
std::string current_store_folder() {
  std::lock_guard<std::mutex> guard(store_mutex);
  return store_folder;
}

// Sets the thread's last error and yields a null pointer in one return statement. T cannot be
// deduced from the argument, so callers spell it out.
template <class T>
T* fail_null(uint32_t code) {
  vorna_error_set(code);
  return nullptr;
}

vorna::ref<vorna_string> store_path(const char* name) {
  auto path = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!path || !vorna_cert_append_store_path(path.get(), name)) return {};
  return path;
}

// Writes what the writer puts into a memory BIO into a new file; its bare
// name, or null when the file could not be written whole.
template <class Writer>
vorna_string* save_new_file(const char* suffix, Writer writer) {
  bio_ptr bio = memory_bio();
  if (!bio) return fail_null<vorna_string>(ENOMEM);
  // Encoding happens wholly in memory first, so a key or chain that cannot be encoded never
  // creates a file.
  if (!writer(bio.get())) return fail_null<vorna_string>(EINVAL);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length < 0) return fail_null<vorna_string>(ENOMEM);
  // The data still belongs to the BIO, which therefore has to live until this call has returned.
  return vorna_cert_save_new_text(suffix, data, uint64_t(length));
}

// A write cut short sets no errno of its own.
int last_error_or(int fallback) {
  int code = int(vorna_error_get());
  return code ? code : fallback;
}

// Closes the file on return in every case. On failure the file stays where it is, and
// vorna_cert_replace_file removes it.
bool write_flushed(const std::string& path, const void* bytes, uint64_t length) {
  auto file = vorna::ref<vorna_file>::adopt(vorna_file_open(path.c_str(), VORNA_FILE_CREATE_TRUNCATE, 0));
  if (!file) return false;
  // Clears an older error, so that a write cut short falls back to EIO below instead of reporting
  // an unrelated earlier failure.
  vorna_error_set(0);
  // The mode is narrowed to 0600 before the first byte is written, so key material does not land
  // in a file that others may read.
  if (::fchmod(file->record.fd, S_IRUSR | S_IWUSR) != 0) return vorna_error_set(uint32_t(errno)), false;
  if (!vorna_file_write(file.get(), bytes, length)) return vorna_error_set(uint32_t(last_error_or(EIO))), false;
  // The bytes must reach the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete content.
  if (::fsync(file->record.fd) != 0) return vorna_error_set(uint32_t(errno)), false;
  return true;
}

// A null BIO passes through as a null key, so callers can hand over a failed open unchecked and
// the file error stays as it was set.
EVP_PKEY* read_key(BIO* bio) { return bio ? PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr) : nullptr; }

// Certificates until no "CERTIFICATE" block is left. The failed read that
// ends a non-empty chain is no error worth keeping.
vorna_recarray* read_chain(BIO* bio) {
  if (!bio) return nullptr;
  auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_chain_create());
  if (!chain) return nullptr;
  for (;;) {
    // Each pass sets one mark and takes it off again on both ways out, which keeps the marks of an
    // outer caller intact.
    ERR_set_mark();
    X509* certificate = PEM_read_bio_X509(bio, nullptr, no_pass_phrase, nullptr);
    if (!certificate) {
      if (vorna_recarray_count(chain.get())) {
        // At least one certificate was read: the error that ended the loop is dropped, while
        // errors queued before the mark stay.
        ERR_pop_to_mark();
      } else {
        // Nothing was read at all: only the mark goes, and the reason stays in the queue for
        // vorna_cert_append_errors.
        ERR_clear_last_mark();
      }
      break;
    }
    ERR_clear_last_mark();
    // The append takes the certificate over even when it fails, so there is nothing to free here;
    // the chain frees those already in it.
    if (!vorna_cert_chain_append(chain.get(), certificate)) return nullptr;
  }
  // An empty chain is turned into null here, which is what lets callers treat any chain they get
  // as having a first certificate.
  return vorna_recarray_count(chain.get()) ? chain.release() : nullptr;
}

// The length -1 makes OpenSSL measure the text up to its terminator. The BIO reads the caller's
// text in place, so the text must outlive it.
BIO* memory_bio_of(const char* text) {
  if (!text) return fail_null<BIO>(EINVAL);
  return BIO_new_mem_buf(text, -1);
}

vorna::ref<vorna_recarray> chain_of_file(const vorna_string* name) {
  if (!name) return {};
  bio_ptr bio(vorna_cert_read_file(vorna_string_text(name)));
  return vorna::ref<vorna_recarray>::adopt(read_chain(bio.get()));
}

// The array hands over the address of the record, and the record is itself a pointer; hence the
// extra step to reach the certificate.
void release_certificate(void* record) { X509_free(*static_cast<X509**>(record)); }

const char* key_type_name(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "EC";
    default:
      return "Unknown";
  }
}

int append_common_name(vorna_string* out, X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The search starts behind the given index, so -1 finds the first CN of the subject.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // No CN counts as success with nothing appended; vorna_cert_describe then answers an empty text
  // instead of null.
  if (index < 0) return 1;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  // The bytes go out in the encoding the certificate holds, with their own length, because an
  // ASN.1 string may contain zero bytes.
  return vorna_string_append_bytes(out, ASN1_STRING_get0_data(data), uint64_t(ASN1_STRING_length(data)));
}

int append_not_after(vorna_string* out, X509* certificate) {
  bio_ptr bio = memory_bio();
  return bio && ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate)) && append_bio(out, bio.get());
}

}  // namespace

namespace vorna_cert {

// Looks at the BIO's memory without consuming it. The length is passed along because that memory
// need not end in a zero byte.
int append_bio(vorna_string* out, BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length < 0) return 0;
  return vorna_string_append_bytes(out, data, uint64_t(length));
}

// Given to the PEM readers so that an encrypted block fails at once. With no callback OpenSSL
// would ask for the pass phrase on the terminal and hold up the process.
int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace vorna_cert

// ---- The certificates folder ------------------------------------------------

int vorna_cert_set_store_path(const char* folder) {
  if (!folder || !*folder) {
    vorna_error_set(EINVAL);
    return 0;
  }
  std::string text = folder;
  // "/srv/certs" becomes "/srv/certs/", while "/srv/certs/" stays as it is. The text is finished
  // before the lock is taken.
  if (text.back() != '/') text += '/';
  std::lock_guard<std::mutex> guard(store_mutex);
  store_folder = std::move(text);
  return 1;
}

int vorna_cert_append_store_path(vorna_string* path, const char* name) {
  if (!path || !name) {
    vorna_error_set(EINVAL);
    return 0;
  }
  // When the second append fails, the folder is already in the string, so the string is of use
  // only after a 1.
  return vorna_string_append_text(path, current_store_folder().c_str()) && vorna_string_append_text(path, name);
}

vorna_file* vorna_cert_new_file(const char* suffix, vorna_string* name) {
  if (!suffix || !name) return fail_null<vorna_file>(EINVAL);
  std::string folder = current_store_folder();
  // An existing folder is fine; one that cannot be made shows at the create.
  vorna_file_mkdir(folder.c_str());
  // Only a starting point: at second 1700000000 the first name tried for a key is "6553f100.key",
  // and if that is taken, "6553f101.key".
  auto counter = uint32_t(time(nullptr));
  // Every number once at most: a full folder ends instead of going round.
  for (uint64_t attempt = 0; attempt <= UINT32_MAX; ++attempt, ++counter) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08" PRIx32, counter);
    std::string path = folder + digits + suffix;
    // The create itself decides whether the name is free, so two callers starting at the same
    // second cannot both get it.
    vorna_file* file = vorna_file_open(path.c_str(), VORNA_FILE_CREATE_NEW, 0);
    if (file) {
      if (vorna_string_assign_text(name, digits) && vorna_string_append_text(name, suffix)) return file;
      vorna_object_release(file);
      return nullptr;
    }
    // Only a taken name is worth another number. Any other error, such as a folder that cannot be
    // written, would repeat for every one of them.
    if (vorna_error_get() != EEXIST) return nullptr;
  }
  return nullptr;
}

int vorna_cert_replace_file(const char* path, const void* bytes, uint64_t length) {
  if (!path || !*path || (!bytes && length)) return vorna_error_set(EINVAL), 0;
  // The temporary file lies in the same folder as the target, since a rename replaces a file in
  // one step only within one file system.
  std::string temporary = std::string(path) + ".new";
  if (write_flushed(temporary, bytes, length)) {
    if (vorna_file_rename(temporary.c_str(), path)) return 1;
    vorna_error_set(uint32_t(errno));
  }
  // Saved before the unlink, which may set an error of its own, and put back afterwards so the
  // caller sees the first cause.
  int saved = last_error_or(EIO);
  vorna_file_unlink(temporary.c_str());
  vorna_error_set(uint32_t(saved));
  return 0;
}

vorna_string* vorna_cert_save_new_text(const char* suffix, const void* bytes, uint64_t length) {
  auto name = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!name) return fail_null<vorna_string>(ENOMEM);
  // The empty file reserves the name; the text then replaces it whole.
  if (!vorna::ref<vorna_file>::adopt(vorna_cert_new_file(suffix, name.get()))) return nullptr;
  auto path = store_path(vorna_string_text(name.get()));
  if (path && vorna_cert_replace_file(vorna_string_text(path.get()), bytes, length)) return name.release();
  int saved = last_error_or(ENOMEM);
  // Takes the reserved empty file away again, so a failed save leaves no name behind that looks
  // like a key or chain.
  if (path) vorna_file_unlink(vorna_string_text(path.get()));
  return fail_null<vorna_string>(uint32_t(saved));
}

BIO* vorna_cert_read_file(const char* name) {
  auto path = store_path(name);
  if (!path) return nullptr;
  // Opened without waiting and read only when regular: a FIFO named here
  // would hold the start for a writer, a device be read without end.
  int fd = open(vorna_string_text(path.get()), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_null<BIO>(uint32_t(errno));
  auto file = vorna::ref<vorna_file>::adopt(vorna_file_from_fd(vorna_context_default_pool(), 0, fd));
  if (!file) return nullptr;
  struct stat status {};
  // Asks the open descriptor and not the path, so the file checked is the very one read below,
  // even if the name is replaced meanwhile.
  if (fstat(fd, &status) != 0) return fail_null<BIO>(uint32_t(errno));
  if (!S_ISREG(status.st_mode)) return fail_null<BIO>(EINVAL);
  // Exactly 1048576 bytes are still accepted; one more is refused before anything is read.
  if (uint64_t(status.st_size) > VORNA_CERT_FILE_MOST_BYTES) return fail_null<BIO>(EFBIG);
  bio_ptr bio = memory_bio();
  if (!bio) return fail_null<BIO>(ENOMEM);
  char chunk[read_chunk];
  // The bound holds for a file that grows while it is read, too.
  for (uint64_t total = 0;;) {
    int64_t got = vorna_file_read(file.get(), chunk, sizeof chunk);
    if (got < 0) return nullptr;
    if (got == 0) break;
    total += uint64_t(got);
    if (total > VORNA_CERT_FILE_MOST_BYTES) return fail_null<BIO>(EFBIG);
    if (BIO_write(bio.get(), chunk, int(got)) != int(got)) return fail_null<BIO>(ENOMEM);
  }
  return bio.release();
}

// ---- Private keys ---------------------------------------------------------------

EVP_PKEY* vorna_cert_load_pkey(const char* name) {
  bio_ptr bio(vorna_cert_read_file(name));
  return read_key(bio.get());
}

EVP_PKEY* vorna_cert_parse_key_text(const char* pem) {
  bio_ptr bio(memory_bio_of(pem));
  return read_key(bio.get());
}

int vorna_cert_key_to_pem(EVP_PKEY* key, vorna_string* out) {
  if (!key || !out) return 0;
  bio_ptr bio = memory_bio();
  // The null cipher makes the PEM unencrypted, which is the only form read_key can read back.
  return bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) &&
         append_bio(out, bio.get());
}

vorna_string* vorna_cert_save_key(const char*, EVP_PKEY* key) {
  if (!key) return fail_null<vorna_string>(EINVAL);
  return save_new_file(VORNA_CERT_KEY_SUFFIX, [key](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

vorna_string* vorna_cert_key_file_text(const char* name) {
  // The file is parsed and written anew, so the text holds just the key as PKCS#8, whatever form
  // or other blocks the file has.
  pkey_ptr key(vorna_cert_load_pkey(name));
  if (!key) return nullptr;
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!text || !vorna_cert_key_to_pem(key.get(), text.get())) return nullptr;
  return text.release();
}

vorna_string* vorna_cert_describe_key(const char* name) {
  pkey_ptr key(vorna_cert_load_pkey(name));
  // A file that is missing and one that holds no readable key give the same text; null is left for
  // a failure to build the string.
  if (!key) return vorna_string_new("Bad key");
  char text[64];
  std::snprintf(text, sizeof text, "%s %d bits", key_type_name(key.get()), EVP_PKEY_get_bits(key.get()));
  return vorna_string_new(text);
}

// ---- Certificate chains -----------------------------------------------------------

vorna_recarray* vorna_cert_chain_create() { return vorna_recarray_new(sizeof(X509*), release_certificate, nullptr); }

int vorna_cert_chain_append(vorna_recarray* chain, X509* certificate) {
  if (!chain || !certificate) {
    // Ownership passes with the call, so the certificate is freed even when the chain is null;
    // X509_free accepts null.
    X509_free(certificate);
    vorna_error_set(EINVAL);
    return 0;
  }
  if (vorna_recarray_append(chain, &certificate)) return 1;
  X509_free(certificate);
  return 0;
}

X509* vorna_cert_chain_at(vorna_recarray* chain, uint32_t index) {
  auto* record = vorna_recarray_at<X509*>(chain, index);
  return record ? *record : nullptr;
}

vorna_recarray* vorna_cert_load_chain(const char* name) {
  bio_ptr bio(vorna_cert_read_file(name));
  return read_chain(bio.get());
}

vorna_recarray* vorna_cert_parse_chain_text(const char* pem) {
  bio_ptr bio(memory_bio_of(pem));
  return read_chain(bio.get());
}

vorna_string* vorna_cert_save_chain(const char*, vorna_recarray* chain) {
  // Refused before a file is made, because an empty chain file could not be loaded again.
  if (!vorna_recarray_count(chain)) return fail_null<vorna_string>(EINVAL);
  return save_new_file(VORNA_CERT_CHAIN_SUFFIX, [chain](BIO* bio) {
    for (uint32_t i = 0; i < vorna_recarray_count(chain); ++i)
      if (!PEM_write_bio_X509(bio, vorna_cert_chain_at(chain, i))) return false;
    return true;
  });
}

int vorna_cert_chain_matches_key(vorna_recarray* chain, EVP_PKEY* key) {
  X509* first = vorna_cert_chain_at(chain, 0);
  // Only the first certificate counts, the others being its issuers. A mismatch also leaves an
  // entry in OpenSSL's error queue.
  return first && key && X509_check_private_key(first, key) == 1 ? 1 : 0;
}

vorna_string* vorna_cert_chain_text(const vorna_string* name) {
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!text) return nullptr;
  auto chain = chain_of_file(name);
  bio_ptr bio = memory_bio();
  if (!bio) return nullptr;
  for (uint32_t i = 0; i < vorna_recarray_count(chain.get()); ++i)
    X509_print(bio.get(), vorna_cert_chain_at(chain.get(), i));
  return append_bio(text.get(), bio.get()) ? text.release() : nullptr;
}

vorna_string* vorna_cert_describe(const vorna_string* name, uint32_t selector) {
  using describer = int (*)(vorna_string*, X509*);
  // Indexed by the selector, so the order must follow the VORNA_CERT_DESCRIBE values: 0 is the end
  // of validity, 1 the common name.
  static constexpr describer describers[] = {append_not_after, append_common_name};
  auto text = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!text) return nullptr;
  auto chain = chain_of_file(name);
  X509* first = vorna_cert_chain_at(chain.get(), 0);
  // A missing certificate or an unknown selector skips the call and leaves the text empty; null
  // comes only from a describer that failed.
  if (first && selector < std::size(describers) && !describers[selector](text.get(), first)) return nullptr;
  return text.release();
}

// ---- The error queue ------------------------------------------------------------------

void vorna_cert_clear_errors() { ERR_clear_error(); }

void vorna_cert_append_errors(vorna_string* out) {
  unsigned long code = 0;
  std::string function;
  for (;;) {
    const char* taken_function = nullptr;
    // Takes the oldest entry each time, so the last one kept is the most recent. The queue is
    // emptied even when there is no string to append to.
    unsigned long taken = ERR_get_error_all(nullptr, nullptr, &taken_function, nullptr, nullptr);
    if (!taken) break;
    code = taken;
    function = taken_function ? taken_function : "";
  }
  if (!code || !out) return;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%lx", code);
  const char* reason = ERR_reason_error_string(code);
  std::string text;
  for (const std::string& part : {std::string(reason ? reason : ""), function, std::string(hex)}) {
    if (part.empty()) continue;
    // The separator goes only between parts present: without a function name the text is "reason -
    // code", with a single dash.
    if (!text.empty()) text += " - ";
    text += part;
  }
  vorna_string_append_text(out, text.c_str());
}

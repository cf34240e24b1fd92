/*
 * Turns a folder of files, each holding a three-line head, a certificate chain and its private
 * key, into a list that can be searched by host names. The calls go init, load, find for the
 * hosts, then clean. Only find sets in_use, and clean deletes the files of entries without it, so
 * a clean that runs before the lookups can delete a file a host still needs. Load leaves the
 * entries sorted by end time, and find relies on that order to return the longest-lasting match.
 */
#include "acme/acme_store.h"

#include <dirent.h>
#include <fnmatch.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <sstream>

#include "acme/acme_log.h"
#include "acme/certtool.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/datetime.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

constexpr const char* magic_line = "ACMECERT1";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// An empty result means the path could not be built. Called with an empty name, as load does, it
// gives the path of the folder itself.
std::string store_path_of(const std::string& name) {
  auto path = vorna::ref<vorna_string>::adopt(vorna_string_new(nullptr));
  if (!path || !vorna_cert_append_store_path(path.get(), name.c_str())) return {};
  return std::string(vorna_string_view(path.get()));
}

// Trimmed, inner runs of white space made one blank.
std::string clean_name(const std::string& raw) {
  std::string out;
  bool blank = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t') {
      // White space is only remembered here and written before the next other character, so
      // trailing blanks vanish. While out is empty nothing is remembered, which drops leading
      // ones: " a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The non-empty lines of the file's head, split at CR and LF.
std::vector<std::string> head_lines(const std::string& name, size_t count) {
  std::vector<std::string> lines;
  BIO* bio = vorna_cert_read_file(name.c_str());
  if (!bio) return lines;
  char* data = nullptr;
  // The pointer leads into the buffer of the BIO, so BIO_free has to wait until the lines are
  // copied out.
  long length = BIO_get_mem_data(bio, &data);
  std::string current;
  for (long i = 0; i < length && lines.size() < count; ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      // Empty pieces are skipped, so CR LF counts as one break: "A\r\n\r\nB" gives "A" and "B".
      // The following clear() puts the moved-from string back into a known state.
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
    } else {
      current += data[i];
    }
  }
  // The data may end without a line break, which leaves the last line still in current.
  if (!current.empty() && lines.size() < count) lines.push_back(current);
  BIO_free(bio);
  return lines;
}

bool entry_is_valid(const vorna_acme_store_entry& entry) {
  return !entry.names.empty() && !entry.certificate_file.empty() && !entry.key_file.empty() &&
         !entry.directory_url.empty();
}

// The cheap checks of the head come first, then the loading of chain and key. On false the entry
// may be partly filled, so the caller has to discard it, as load does.
bool read_entry(const std::string& name, vorna_acme_store_entry& entry) {
  std::vector<std::string> lines = head_lines(name, 3);
  if (lines.size() < 3 || lines[0] != magic_line) return false;
  entry.directory_url = lines[1];
  std::stringstream list(lines[2]);
  for (std::string part; std::getline(list, part, ',');) {
    std::string host = clean_name(part);
    if (!host.empty()) entry.names.push_back(host);
  }
  // Chain and key sit in the same file. Clean compares the two names for this reason, so that it
  // does not try to delete one file twice.
  entry.certificate_file = entry.key_file = name;
  if (!entry_is_valid(entry)) return false;
  auto chain = vorna::ref<vorna_recarray>::adopt(vorna_cert_load_chain(name.c_str()));
  EVP_PKEY* key = vorna_cert_load_pkey(name.c_str());
  bool ok = chain && key && vorna_cert_chain_matches_key(chain.get(), key) == 1;
  // Freed before the result is tested, so that a chain without a matching key does not leak the
  // key.
  if (key) EVP_PKEY_free(key);
  if (!ok) return false;
  auto end = vorna::ref<vorna_datetime>::adopt(vorna_datetime_create(nullptr, 0));
  if (!end || !vorna_cert_chain_validity(chain.get(), end.get(), &entry.total_validity)) return false;
  int64_t seconds = 0;
  if (!vorna_datetime_record_to_time(&end->record, &seconds)) return false;
  entry.expiry = time_t(seconds);
  return true;
}

// Each requested name must equal a held one, ignoring case; further held names do no harm.
// Wildcards are compared as plain text, so "*.example.com" does not cover "a.example.com". An
// empty request is covered by any entry.
bool covers(const vorna_acme_store_entry& entry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    bool found = std::any_of(entry.names.begin(), entry.names.end(),
                             [&](const std::string& held) { return vorna_ascii_iequals(held, name); });
    if (!found) return false;
  }
  return true;
}

void delete_file(vorna_acme_log* log, const std::string& name) {
  std::string path = store_path_of(name);
  bool deleted = !path.empty() && vorna_file_unlink(path.c_str()) == 1;
  vorna_acme_log_write(log, VORNA_ACME_LOG_STATES, "Deleting file [%s]: %s", path.c_str(),
                       deleted ? "SUCCESS" : "FAILED");
}

}  // namespace

std::string vorna_acme_store_entry::description() const {
  char date[64] = "";
  struct tm local {};
  localtime_r(&expiry, &local);
  strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S %z", &local);
  return "CERT(" + joined(names) + " - valid until " + date + ")";
}

void vorna_acme_store_init(vorna_acme_store* store, vorna_mempool* pool, vorna_acme_log* log) {
  store->pool = pool;
  store->log = log;
  store->entries.clear();
  store->bad_files.clear();
}

void vorna_acme_store_free(vorna_acme_store* store) {
  store->entries.clear();
  store->bad_files.clear();
}

int vorna_acme_store_load(vorna_acme_store* store) {
  vorna_acme_log_scope scope(store->log, "Store");
  std::string folder = store_path_of("");
  DIR* directory = opendir(folder.c_str());
  if (!directory) return 1;
  std::vector<std::string> names;
  // The name is copied at once, because the next readdir may overwrite the item.
  while (dirent* item = readdir(directory))
    if (fnmatch("*.acme.crt", item->d_name, 0) == 0) names.emplace_back(item->d_name);
  closedir(directory);
  // The order of readdir is unspecified. Sorting by name, together with the stable sort below,
  // gives entries with the same end time a repeatable order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    vorna_acme_log_scope file_scope(store->log, name.c_str());
    vorna_acme_store_entry entry;
    vorna_cert_clear_errors();
    if (read_entry(name, entry)) {
      vorna_acme_log_write(store->log, VORNA_ACME_LOG_STATES, "Loaded %s", entry.description().c_str());
      store->entries.push_back(std::move(entry));
    } else {
      store->bad_files.push_back(name);
      vorna_acme_log_write(store->log, VORNA_ACME_LOG_ERRORS, "File is not a valid certificate.");
    }
  }
  vorna_cert_clear_errors();
  std::stable_sort(store->entries.begin(), store->entries.end(),
                   [](const vorna_acme_store_entry& a, const vorna_acme_store_entry& b) { return a.expiry > b.expiry; });
  return 1;
}

int vorna_acme_store_find(vorna_acme_store* store, const char* directory_url, const std::vector<std::string>& names,
                          std::string* certificate_file, std::string* key_file, time_t* expiry,
                          uint32_t* total_validity) {
  vorna_acme_log_scope scope(store->log, "Store");
  // The first match is the latest-ending one, thanks to the order load leaves. The end time is
  // handed out without being compared with the clock, so judging it is up to the caller.
  for (auto& entry : store->entries) {
    if (!entry_is_valid(entry) || (directory_url && entry.directory_url != directory_url) || !covers(entry, names))
      continue;
    *certificate_file = entry.certificate_file;
    *key_file = entry.key_file;
    *expiry = entry.expiry;
    if (total_validity) *total_validity = entry.total_validity;
    entry.in_use = 1;
    vorna_acme_log_write(store->log, VORNA_ACME_LOG_STATES, "Found a match for a certificate with hostnames [%s]: %s",
                         joined(names).c_str(), entry.description().c_str());
    return 1;
  }
  vorna_acme_log_write(store->log, VORNA_ACME_LOG_STATES, "No match for a certificate with hostnames [%s]",
                       joined(names).c_str());
  return 0;
}

void vorna_acme_store_clean(vorna_acme_store* store, uint32_t margin) {
  vorna_acme_log_scope scope(store->log, "Store");
  // The margin is in seconds and moves the limit into the future: with 86400, an unused entry that
  // ends within the next day goes too.
  time_t limit = time(nullptr) + time_t(margin);
  // Runs from the back, so that erasing an entry moves only those already visited. The reference
  // is dead after the erase, which therefore comes last.
  for (size_t i = store->entries.size(); i-- > 0;) {
    vorna_acme_store_entry& entry = store->entries[i];
    if (!entry_is_valid(entry) || entry.in_use || entry.expiry > limit) continue;
    vorna_acme_log_write(store->log, VORNA_ACME_LOG_STATES, "Cleaning %s", entry.description().c_str());
    delete_file(store->log, entry.certificate_file);
    if (!vorna_ascii_iequals(entry.key_file, entry.certificate_file)) delete_file(store->log, entry.key_file);
    store->entries.erase(store->entries.begin() + long(i));
  }
}

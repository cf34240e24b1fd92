// The certificate store: the ".acme.crt" files of the certificates folder,
// loaded at start-up, matched to hosts by directory URL and names, and
// cleaned of expired files that no host of this process uses.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct vorna_acme_log;
struct vorna_mempool;

struct vorna_acme_store_entry {
  std::vector<std::string> names;
  std::string certificate_file;
  std::string key_file;
  std::string directory_url;
  time_t expiry = 0;
  uint32_t in_use = 0;
  uint32_t total_validity = 0;
  std::string description() const;
};

struct vorna_acme_store {
  std::vector<vorna_acme_store_entry> entries;  // latest end first
  std::vector<std::string> bad_files;
  vorna_mempool* pool = nullptr;
  vorna_acme_log* log = nullptr;
};

void vorna_acme_store_init(vorna_acme_store* store, vorna_mempool* pool, vorna_acme_log* log);
void vorna_acme_store_free(vorna_acme_store* store);
// 1, also when the folder cannot be read.
int vorna_acme_store_load(vorna_acme_store* store);
// The latest-ending file of that authority (any when null) holding every
// name given; marks it in use. 1 on a match.
int vorna_acme_store_find(vorna_acme_store* store, const char* directory_url, const std::vector<std::string>& names,
                          std::string* certificate_file, std::string* key_file, time_t* expiry,
                          uint32_t* total_validity);
void vorna_acme_store_clean(vorna_acme_store* store, uint32_t margin);

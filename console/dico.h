// The console's languages: dictionaries of texts by id, read from "dico"
// documents (the built-in English one and "*.lng" files), and the
// placeholder grammar through which every console text is translated:
// "@id;" (or "@id" ended by white space) becomes the text of the current
// language, falling back to English; "@@;" is a single "@"; "@0", "@1" ...
// are positional arguments inserted after translation.
//
// The language set is filled once at console set-up and read without locks
// afterwards. The current language belongs to the request being answered:
// it is kept per thread and chosen again by every console request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct vorna_conf_cursor;

struct vorna_dico {
  std::unordered_map<std::string, std::string> map;  // lower-case id -> text
  std::string name;                                  // display name
  std::string langid;
  uint32_t rtl = 0;
};

struct vorna_dico_langset {
  std::vector<vorna_dico*> languages;  // built-in English first
  uint32_t fallback = 0;
};

// The process-wide set, made by the console's set-up.
extern vorna_dico_langset vorna_dico_langset_global;

vorna_dico* vorna_dico_create(std::string_view name, std::string_view langid, uint32_t rtl);
void vorna_dico_set(vorna_dico* dico, std::string_view id, std::string_view text);
// Null when the id is unknown (ids ignore case).
const std::string* vorna_dico_get(const vorna_dico* dico, std::string_view id);
void vorna_dico_free(vorna_dico* dico);
// From a memory block (inflated first when packed_length is not 0) or else
// from the file; null when the document does not parse, after recording
// "Bad XML file" (severity 4) with the file, line and column.
vorna_dico* vorna_dico_load(const void* block, uint32_t packed_length, const char* path);

int vorna_dico_langset_init(vorna_dico_langset* set);
void vorna_dico_langset_free(vorna_dico_langset* set);
void vorna_dico_langset_add(vorna_dico_langset* set, vorna_dico* dico);
void vorna_dico_langset_load_folder(vorna_dico_langset* set, const char* folder, const char* pattern);
// The built-in English dictionary packed into the program; null when it
// does not parse.
vorna_dico* vorna_dico_load_builtin();
uint32_t vorna_dico_langset_is_rtl(const vorna_dico_langset* set);
// Makes the language named by root/console/language the current one of
// this thread (English when none matches exactly).
void vorna_dico_langset_select(vorna_dico_langset* set, vorna_conf_cursor* cursor);
void vorna_dico_langset_select_langid(vorna_dico_langset* set, std::string_view langid);
uint32_t vorna_dico_langset_current(const vorna_dico_langset* set);

// The text of the id (without "@") in the current language, else English;
// "@" gives "@"; false when neither has it.
bool vorna_dico_lookup(const vorna_dico_langset* set, std::string_view id, std::string* out, uint32_t* rtl);
std::string vorna_dico_translate_token(std::string_view token, uint32_t* rtl);
std::string vorna_dico_translate(std::string_view text, uint32_t* rtl);
std::string vorna_dico_format(std::string_view text, uint32_t* rtl, const std::vector<std::string>& arguments);

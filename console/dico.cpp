/*
 * Holds the console's languages as maps from id to text and replaces the "@id" tokens of page text
 * from them. XML documents, packed or on disk, become dictionaries, which a language set owns in
 * the order they were added. The index of the chosen language belongs to the thread, not to the
 * set, so a request has to select before it translates. A lookup tries the chosen language, then
 * the set's fallback; translating and formatting build on it with the global set.
 */
#include "console/dico.h"

#include "console/conutil.h"
#include "console/xmlnode.h"
#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "runtime/array.h"
#include "runtime/ascii.h"
#include "runtime/context.h"
#include "runtime/object.h"
#include "runtime/packed.h"
#include "runtime/string.h"
#include "runtime/xml.h"

// The English dictionary, packed at build time.
extern const uint8_t vorna_console_en_packed[];

vorna_dico_langset vorna_dico_langset_global;

namespace {

using vorna::console::attribute;
using vorna::console::child_elements;
using vorna::console::element_text;
using vorna::console::first_child_element;

constexpr const char* builtin_name = "<internal en.lng>";
constexpr const char* version_query = "v=R4&iv=2.16.4&opsys=macos";

// Each request picks its language before it writes; console requests run
// one per thread, so the choice of one never shows in another's page.
thread_local uint32_t current_language = 0;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = vorna_ascii_lower(c);
  return out;
}

vorna_dico* dico_from_document(vorna_xml_node* document) {
  vorna_xml_node* root = first_child_element(document, "dico");
  // A document without a "dico" root still gives a dictionary, an empty one, which takes a place
  // in the set; null is for documents that do not parse.
  if (!root) return vorna_dico_create("", "", 0);
  vorna_dico* dico = vorna_dico_create(element_text(first_child_element(root, "lang")), attribute(root, "langid"),
                                       vorna_ascii_iequals(attribute(root, "rtl"), "yes") ? 1 : 0);
  for (vorna_xml_node* expr : child_elements(root, "expr")) {
    bool has_id = false;
    std::string id = attribute(expr, "id", &has_id);
    if (has_id) vorna_dico_set(dico, id, element_text(expr));
  }
  return dico;
}

// The range check also covers a thread whose earlier choice lies past the end after another thread
// has emptied the set.
const vorna_dico* language_at(const vorna_dico_langset* set, uint32_t index) {
  return set && index < set->languages.size() ? set->languages[index] : nullptr;
}

}  // namespace

vorna_dico* vorna_dico_create(std::string_view name, std::string_view langid, uint32_t rtl) {
  auto* dico = new vorna_dico;
  dico->name = name;
  dico->langid = langid;
  dico->rtl = rtl;
  return dico;
}

void vorna_dico_set(vorna_dico* dico, std::string_view id, std::string_view text) {
  if (dico) dico->map[lower(id)] = std::string(text);
}

// The pointer leads into the map: it holds until the dictionary is freed, and its text changes
// when the id is set again.
const std::string* vorna_dico_get(const vorna_dico* dico, std::string_view id) {
  if (!dico) return nullptr;
  auto found = dico->map.find(lower(id));
  return found == dico->map.end() ? nullptr : &found->second;
}

void vorna_dico_free(vorna_dico* dico) { delete dico; }

vorna_dico* vorna_dico_load(const void* block, uint32_t packed_length, const char* path) {
  if (!block && !path) return nullptr;
  auto reader = vorna::ref<vorna_xml_reader>::adopt(
      vorna_xml_reader_create(vorna_context_pool(VORNA_CONTEXT_SHARED), VORNA_OBJECT_LOCKED));
  if (!reader) return nullptr;
  bool parsed = block ? vorna_xml_parse_buffer(reader.get(), block, packed_length) == 1
                      : vorna_xml_reader_parse_file(reader.get(), path) == 1;
  auto document = vorna::ref<vorna_xml_node>::adopt(parsed ? vorna_xml_reader_document(reader.get()) : nullptr);
  if (!document) {
    vorna_conferr_add(0, VORNA_CONF_SUBJECT_CONSOLE, VORNA_CONF_SEVERITY_WARNING, "Bad XML file",
                      block ? builtin_name : path, uint32_t(vorna_xml_reader_error_line(reader.get())),
                      uint32_t(vorna_xml_reader_error_column(reader.get())), nullptr);
    return nullptr;
  }
  return dico_from_document(document.get());
}

vorna_dico* vorna_dico_load_builtin() {
  return vorna_dico_load(vorna_packed_stream(vorna_console_en_packed), vorna_packed_length(vorna_console_en_packed),
                         nullptr);
}

int vorna_dico_langset_init(vorna_dico_langset* set) {
  if (!set) return 0;
  vorna_dico_langset_free(set);
  return 1;
}

void vorna_dico_langset_free(vorna_dico_langset* set) {
  if (!set) return;
  for (vorna_dico* dico : set->languages) vorna_dico_free(dico);
  set->languages.clear();
  current_language = 0;
}

void vorna_dico_langset_add(vorna_dico_langset* set, vorna_dico* dico) {
  // A failed load arrives as null and is passed over, so a file that does not parse costs its own
  // language and leaves no gap.
  if (set && dico) set->languages.push_back(dico);
}

void vorna_dico_langset_load_folder(vorna_dico_langset* set, const char* folder, const char* pattern) {
  vorna::ref<vorna_array> names = vorna::ref<vorna_array>::adopt(vorna_conutil_list_files(folder, pattern));
  // A null folder gives an empty list, so the path below is never built from null. Language
  // indexes follow directory order.
  for (uint32_t i = 0; names && i < vorna_array_count(names.get()); ++i) {
    auto* name = static_cast<vorna_string*>(vorna_array_get(names.get(), i));
    std::string path = std::string(folder) + "/" + std::string(vorna_string_view(name));
    vorna_dico_langset_add(set, vorna_dico_load(nullptr, 0, path.c_str()));
  }
}

uint32_t vorna_dico_langset_is_rtl(const vorna_dico_langset* set) {
  const vorna_dico* dico = language_at(set, current_language);
  return dico ? dico->rtl : 0;
}

void vorna_dico_langset_select_langid(vorna_dico_langset* set, std::string_view langid) {
  // An unknown langid ends at index 0, whatever the set's fallback is. The comparison respects
  // case, and the first of two equal langids wins.
  current_language = 0;
  for (uint32_t i = 0; set && i < set->languages.size(); ++i) {
    if (set->languages[i]->langid == langid) {
      current_language = i;
      return;
    }
  }
}

void vorna_dico_langset_select(vorna_dico_langset* set, vorna_conf_cursor* cursor) {
  vorna::ref<vorna_string> langid =
      vorna::ref<vorna_string>::adopt(cursor ? vorna_conf_get(cursor, "root/console/language", nullptr) : nullptr);
  if (!langid) {
    current_language = 0;
    return;
  }
  vorna_dico_langset_select_langid(set, vorna_string_view(langid.get()));
}

uint32_t vorna_dico_langset_current(const vorna_dico_langset*) { return current_language; }

bool vorna_dico_lookup(const vorna_dico_langset* set, std::string_view id, std::string* out, uint32_t* rtl) {
  if (rtl) *rtl = 0;
  const vorna_dico* current = language_at(set, current_language);
  // Answered before the dictionaries, so no "expr" can replace it, and matched with case, unlike
  // their ids.
  if (id == "_qs_version_") {
    *out = vorna::console::html_escape(std::string(version_query) + "&lng=" + (current ? current->langid : std::string()));
    if (rtl && current) *rtl = current->rtl;
    return true;
  }
  // A missing dictionary is null here and simply finds nothing. The direction comes from the
  // dictionary that supplied the text, which may be the fallback's.
  for (const vorna_dico* dico : {current, language_at(set, set ? set->fallback : 0)}) {
    if (const std::string* text = vorna_dico_get(dico, id)) {
      *out = *text;
      if (rtl) *rtl = dico->rtl;
      return true;
    }
  }
  // Lets "@@" write a plain "@", unless a dictionary defines that id itself.
  if (id == "@") {
    *out = "@";
    return true;
  }
  return false;
}

std::string vorna_dico_translate_token(std::string_view token, uint32_t* rtl) {
  std::string text;
  if (!token.empty() && token[0] == '@' &&
      vorna_dico_lookup(&vorna_dico_langset_global, token.substr(1), &text, rtl))
    return text;
  // An unknown token comes back unchanged, with its "@".
  if (rtl) *rtl = 0;
  return std::string(token);
}

std::string vorna_dico_translate(std::string_view text, uint32_t* rtl) {
  std::string out;
  if (rtl) *rtl = 0;
  size_t position = 0;
  for (;;) {
    size_t at = text.find('@', position);
    if (at == std::string_view::npos) {
      out += text.substr(position);
      return out;
    }
    out += text.substr(position, at - position);
    size_t end = at;
    // Finds where the token ends if no semicolon comes first: at a space or control byte. A
    // backslash carries the scan over the next byte, and both stay in the token.
    while (end < text.size() && static_cast<unsigned char>(text[end]) > 32) {
      if (text[end] == '\\' && end + 1 < text.size()) ++end;
      ++end;
    }
    size_t semi = text.find(';', at);
    std::string_view token;
    // The nearer end counts. In "@ok; now" the scan stops at 4 and the semicolon is at 3, so the
    // token is "@ok" and the semicolon is swallowed; in "@ok now;" the scan stops at 3 and the
    // space stays.
    if (semi == std::string_view::npos || semi - at > end - at) {
      token = text.substr(at, end - at);
      position = end;
    } else {
      token = text.substr(at, semi - at);
      position = semi + 1;
    }
    uint32_t token_rtl = 0;
    out += vorna_dico_translate_token(token, &token_rtl);
    // One right-to-left token marks the whole text. Inserted text is not searched again, so an "@"
    // inside a dictionary entry stays as written.
    if (rtl && token_rtl) *rtl = 1;
  }
}

std::string vorna_dico_format(std::string_view text, uint32_t* rtl, const std::vector<std::string>& arguments) {
  std::vector<std::string> names;
  for (size_t i = 0; i < arguments.size(); ++i) names.push_back("@" + std::to_string(i));
  // Placeholders may stand in the dictionary's text, so translation comes first: an entry "Delete
  // @0?" with the argument "x" gives "Delete x?".
  std::string translated = vorna_dico_translate(text, rtl);
  std::string out;
  for (size_t i = 0; i < translated.size();) {
    size_t k = 0;
    while (k < names.size() && translated.compare(i, names[k].size(), names[k]) != 0) ++k;
    if (k < names.size()) {
      // The argument goes straight to the output, so one that itself contains "@1" is not replaced
      // again.
      out += arguments[k];
      i += names[k].size();
    } else {
      out += translated[i++];
    }
  }
  return out;
}

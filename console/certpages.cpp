/*
 * Makes, renames, counts and removes stored keys, certificates and ACME accounts, which refer to
 * each other in the configuration by name. An edit page's request goes through serve_element_page:
 * it reads what the page holds, has a new key or certificate written to a store file, saves the
 * element with that file's name and redirects. Both the counting and the renaming of references
 * run through vorna_sslref_scan, and its count decides whether a row offers Delete and whether the
 * delete page obeys. Failure details come from the TLS library's error state, which is cleared
 * before a file is made and read after a failure.
 */
#include "console/certpages.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <initializer_list>

#include "acme/certtool.h"
#include "console/certs.h"
#include "console/console.h"
#include "console/conutil.h"
#include "console/dico.h"
#include "console/widget.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The number behind a prefix of skip characters: "ec256" with skip 2 gives 256, "rsa2048" with
// skip 3 gives 2048. A text shorter than the prefix gives 0, and so does one with no digits after
// it.
uint32_t bits_after(const std::string& type, size_t skip) {
  return type.size() < skip ? 0 : uint32_t(std::strtoul(type.c_str() + skip, nullptr, 10));
}

std::string errors_text() {
  string_ref text = string_ref::adopt(vorna_string_new(""));
  if (!text) return {};
  vorna_cert_append_errors(text.get());
  return std::string(vorna_string_view(text.get()));
}

// Takes over the caller's reference and copies the text, so the result outlives the string object.
// Null from a save function means failure and becomes nullopt.
std::optional<std::string> saved_name(vorna_string* name) {
  string_ref held = string_ref::adopt(name);
  if (!held) return std::nullopt;
  return std::string(vorna_string_view(held.get()));
}

// The newlines keep the END line of one PEM text apart from the BEGIN line of the next when a
// pasted text lacks its own; an empty certificate leaves just a blank line. The caller must
// release the returned chain, while one that does not fit the key is released here.
vorna_recarray* signed_chain(const vorna_sslcert_request& request, EVP_PKEY* key) {
  std::string pem = request.certificates[0] + "\n" + request.certificates[1] + "\n" + request.certificates[2];
  vorna_recarray* chain = vorna_cert_parse_chain_text(pem.c_str());
  if (chain && vorna_cert_chain_matches_key(chain, key)) return chain;
  if (chain) vorna_object_release(chain);
  return nullptr;
}

// The first host name becomes the common name and the full list, that name included, is passed
// along as well. Without a single usable name there is no chain.
vorna_recarray* self_signed_chain(const vorna_sslcert_request& request, const std::string& key_file) {
  string_ref typed = string_ref::adopt(vorna_string_new(request.host_names.c_str()));
  auto names = vorna::ref<vorna_array>::adopt(typed ? vorna_conutil_parse_host_names(typed.get()) : nullptr);
  if (!names || vorna_array_count(names.get()) == 0) return nullptr;
  std::string common_name(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(names.get(), 0))));
  return vorna_cert_make_self_signed(key_file.c_str(), common_name.c_str(), request.email.c_str(),
                                     request.organization.c_str(), request.organization_unit.c_str(),
                                     request.country.c_str(), request.locality.c_str(), request.state_province.c_str(),
                                     names.get(), request.digest.c_str());
}

}  // namespace

// Walks the elements from 0 and stops at the first index that does not exist, so the list must be
// numbered without gaps: with host@0, host@1 and host@3 the last would not be seen. The result
// counts the matches, whether or not they are replaced.
uint32_t vorna_sslref_scan(const vorna_sslref_list& list, const std::string& name,
                           const std::optional<std::string>& replacement) {
  uint32_t count = 0;
  for (uint32_t i = 0;; ++i) {
    std::string element = list.prefix + std::to_string(i);
    if (vorna_conf_exists(&vorna_console_conf, element.c_str()) != 1) return count;
    // An absent filter field takes the list's default before the comparison. With "store" as both
    // default and wanted value, a host without a type counts and one of type "acme" is skipped.
    if (list.filter_suffix) {
      bool present = false;
      std::string filter = vorna_widget_conf_text(element + list.filter_suffix, &present);
      if (!present && list.filter_default) filter = list.filter_default;
      if (filter != list.filter_value) continue;
    }
    std::string field = element + list.suffix;
    bool present = false;
    // The left side has to run first, because it fills in present. An absent field is no
    // reference, even when the name looked for is empty.
    if (vorna_widget_conf_text(field, &present) != name || !present) continue;
    ++count;
    if (replacement) vorna_conf_set(&vorna_console_conf, field.c_str(), replacement->c_str(), 0, 0);
  }
}

// Both scans run in full, so a replacement reaches the certificates and the accounts alike and the
// sum covers both.
uint32_t vorna_sslpkey_references(const std::string& name, const std::optional<std::string>& replacement) {
  return vorna_sslref_scan({"root/certificates/certs/cert@", "/pkey"}, name, replacement) +
         vorna_sslref_scan({"root/certificates/acme/accounts/account@", "/pkey"}, name, replacement);
}

uint32_t vorna_sslcert_references(const std::string& name) {
  // A host without a certificate type serves a stored certificate: the
  // server reads the type as "store" then.
  return vorna_sslref_scan({"root/server/host@", "/certificate", "/certificatetype", "store", "store"}, name,
                           std::nullopt) +
         vorna_sslref_scan({"root/console@", "/certificate"}, name, std::nullopt);
}

// Unlike the count, this has no type filter: a host of type "acme" that still holds the
// certificate's name is renamed too, so the name is right if its type goes back to "store".
void vorna_sslcert_rename_references(const std::string& name, const std::string& replacement) {
  vorna_sslref_scan({"root/server/host@", "/certificate"}, name, replacement);
  vorna_sslref_scan({"root/console@", "/certificate"}, name, replacement);
}

// No filter default is given, since a host without a certificate type stands for "store" and not
// for "acme".
uint32_t vorna_acmeaccount_references(const std::string& name, const std::optional<std::string>& replacement) {
  return vorna_sslref_scan({"root/server/host@", "/acme/account", "/certificatetype", "acme"}, name, replacement);
}

// Whatever starts with neither "ec" nor "dsa" is taken as RSA, with the size read after the third
// character: "rsa4096" asks for 4096 bits, a bare "rsa" for 0. The caller frees the key.
EVP_PKEY* vorna_sslpkey_generate(const std::string& type) {
  if (starts_with(type, "ec")) return vorna_cert_generate_key(VORNA_CERT_KEY_EC, bits_after(type, 2));
  if (starts_with(type, "dsa")) return vorna_cert_generate_key(VORNA_CERT_KEY_DSA, bits_after(type, 3));
  uint32_t bits = type.size() < 3 ? 1024 : bits_after(type, 3);
  return vorna_cert_generate_key(VORNA_CERT_KEY_RSA, bits);
}

std::optional<std::string> vorna_sslpkey_create(const std::string& action, const std::string& type,
                                                const std::string& pem, std::string* detail) {
  vorna_cert_clear_errors();
  // Any action other than "0" reads the PEM text. The key is needed just until it is saved, and
  // EVP_PKEY_free accepts null, so success and failure share one path.
  EVP_PKEY* key = action != "0" ? vorna_cert_parse_key_text(pem.c_str()) : vorna_sslpkey_generate(type);
  std::optional<std::string> name = key ? saved_name(vorna_cert_save_key("", key)) : std::nullopt;
  EVP_PKEY_free(key);
  if (!name && detail) *detail = errors_text();
  return name;
}

// An unknown key name, or a type other than "0" and "1", leaves the chain null and ends as a
// failure. Such a failure need not involve the TLS library, so the detail text can be empty.
std::optional<std::string> vorna_sslcert_create(const vorna_sslcert_request& request, std::string* detail) {
  vorna_cert_clear_errors();
  std::optional<std::string> key_file = vorna_sslpkey_file_of(request.key_name);
  vorna_recarray* chain = nullptr;
  if (key_file && request.type == "0") {
    // The key is loaded here to check that the chain belongs to it; the self-signed way passes on
    // the key's file name instead.
    EVP_PKEY* key = vorna_cert_load_pkey(key_file->c_str());
    if (key) chain = signed_chain(request, key);
    EVP_PKEY_free(key);
  } else if (key_file && request.type == "1") {
    chain = self_signed_chain(request, *key_file);
  }
  std::optional<std::string> name = chain ? saved_name(vorna_cert_save_chain("", chain)) : std::nullopt;
  // The chain is owned here and is released after the save, whether that succeeded or not.
  if (chain) vorna_object_release(chain);
  if (!name && detail) *detail = errors_text();
  return name;
}

// Refusing a slash keeps out paths such as "../x". The zero byte is refused because c_str() ends
// there, so the file removed would be another than the one the string names. False stands for a
// refused name as well as for a failed removal.
bool vorna_sslstore_remove(const std::string& file) {
  // The stored value is configuration text: whatever it says, only a file
  // of the store itself may go.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos)
    return false;
  string_ref path = string_ref::adopt(vorna_string_new(""));
  if (!path || !vorna_cert_append_store_path(path.get(), file.c_str())) return false;
  return vorna_file_unlink(vorna_string_text(path.get())) == 1;
}

// ---- the pages ----

namespace {

// A value the page holds, by its path of field names below the page.
std::string typed(vorna_widget* page, std::initializer_list<const char*> names, const char* fallback = "") {
  // Each name is escaped by itself and then joined with a slash, so the three names "$action",
  // "0Pane" and "$type" make a path of three steps below the page.
  std::string sub_path;
  for (const char* name : names) sub_path += (sub_path.empty() ? "" : "/") + vorna::console::escape_name(name);
  return vorna_widget_pending_lookup(page, sub_path.c_str(), fallback).value_or(fallback);
}

// Looking at the first key is enough, because the lists are numbered from 0 without gaps.
bool no_key_stored() { return vorna_conf_exists(&vorna_console_conf, "root/certificates/pkeys/pkey@0/name") != 1; }

// The stored references follow the new name; a page that showed the old
// one and is saved later must not store it back.
void rename_references(vorna_sslpage_kind kind, const std::string& old_name, const std::string& new_name) {
  if (kind == vorna_sslpage_kind::key) vorna_sslpkey_references(old_name, new_name);
  if (kind == vorna_sslpage_kind::certificate) vorna_sslcert_rename_references(old_name, new_name);
  if (kind == vorna_sslpage_kind::account) vorna_acmeaccount_references(old_name, new_name);
  // The name of the field in which other pages hold such a reference: a key's name sits in "pkey",
  // for example.
  const char* field = kind == vorna_sslpage_kind::key           ? "pkey"
                      : kind == vorna_sslpage_kind::certificate ? "certificate"
                                                                : "account";
  vorna_console_pending_forget_name(field, old_name);
}

// Stores the new element's values and its file; false (with the page's
// error) when no file was made.
bool store_new_file(vorna_wautoform* page, const std::optional<std::string>& file, const std::string& detail,
                    const char* failure) {
  // Tested before anything is saved, so a failed making leaves no element that lacks its file.
  if (!file) {
    page->set_error(failure);
    page->error_detail = detail;
    return false;
  }
  // The file name comes from the making and not from the page's own fields, so it is set directly
  // after those are saved.
  vorna_wautoform_apply_init(page);
  page->save_children();
  vorna_conf_set(&vorna_console_conf, (page->conf_path() + "/file").c_str(), file->c_str(), 0, 0);
  return true;
}

// The number in a pane's name is the action it belongs to: "0Pane" holds the type to generate,
// "1Pane" the pasted text. Both are read, and vorna_sslpkey_create uses the one the action
// selects.
bool create_key(vorna_wautoform* page) {
  std::string detail;
  std::optional<std::string> file =
      vorna_sslpkey_create(typed(page, {"$action"}, "0"), typed(page, {"$action", "0Pane", "$type"}),
                           typed(page, {"$action", "1Pane", "$contents"}), &detail);
  return store_new_file(page, file, detail, "@key_creation_failed");
}

bool create_certificate(vorna_wautoform* page) {
  vorna_sslcert_request request;
  request.key_name = typed(page, {"pkey"});
  request.type = typed(page, {"$type"}, "0");
  // A certificate left out is read as empty text, which signed_chain tolerates as a blank line.
  for (int i = 0; i < 3; ++i)
    request.certificates[i] = typed(page, {"$type", "0Pane", i == 0 ? "$cert0" : i == 1 ? "$cert1" : "$cert2"});
  auto self = [&](const char* field) { return typed(page, {"$type", "1Pane", field}); };
  request.host_names = self("$commonname");
  request.email = self("$email");
  request.organization = self("$organization");
  request.organization_unit = self("$organizationunit");
  request.country = self("$country");
  request.locality = self("$locality");
  request.state_province = self("$stateprovince");
  request.digest = self("$signingalgorithm");
  std::string detail;
  std::optional<std::string> file = vorna_sslcert_create(request, &detail);
  return store_new_file(page, file, detail, "@certificate_creation_failed");
}

// Null when the tree ends before that many levels, so callers must test the result.
vorna_widget* ancestor(vorna_widget* widget, int levels) {
  for (; widget && levels > 0; --levels) widget = widget->parent;
  return widget;
}

vorna_widget* top_of(vorna_widget* widget) {
  while (widget->parent) widget = widget->parent;
  return widget;
}

// The frame the three element pages share.
bool serve_element_page(vorna_wlistitemautoform* page, vorna_sslpage_kind kind) {
  // Certificates and accounts each name a key, so without a stored one the page sends the user
  // away. The two relative paths differ because the pages lie at different depths.
  if (kind != vorna_sslpage_kind::key && no_key_stored()) {
    page->redirect(kind == vorna_sslpage_kind::certificate ? "/../../../nokeys" : "/../../../../../nokeys", "");
    return true;
  }
  // Has to be asked before anything is saved, since saving a new element makes it exist.
  bool existed = page->conf_exists(nullptr);
  for (auto& child : page->children) {
    // A child that answers true has taken the request, and the page is then drawn around it
    // without looking at the buttons. Nested forms are passed over.
    if (child->is_a("wform") || !child->serve()) continue;
    page->render();
    return true;
  }
  if (page->ok_button && page->ok_button->pressed && page->validate()) {
    if (kind != vorna_sslpage_kind::account) vorna_cert_clear_errors();
    // Read before the element is served, while the page still holds what was typed. The old name
    // below is likewise read before the save overwrites it.
    std::string new_name = typed(page, {"name"});
    bool done = false;
    bool answered = false;  // the autoform has redirected already
    if (existed) {
      std::string old_name = page->conf_value("name", "").value_or("");
      // The qualified call avoids the virtual one, which would come straight back into this
      // function and never end.
      done = answered = page->vorna_wautoform::serve();
      // References move only after the element itself was saved under its new name; if that
      // failed, they keep naming the old one.
      if (done && old_name != new_name) rename_references(kind, old_name, new_name);
    } else if (kind == vorna_sslpage_kind::key) {
      done = create_key(page);
    } else if (kind == vorna_sslpage_kind::certificate) {
      done = create_certificate(page);
    } else {
      // An account has no file to make here, so the autoform's own serve saves it and gives the
      // answer.
      done = answered = page->vorna_wautoform::serve();
    }
    // The plain form takes over with the error already set, and what the user typed has not been
    // dropped.
    if (!done) return page->vorna_wform::serve();
    // Once stored, the values still held are dropped: for a key those of its page and of the
    // widget three levels up, for a certificate those from the top of the tree.
    if (kind == vorna_sslpage_kind::key) {
      page->forget_pending();
      if (vorna_widget* section = ancestor(page, 3)) section->forget_pending();
    } else if (kind == vorna_sslpage_kind::certificate) {
      top_of(page)->forget_pending();
    }
    // Making a new key or certificate saves without redirecting, so that is done here; after the
    // autoform's serve a second redirect would follow the first.
    if (!answered) page->redirect(page->retpath.value_or(""), "");
    return true;
  }
  if (page->cancel_button && page->cancel_button->pressed) {
    page->forget_pending();
    page->redirect(page->retpath.value_or(""), "");
    return true;
  }
  return page->vorna_wform::serve();
}

}  // namespace

bool vorna_wsslpkeyitemautoform::serve() { return serve_element_page(this, vorna_sslpage_kind::key); }
bool vorna_wsslcertautoform::serve() { return serve_element_page(this, vorna_sslpage_kind::certificate); }
bool vorna_wacmeaccountautoform::serve() { return serve_element_page(this, vorna_sslpage_kind::account); }

bool vorna_wsslcsrautoform::serve() {
  // A request is signed with a stored key, so the settings are of no use before there is one.
  if (no_key_stored()) {
    redirect("/../../nokeys", "");
    return true;
  }
  return vorna_wautoform::serve();
}

// Counted anew at each call, so the flag is as fresh as the last summary.
std::vector<std::string> vorna_sslstore_item::summary_values() {
  unreferenced = references(conf_value("name", "").value_or("")) == 0;
  return vorna_wlistitem::summary_values();
}

// The summary is called for its side effect, as the flag would otherwise be unset or stale. The
// second place stays, as null, to match the two of action_count.
std::vector<vorna_widget*> vorna_sslstore_item::buttons() {
  summary_values();
  return {edit_button, unreferenced ? delete_button : nullptr};
}

std::vector<std::string> vorna_wsslpkeyitem::summary_captions() {
  return {vorna_html_escape(vorna_dico_translate("@name", nullptr)),
          vorna_html_escape(vorna_dico_translate("@type", nullptr))};
}

// The description follows the base's values and stands under the "@type" caption, so the order
// here and in summary_captions must agree. A key without a file gets no description value, while
// one that cannot be described gets an empty one.
std::vector<std::string> vorna_wsslpkeyitem::summary_values() {
  std::vector<std::string> values = vorna_sslstore_item::summary_values();
  std::optional<std::string> file = conf_value("file", nullptr);
  if (file && !file->empty()) {
    vorna::ref<vorna_string> description = vorna::ref<vorna_string>::adopt(vorna_cert_describe_key(file->c_str()));
    values.push_back(vorna_html_escape(description ? vorna_string_view(description.get()) : ""));
  }
  return values;
}

// False also when the parent is missing or is no stored element, since the cast gives null for
// both.
bool vorna_wsslpkeycertdellistitemform::in_use() {
  auto* item = dynamic_cast<vorna_sslstore_item*>(parent);
  return item && item->references(item->conf_value("name", "").value_or("")) > 0;
}

// For an element in use, the delete form's own buttons are bypassed in favour of the plain form's.
void vorna_wsslpkeycertdellistitemform::buttons() {
  if (!in_use()) return vorna_wdellistitemform::buttons();
  vorna_wform::buttons();
}

bool vorna_wsslpkeycertdellistitemform::serve() {
  // Checked again on each request, because a reference may have been added since the page was
  // shown. Dropping OK and going past the delete form's serve keeps a press from deleting the
  // element.
  if (in_use()) {
    set_error("@element_in_use");
    drop_ok();
    return vorna_wautoform::serve();
  }
  // The file goes first, because the delete form's serve removes the element that holds its name.
  if (ok_button && ok_button->pressed && parent) {
    // A failed removal leaves the file; the element goes all the same.
    std::string file = parent->conf_value("file", "").value_or("");
    if (!file.empty()) vorna_sslstore_remove(file);
  }
  return vorna_wdellistitemform::serve();
}

/*
 * Shows stored keys and certificates on the console's pages: as certificate requests, short
 * descriptions, full text dumps and lists to choose from. The description and dump widgets take
 * their file from the parent element's "file" value, while the request looks up its key by name. A
 * request is built anew whenever its value is asked for. Where a file or a library result is
 * missing, the widgets show empty text and no error.
 */
#include "console/certs.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "acme/certtool.h"
#include "console/conutil.h"
#include "console/dico.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "runtime/string.h"

namespace {

using string_ref = vorna::ref<vorna_string>;

// An absent and an empty file name are treated alike, so callers have one case to test.
std::optional<std::string> parent_file(vorna_widget* widget) {
  if (!widget->parent) return std::nullopt;
  std::optional<std::string> file = widget->parent->conf_value("file", nullptr);
  if (!file || file->empty()) return std::nullopt;
  return file;
}

// Copies the text and releases the caller's reference, so the argument must not be used
// afterwards. Null gives empty text.
std::string taken(vorna_string* text) {
  std::string out = text ? std::string(vorna_string_view(text)) : std::string();
  if (text) vorna_object_release(text);
  return out;
}

// The element is written even without a file, leaving an empty block. The fixed direction keeps
// the dump left to right on a right-to-left page, and escaping keeps its text from being read as
// markup.
void write_dump(vorna_widget* widget, vorna_string* (*text_of_file)(const std::string& name)) {
  widget->open_dir();
  vorna_widget_write(widget, "<PRE DIR=\"LTR\">");
  if (std::optional<std::string> file = parent_file(widget))
    vorna_widget_write_escaped(widget, taken(text_of_file(*file)));
  vorna_widget_write(widget, "</PRE>");
  widget->close_dir();
}

}  // namespace

// The first key of that name wins, and the search ends at the first index without a name. Nullopt
// means there is no such key; a key found without a file gives whatever text its field reads as.
std::optional<std::string> vorna_sslpkey_file_of(const std::string& key_name) {
  for (uint32_t i = 0;; ++i) {
    std::string element = "root/certificates/pkeys/pkey@" + std::to_string(i);
    bool present = false;
    std::string name = vorna_widget_conf_text(element + "/name", &present);
    if (!present) return std::nullopt;
    if (name == key_name) return vorna_widget_conf_text(element + "/file");
  }
}

// ---- wsslcsr ----

std::optional<std::string> vorna_wsslcsr::value() {
  auto setting = [this](const char* name) { return conf_value(name, "").value_or(""); };
  std::optional<std::string> key_file = vorna_sslpkey_file_of(setting("pkey"));
  string_ref typed = string_ref::adopt(vorna_string_new(setting("commonname").c_str()));
  auto names = vorna::ref<vorna_array>::adopt(typed ? vorna_conutil_parse_host_names(typed.get()) : nullptr);
  // From here on each failure returns empty text rather than nullopt, so the field has a value to
  // show.
  if (!key_file || !names || vorna_array_count(names.get()) == 0) return std::string();
  // For the names "a.example b.example" the common name is "a.example", and the list passed on
  // still holds both.
  std::string common_name(vorna_string_view(static_cast<vorna_string*>(vorna_array_get(names.get(), 0))));
  EVP_PKEY* key = vorna_cert_load_pkey(key_file->c_str());
  if (!key) return std::string();
  // Every name stays in the subjectAltName, the common name included:
  // clients match only those, so a name left out there would not be
  // certified.
  X509_REQ* request =
      vorna_cert_make_csr(key, common_name.c_str(), setting("email").c_str(), setting("organization").c_str(),
                          setting("organizationunit").c_str(), setting("country").c_str(), setting("locality").c_str(),
                          setting("stateprovince").c_str(), names.get(), setting("signingalgorithm").c_str());
  // The key is needed for making the request alone, so it is freed before the result is looked at,
  // on failure too.
  EVP_PKEY_free(key);
  if (!request) return std::string();
  string_ref pem = string_ref::adopt(vorna_string_new(""));
  // The test of pem comes first, so nothing is written into a null string, and the request is
  // freed in either case.
  bool written = pem && vorna_cert_to_pem(pem.get(), request, VORNA_CERT_FORM_PEM);
  X509_REQ_free(request);
  return written ? std::string(vorna_string_view(pem.get())) : std::string();
}

void vorna_wsslcsr::render() {
  load(nullptr);
  // The base class draws what text holds, so the generated request takes its place for the drawing
  // and the loaded value is put back. Without that, the request would remain as the field's own
  // value.
  std::optional<std::string> loaded_text = text;
  text = value();
  vorna_wtext::render();
  text = loaded_text;
}

// ---- wsslcertinfo ----

std::optional<std::string> vorna_wsslcertinfo::value() {
  std::optional<std::string> file = parent_file(this);
  if (!file) return std::nullopt;
  // Any name other than "cn" shows the expiry date.
  uint32_t selector = name == "cn" ? VORNA_CERT_DESCRIBE_COMMON_NAME : VORNA_CERT_DESCRIBE_NOT_AFTER;
  string_ref file_name = string_ref::adopt(vorna_string_new(file->c_str()));
  return taken(file_name ? vorna_cert_describe(file_name.get(), selector) : nullptr);
}

void vorna_wsslcertinfo::render() {
  open_dir();
  load(nullptr);
  vorna_widget_write_escaped(this, value().value_or(""));
  close_dir();
}

// ---- dumps ----

void vorna_wsslcertdump::render() {
  // The lambda captures nothing, as it must to convert to the plain function pointer write_dump
  // takes. It wraps the name because the chain function wants a string object, unlike the key
  // function below.
  write_dump(this, [](const std::string& name) {
    string_ref file_name = string_ref::adopt(vorna_string_new(name.c_str()));
    return file_name ? vorna_cert_chain_text(file_name.get()) : nullptr;
  });
}

void vorna_wsslpkeydump::render() {
  write_dump(this, [](const std::string& name) { return vorna_cert_key_file_text(name.c_str()); });
}

// ---- choosers ----

namespace {

// The null class name makes an empty key list draw as an ordinary dropdown; the certificate texts
// below have one and so get the notice with a link.
constexpr vorna_named_chooser_texts key_texts{"root/certificates/pkeys/pkey@", nullptr, nullptr, nullptr, nullptr};
constexpr vorna_named_chooser_texts certificate_texts{"root/certificates/certs/cert@", "wsslcert", "@no_certificates",
                                                      "/certificates/certs/cert@0/edit", "@create_certificate"};

}  // namespace

void vorna_named_chooser::load(const vorna_widget_arguments* arguments) {
  // The loaded test keeps a second load, such as the one at the start of render, from adding the
  // names twice. Each name serves as both value and caption, and the first missing index ends the
  // list.
  for (uint32_t i = 0; !loaded; ++i) {
    bool present = false;
    std::string name = vorna_widget_conf_text(texts.element_prefix + std::to_string(i) + "/name", &present);
    if (!present) break;
    add_option(name, name);
  }
  vorna_wdropdown::load(arguments);
}

void vorna_named_chooser::render() {
  load(nullptr);
  // With nothing to choose, a hidden input takes the dropdown's place under the same field name,
  // id and attributes, beside a translated notice and a link to the page that creates an element.
  if (!options.empty() || !texts.class_name) return vorna_wdropdown::render();
  open_dir();
  vorna_widget_write(this, std::string("<INPUT TYPE=\"HIDDEN\" CLASS=\"") + texts.class_name + "\" NAME=\"" +
                               vorna_html_escape(url_path()) + "\" ");
  vorna_widget_write_id(this, nullptr, nullptr);
  vorna_widget_write_attributes(this);
  vorna_widget_write(this, std::string("><SPAN CLASS=\"") + texts.class_name + "_none\">" +
                               vorna_html_escape(vorna_dico_translate(texts.none_text, nullptr)) + " <A HREF=\"" +
                               texts.page + "\">" +
                               vorna_html_escape(vorna_dico_translate(texts.create_text, nullptr)) + "</A></SPAN>");
  close_dir();
}

vorna_wsslpkeys::vorna_wsslpkeys() : vorna_named_chooser(key_texts) {}
vorna_wsslcert::vorna_wsslcert() : vorna_named_chooser(certificate_texts) {}

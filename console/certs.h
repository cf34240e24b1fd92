// The console's key and certificate widgets: choosers of a stored key or
// certificate, the request computed from the stored request settings, one
// property of a certificate file and the text dumps of key and certificate
// files. The files are those of the key and certificate store ("kcstore").
#pragma once

#include <optional>
#include <string>

#include "console/choosers.h"
#include "console/forms.h"

// The "file" of the first stored key of that name (exact comparison); none
// when no key has that name.
std::optional<std::string> vorna_sslpkey_file_of(const std::string& key_name);

struct vorna_wsslcsr : vorna_wtext {
  std::optional<std::string> value() override;
  // The text field shows the request made now, not a stored text; the
  // request is never stored (it would land on the settings it is made of).
  void render() override;
  void save() override {}
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcsr" || vorna_wtext::is_a(class_name);
  }
};

struct vorna_wsslcertinfo : vorna_wtext {
  bool validate() override { return true; }
  void render() override;
  std::optional<std::string> value() override;
  void save() override {}
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcertinfo" || vorna_wtext::is_a(class_name);
  }
};

// The dumps show the file of the parent's element: the certificates as the
// TLS library prints them, the key as its PEM text (to the signed-in
// administrator, on the key's own page).
struct vorna_wsslcertdump : vorna_widget {
  void render() override;
  bool has_render_content() const override { return true; }
  void render_content() override { render(); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcertdump" || vorna_widget::is_a(class_name);
  }
};

struct vorna_wsslpkeydump : vorna_widget {
  void render() override;
  bool has_render_content() const override { return true; }
  void render_content() override { render(); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslpkeydump" || vorna_widget::is_a(class_name);
  }
};

// Choosers of a stored element by name: every name of the list's elements
// as an option, then the description's. With no element at all an empty
// chooser of a class that names its page shows a link to the page that
// makes one, and the form refuses the empty value.
struct vorna_named_chooser_texts {
  const char* element_prefix;  // "root/certificates/certs/cert@"
  const char* class_name;      // null: always the drop-down list
  const char* none_text;
  const char* page;
  const char* create_text;
};

struct vorna_named_chooser : vorna_wdropdown {
  explicit vorna_named_chooser(const vorna_named_chooser_texts& texts) : texts(texts) {}
  void load(const vorna_widget_arguments* arguments) override;
  void render() override;
  const vorna_named_chooser_texts& texts;
};

struct vorna_wsslpkeys : vorna_named_chooser {
  vorna_wsslpkeys();
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslpkeys" || vorna_wdropdown::is_a(class_name);
  }
};

struct vorna_wsslcert : vorna_named_chooser {
  vorna_wsslcert();
  bool validate() override { return vorna_wtext::validate(); }
  bool is_a(std::string_view class_name) const override {
    return class_name == "wsslcert" || vorna_wdropdown::is_a(class_name);
  }
};

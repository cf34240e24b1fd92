#include "console/certpages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "acme/cert_fixture.h"
#include "acme/certtool.h"
#include "console/conutil.h"
#include "console/dico.h"
#include "console/state_fixture.h"
#include "runtime/nvlist.h"

namespace {

class certpages_test : public vorna_test::state_page_test {
 protected:
  void SetUp() override {
    state_page_test::SetUp();
    store_ = root_ + "/kcstore";
    std::filesystem::create_directories(store_);
    ASSERT_EQ(vorna_cert_set_store_path(store_.c_str()), 1);
  }

  std::string new_key_file() {
    EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
    std::string name = vorna_test::text_of(vorna_cert_save_key("", key));
    EVP_PKEY_free(key);
    return name;
  }

  // What openssl says of a certificate file of the store.
  std::string certificate_text(const std::string& file) {
    return vorna_test::run("openssl x509 -noout -text -in '" + store_ + "/" + file + "'");
  }

  std::string store_;
};

constexpr const char* references =
    "<root><server>"
    "<host><certificate>site</certificate></host>"
    "<host><certificatetype>store</certificatetype><certificate>site</certificate></host>"
    "<host><certificatetype>acme</certificatetype><certificate>site</certificate>"
    "<acme><account>le</account></acme></host>"
    "<host><certificatetype>store</certificatetype><acme><account>le</account></acme></host>"
    "</server><console><certificate>site</certificate></console>"
    "<certificates><certs><cert><name>site</name><pkey>main</pkey></cert><cert><name>b</name><pkey>other</pkey></cert>"
    "</certs><acme><accounts><account><name>le</name><pkey>main</pkey></account></accounts></acme></certificates>"
    "</root>";

TEST_F(certpages_test, references_by_name) {
  configure(references);
  EXPECT_EQ(vorna_sslpkey_references("main", std::nullopt), 2u);
  EXPECT_EQ(vorna_sslpkey_references("Main", std::nullopt), 0u) << "names compare exactly";
  EXPECT_EQ(vorna_sslcert_references("site"), 3u) << "two hosts that serve it (one by default) and the console";
  EXPECT_EQ(vorna_acmeaccount_references("le", std::nullopt), 1u) << "only hosts of certificate type acme";
  EXPECT_EQ(vorna_sslcert_references("b"), 0u);
}

TEST_F(certpages_test, renaming_follows_every_reference) {
  configure(references);
  vorna_sslcert_rename_references("site", "web");
  for (const char* at : {"root/server/host@0/certificate", "root/server/host@1/certificate",
                         "root/server/host@2/certificate", "root/console/certificate"})
    EXPECT_EQ(conf(at), "web") << at;
  EXPECT_EQ(vorna_sslpkey_references("main", std::string("primary")), 2u);
  EXPECT_EQ(conf("root/certificates/certs/cert@0/pkey"), "primary");
  EXPECT_EQ(conf("root/certificates/acme/accounts/account@0/pkey"), "primary");
  EXPECT_EQ(conf("root/certificates/certs/cert@1/pkey"), "other");
  EXPECT_EQ(vorna_acmeaccount_references("le", std::string("staging")), 1u);
  EXPECT_EQ(conf("root/server/host@2/acme/account"), "staging");
  EXPECT_EQ(conf("root/server/host@3/acme/account"), "le") << "a host serving a stored certificate keeps its value";
}

TEST_F(certpages_test, keys_by_type_text) {
  struct row {
    const char* type;
    const char* description;  // null: no key
  } rows[] = {
      {"rsa768", "RSA 768 bits"}, {"ec256", "EC 256 bits"}, {"ec384", "EC 384 bits"},
      {"x", "RSA 1024 bits"},     {"dsa1024", nullptr},
  };
  for (const row& r : rows) {
    std::string detail;
    std::optional<std::string> file = vorna_sslpkey_create("0", r.type, "", &detail);
    if (!r.description) {
      EXPECT_FALSE(file) << r.type;
      continue;
    }
    ASSERT_TRUE(file) << r.type << " " << detail;
    EXPECT_EQ(vorna_test::text_of(vorna_cert_describe_key(file->c_str())), r.description) << r.type;
  }
}

TEST_F(certpages_test, imported_keys_and_refused_texts) {
  std::string source = new_key_file();
  std::string pem = vorna_test::text_of(vorna_cert_key_file_text(source.c_str()));
  std::string detail;
  std::optional<std::string> imported = vorna_sslpkey_create("1", "", pem, &detail);
  ASSERT_TRUE(imported) << detail;
  EXPECT_NE(*imported, source);
  EXPECT_EQ(vorna_test::text_of(vorna_cert_key_file_text(imported->c_str())), pem);
  EXPECT_FALSE(vorna_sslpkey_create("1", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &detail));
  EXPECT_FALSE(detail.empty()) << "the TLS library's reason is kept for the page";
}

TEST_F(certpages_test, certificates_made_self_signed_or_imported_for_their_key) {
  std::string main_key = new_key_file(), other_key = new_key_file();
  configure("<root><certificates><pkeys><pkey><name>main</name><file>" + main_key +
            "</file></pkey><pkey><name>other</name><file>" + other_key + "</file></pkey></pkeys></certificates></root>");
  vorna_sslcert_request request;
  request.key_name = "main";
  request.type = "1";
  request.host_names = "a.test b.test";
  request.organization = "Org";
  std::string detail;
  std::optional<std::string> made = vorna_sslcert_create(request, &detail);
  ASSERT_TRUE(made) << detail;
  std::string text = certificate_text(*made);
  EXPECT_NE(text.find("CN = a.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.test, DNS:b.test"), std::string::npos) << text;

  request.host_names = " ";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "no host name, no certificate";

  request.type = "0";
  request.certificates[0] = content("kcstore/" + *made);
  std::optional<std::string> imported = vorna_sslcert_create(request, &detail);
  ASSERT_TRUE(imported) << detail;
  EXPECT_NE(certificate_text(*imported).find("CN = a.test"), std::string::npos);
  request.key_name = "other";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "the main certificate belongs to another key";
  request.key_name = "none";
  EXPECT_FALSE(vorna_sslcert_create(request, &detail)) << "no such key";
}

TEST_F(certpages_test, only_files_of_the_store_are_removed) {
  std::string kept = root_ + "/outside.key";
  std::ofstream(kept) << "x";
  std::string stored = new_key_file();
  for (const std::string& name : {std::string("../outside.key"), kept, std::string(".."), std::string("")})
    EXPECT_FALSE(vorna_sslstore_remove(name)) << name;
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(vorna_sslstore_remove(stored));
  EXPECT_FALSE(std::filesystem::exists(store_ + "/" + stored));
}

}  // namespace

namespace {

constexpr const char* store_pages = R"(<root><children>
<obj class="wautoform" name="certificates" dpath="certificates" fname="Certificates"><children>
 <obj class="wlist" name="pkeys" fname="Keys" single="pkey" itemclass="wsslpkeyitem" na="no">
  <elements editclass="wsslpkeyitemautoform" delclass="wsslpkeycertdellistitemform">
   <children><obj class="wtext" name="name" fname="Name" listkey="yes"/></children>
   <add><children>
    <obj class="wtext" name="name" fname="Name" listkey="yes"/>
    <obj class="wmultipane" name="$action" fname="Action" default="0"><options>
     <option key="0" value="Generate"><pane><children>
      <obj class="wdropdown" name="$type" fname="Type" default="rsa2048"><options>
       <option key="rsa2048" value="RSA 2048"/><option key="rsa768" value="RSA 768"/><option key="ec256" value="EC"/>
      </options></obj></children></pane></option>
     <option key="1" value="Import"><pane><children>
      <obj class="wtext" name="$contents" fname="Contents" rows="14" notempty="no"/></children></pane></option>
    </options></obj>
   </children></add>
  </elements>
 </obj>
 <obj class="wlist" name="certs" fname="Certificates" single="cert" itemclass="wsslcertitem">
  <elements editclass="wsslcertautoform" delclass="wsslpkeycertdellistitemform">
   <children><obj class="wtext" name="name" fname="Name" listkey="yes"/></children>
   <add><children>
    <obj class="wtext" name="name" fname="Name" listkey="yes"/>
    <obj class="wsslpkeys" name="pkey" fname="Key"/>
    <obj class="wmultipane" name="$type" fname="Type" default="0"><options>
     <option key="0" value="Signed"><pane><children>
      <obj class="wtext" name="$cert0" fname="Main" rows="14"/></children></pane></option>
     <option key="1" value="Self-signed"><pane><children>
      <obj class="wtext" name="$commonname" fname="Hosts" dpath="../../csr/commonname"/>
      <obj class="wdropdown" name="$signingalgorithm" fname="Digest" dpath="../../csr/signingalgorithm" default="sha256">
       <options><option key="sha256" value="SHA-256"/><option key="sha384" value="SHA-384"/></options></obj>
     </children></pane></option>
    </options></obj>
   </children></add>
  </elements>
 </obj>
 <obj class="wautoform" name="nokeys" fname="No keys"/>
 <obj class="wsingleedit" name="csr" fname="Request" editclass="wsslcsrautoform"><child><children>
  <obj class="wsslpkeys" name="pkey" fname="Key"/></children></child></obj>
 <obj class="wsingleedit" name="acme" fname="ACME"><child><children>
  <obj class="wlist" name="accounts" fname="Accounts" single="account" itemclass="wacmeaccountitem" na="no">
   <elements editclass="wacmeaccountautoform" delclass="wsslpkeycertdellistitemform"><children>
    <obj class="wtext" name="name" fname="Name" listkey="yes"/></children></elements>
  </obj></children></child></obj>
</children></obj>
</children></root>)";

class certpages_page_test : public certpages_test {
 protected:
  // Posts the fields (names below the page, unescaped) with OK or the
  // named button pressed, as the request routine would.
  vorna_widget* post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                     const char* button = nullptr) {
    page_tree(store_pages, url.c_str());
    vorna_widget* page = at(url.c_str());
    EXPECT_NE(page, nullptr) << url;
    if (!page) return nullptr;
    auto posted = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
    for (const auto& [name, value] : fields) {
      std::string path = page->url_path();
      size_t start = 0;
      for (size_t end; start <= name.size(); start = end + 1) {
        end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        path += "/" + vorna::console::escape_name(name.substr(start, end - start));
      }
      vorna_nvlist_add(posted.get(), path.c_str(), value.c_str());
    }
    std::string pressed = button ? button : vorna_console_token() + "bok";
    vorna_nvlist_add(posted.get(), (page->url_path() + "/" + vorna::console::escape_name(pressed)).c_str(), "x");
    page->handle_post(posted.get());
    page->serve();
    return page;
  }
  std::string location() {
    vorna_string* value = vorna_nvlist_peek(last_->response_headers, "Location");
    return value ? std::string(vorna_string_view(value)) : std::string();
  }
};

TEST_F(certpages_page_test, a_generated_key_gets_its_file_and_its_row) {
  configure("<root><certificates/></root>");
  post("/certificates/pkeys/pkey@0/edit", {{"name", "main"}, {"$action", "0"}, {"$action/0Pane/$type", "rsa768"}});
  EXPECT_EQ(conf("root/certificates/pkeys/pkey@0/name"), "main");
  std::string file = conf("root/certificates/pkeys/pkey@0/file");
  EXPECT_EQ(vorna_test::text_of(vorna_cert_describe_key(file.c_str())), "RSA 768 bits");
  page_tree(store_pages, "/certificates");
  std::string page = rendered(at("/certificates"));
  EXPECT_NE(page.find("RSA 768 bits"), std::string::npos) << page;
  EXPECT_NE(page.find("pkey@0$2ebdel"), std::string::npos) << "nothing uses the key: it may go";
}

TEST_F(certpages_page_test, a_refused_key_keeps_the_page_with_the_reason) {
  configure("<root><certificates/></root>");
  vorna_widget* page = post("/certificates/pkeys/pkey@0/edit",
                            {{"name", "main"}, {"$action", "1"}, {"$action/1Pane/$contents", "not a key"}});
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->error().value_or(""), vorna_dico_translate("@key_creation_failed", nullptr));
  EXPECT_EQ(conf("root/certificates/pkeys/pkey@0"), "(none)");
}

TEST_F(certpages_page_test, pages_that_need_a_key_lead_to_the_no_keys_page) {
  configure("<root><certificates/></root>");
  post("/certificates/certs/cert@0/edit", {{"name", "c"}}, "bcancel");
  EXPECT_EQ(location(), "/certificates/nokeys");
  post("/certificates/csr/edit", {}, "bcancel");
  EXPECT_EQ(location(), "/certificates/nokeys");
  post("/certificates/acme/edit/accounts/account@0/edit", {{"name", "a"}}, "bcancel");
  EXPECT_EQ(location(), "/certificates/nokeys");
}

TEST_F(certpages_page_test, a_self_signed_certificate_and_what_refers_to_it) {
  std::string key = new_key_file();
  configure("<root><server><host><certificate>site</certificate></host></server><console><certificate>site"
            "</certificate></console><certificates><pkeys><pkey><name>main</name><file>" + key +
            "</file></pkey></pkeys></certificates></root>");
  post("/certificates/certs/cert@0/edit",
       {{"name", "site"}, {"pkey", "main"}, {"$type", "1"}, {"$type/1Pane/$commonname", "a.test b.test"}});
  std::string file = conf("root/certificates/certs/cert@0/file");
  ASSERT_NE(file, "(none)");
  EXPECT_NE(certificate_text(file).find("DNS:a.test, DNS:b.test"), std::string::npos);
  // The key is used now: its row has no Delete; renaming the certificate
  // renames it on the host and the console.
  page_tree(store_pages, "/certificates");
  std::string rows = rendered(at("/certificates"));
  EXPECT_EQ(rows.find("pkey@0$2ebdel"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("cert@0$2ebdel"), std::string::npos) << "the host serves it";
  post("/certificates/certs/cert@0/edit", {{"name", "web"}});
  EXPECT_EQ(conf("root/server/host@0/certificate"), "web");
  EXPECT_EQ(conf("root/console/certificate"), "web");
}

// A host page showed the account (and so holds its name as pending); the
// account is renamed; a later OK on the host page must not store the old
// name back.
TEST_F(certpages_page_test, renaming_an_account_drops_what_pages_showed_of_the_old_name) {
  std::string key = new_key_file();
  configure("<root><server><host><certificatetype>acme</certificatetype><acme><account>le</account></acme></host>"
            "</server><certificates><pkeys><pkey><name>main</name><file>" + key + "</file></pkey></pkeys>"
            "<acme><accounts><account><name>le</name><pkey>main</pkey></account><account><name>other</name>"
            "<pkey>main</pkey></account></accounts></acme></certificates></root>");
  vorna_console_pending_set("/hosts/host@0/https/acme/account", "le");
  vorna_console_pending_set("/hosts/host@1/https/acme/account", "other");
  vorna_console_pending_set("/hosts/host@0/general/name", "le");
  post("/certificates/acme/edit/accounts/account@0/edit", {{"name", "letsencrypt"}});
  EXPECT_EQ(conf("root/server/host@0/acme/account"), "letsencrypt");
  std::string held;
  EXPECT_FALSE(vorna_console_pending_get("/hosts/host@0/https/acme/account", &held)) << held;
  EXPECT_TRUE(vorna_console_pending_get("/hosts/host@1/https/acme/account", &held)) << "another account";
  EXPECT_TRUE(vorna_console_pending_get("/hosts/host@0/general/name", &held)) << "not a reference";
}

// The rows offer no Delete for what is in use; the delete pages, reached
// by hand or from a stale page, refuse too and keep the files.
TEST_F(certpages_page_test, what_is_in_use_cannot_be_deleted) {
  std::string key = new_key_file();
  configure("<root><server><host><certificatetype>store</certificatetype><certificate>site</certificate></host>"
            "<host><certificatetype>acme</certificatetype><acme><account>le</account></acme></host></server>"
            "<certificates><pkeys><pkey><name>main</name><file>" + key + "</file></pkey></pkeys>"
            "<certs><cert><name>site</name><pkey>main</pkey><file>site.crt</file></cert></certs>"
            "<acme><accounts><account><name>le</name><pkey>main</pkey></account></accounts></acme>"
            "</certificates></root>");
  std::ofstream(store_ + "/site.crt") << "x";
  struct row {
    const char* page;
    const char* element;
  } rows[] = {
      {"/certificates/pkeys/pkey@0/del", "root/certificates/pkeys/pkey@0/name"},
      {"/certificates/certs/cert@0/del", "root/certificates/certs/cert@0/name"},
      {"/certificates/acme/edit/accounts/account@0/del", "root/certificates/acme/accounts/account@0/name"},
  };
  for (const row& r : rows) {
    vorna_widget* page = post(r.page, {});
    ASSERT_NE(page, nullptr) << r.page;
    EXPECT_EQ(page->error().value_or(""), vorna_dico_translate("@element_in_use", nullptr)) << r.page;
    EXPECT_NE(conf(r.element), "(none)") << r.page;
    EXPECT_EQ(location(), "") << r.page;
    std::string shown = rendered(page);
    EXPECT_EQ(shown.find("bok"), std::string::npos) << "no OK to press: " << shown;
    EXPECT_EQ(shown.find(vorna_dico_format("@delete_item_question", nullptr, {"main"})), std::string::npos) << shown;
  }
  EXPECT_TRUE(std::filesystem::exists(store_ + "/" + key));
  EXPECT_TRUE(std::filesystem::exists(store_ + "/site.crt"));
}

TEST_F(certpages_page_test, deleting_removes_the_file_of_the_store_only) {
  std::string key = new_key_file();
  std::string outside = root_ + "/keep.key";
  std::ofstream(outside) << "x";
  configure("<root><certificates><pkeys><pkey><name>main</name><file>" + key +
            "</file></pkey><pkey><name>odd</name><file>../keep.key</file></pkey></pkeys></certificates></root>");
  post("/certificates/pkeys/pkey@1/del", {});
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(conf("root/certificates/pkeys/pkey@1"), "(none)");
  post("/certificates/pkeys/pkey@0/del", {});
  EXPECT_FALSE(std::filesystem::exists(store_ + "/" + key));
  EXPECT_EQ(conf("root/certificates/pkeys/pkey@0"), "(none)");
}

}  // namespace

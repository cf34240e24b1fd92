#include "console/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "acme/cert_fixture.h"
#include "acme/certtool.h"
#include "console/state_fixture.h"
#include "runtime/nvlist.h"

namespace {

constexpr const char* cert_pages =
    "<root><children>"
    "<obj class='wautoform' name='certificates' dpath='certificates'><children>"
    "<obj class='wautoform' name='key' dpath='pkeys/pkey@0'><children>"
    "<obj class='wsslpkeydump' name='dump'/></children></obj>"
    "<obj class='wautoform' name='cert' dpath='certs/cert@0'><children>"
    "<obj class='wsslcertinfo' name='cn'/><obj class='wsslcertinfo' name='validuntil'/>"
    "<obj class='wsslcertdump' name='dump'/></children></obj>"
    "<obj class='wautoform' name='nofile' dpath='certs/cert@1'><children>"
    "<obj class='wsslcertinfo' name='cn'/><obj class='wsslcertdump' name='dump'/></children></obj>"
    "<obj class='wautoform' name='csr' dpath='csr'><children>"
    "<obj class='wautoform' name='csrdata'><children>"
    "<obj class='wsslcsr' name='$csrdata' dpath='../' rows='14' textsize='60' notempty='no'/>"
    "</children></obj></children></obj>"
    "</children></obj></children></root>";

class certs_test : public vorna_test::state_page_test {
 protected:
  void SetUp() override {
    state_page_test::SetUp();
    ASSERT_EQ(vorna_cert_set_store_path(root_.c_str()), 1);
    EVP_PKEY* key = vorna_cert_generate_key(VORNA_CERT_KEY_EC, 256);
    ASSERT_NE(key, nullptr);
    key_file_ = vorna_test::text_of(vorna_cert_save_key("main", key));
    EVP_PKEY_free(key);
    auto names = vorna_test::name_list({"a.test"});
    auto chain = vorna::ref<vorna_recarray>::adopt(
        vorna_cert_make_self_signed(key_file_.c_str(), "a.test", "", "", "", "", "", "", names.get(), "sha256"));
    ASSERT_TRUE(chain);
    cert_file_ = vorna_test::text_of(vorna_cert_save_chain("site", chain.get()));
  }

  void configure_store(const std::string& csr) {
    configure("<root><certificates><pkeys><pkey><name>main</name><file>" + key_file_ +
              "</file></pkey></pkeys><certs><cert><name>site</name><pkey>main</pkey><file>" + cert_file_ +
              "</file></cert><cert><name>none</name></cert></certs><csr>" + csr + "</csr></certificates></root>");
  }

  // The request text the page shows, as openssl reads it.
  std::string request_text(const std::string& page) {
    size_t start = page.find("-----BEGIN"), end = page.find("</TEXTAREA>");
    if (start == std::string::npos || end == std::string::npos) return {};
    put("request.csr", page.substr(start, end - start));
    return vorna_test::run("openssl req -noout -text -in '" + path("request.csr") + "'");
  }

  std::string key_file_, cert_file_;
};

TEST_F(certs_test, certificate_properties_and_dumps) {
  configure_store("");
  page_tree(cert_pages, "/certificates/cert");
  std::string expiry = vorna_test::text_of(vorna_cert_describe(
      vorna::ref<vorna_string>::adopt(vorna_string_new(cert_file_.c_str())).get(), VORNA_CERT_DESCRIBE_NOT_AFTER));
  EXPECT_NE(expiry.find("GMT"), std::string::npos) << expiry;
  EXPECT_EQ(rendered(at("/certificates/cert/cn")), "<SPAN DIR='LTR'>a.test</SPAN>");
  EXPECT_EQ(rendered(at("/certificates/cert/validuntil")), "<SPAN DIR='LTR'>" + expiry + "</SPAN>");
  std::string dump = rendered(at("/certificates/cert/dump"));
  EXPECT_NE(dump.find("<PRE DIR=\"LTR\">Certificate:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("CN=a.test"), std::string::npos);
  std::string key = rendered(at("/certificates/key/dump"));
  EXPECT_NE(key.find("<PRE DIR=\"LTR\">-----BEGIN PRIVATE KEY-----"), std::string::npos) << key;
  EXPECT_EQ(rendered(at("/certificates/nofile/cn")), "<SPAN DIR='LTR'></SPAN>");
  EXPECT_EQ(rendered(at("/certificates/nofile/dump")), "<SPAN DIR='LTR'><PRE DIR=\"LTR\"></PRE></SPAN>");
}

TEST_F(certs_test, the_request_names_every_host_the_first_as_common_name) {
  configure_store(
      "<pkey>main</pkey><commonname>a.test b.test</commonname><organization>Org &amp; Co</organization>"
      "<country>DE</country><signingalgorithm>sha384</signingalgorithm>");
  page_tree(cert_pages, "/certificates/csr");
  std::string page = rendered(at("/certificates/csr/csrdata/$24csrdata"));
  std::string text = request_text(page);
  EXPECT_NE(text.find("CN = a.test"), std::string::npos) << page << text;
  EXPECT_NE(text.find("O = Org & Co"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.test, DNS:b.test"), std::string::npos) << text;
  EXPECT_NE(text.find("SHA384"), std::string::npos) << text;
  at("/certificates/csr/csrdata")->save_children();
  EXPECT_EQ(conf("root/certificates/csr/commonname"), "a.test b.test");
  EXPECT_EQ(conf("root/certificates/csr").find("BEGIN"), std::string::npos) << "the request is not stored";
}

TEST_F(certs_test, no_request_without_host_name_or_key) {
  for (const char* csr : {"<pkey>main</pkey>", "<pkey>other</pkey><commonname>a.test</commonname>"}) {
    configure_store(csr);
    page_tree(cert_pages, "/certificates/csr");
    std::string page = rendered(at("/certificates/csr/csrdata/$24csrdata"));
    EXPECT_NE(page.find("ROWS=\"14\""), std::string::npos) << page;
    EXPECT_EQ(page.find("BEGIN"), std::string::npos) << csr;
  }
}

}  // namespace

namespace {

constexpr const char* chooser_pages =
    "<root><children>"
    "<obj class='wautoform' name='host' dpath='server/host@0'><children>"
    "<obj class='wsslcert' name='certificate'/>"
    "<obj class='wacmeaccount' name='account' dpath='acme/account'/>"
    "<obj class='wsslpkeys' name='pkey'><options><option key='' value='None'/></options></obj>"
    "</children></obj></children></root>";

TEST_F(certs_test, choosers_offer_the_stored_names) {
  configure(
      "<root><server><host><certificate>two</certificate></host></server><certificates>"
      "<pkeys><pkey><name>k1</name></pkey><pkey><name>k&lt;2</name></pkey></pkeys>"
      "<certs><cert><name>one</name></cert><cert><name>two</name></cert></certs>"
      "<acme><accounts><account><name>le</name></account></accounts></acme></certificates></root>");
  page_tree(chooser_pages, "/host");
  std::string certificate = rendered(at("/host/certificate"));
  EXPECT_NE(certificate.find("<OPTION VALUE=\"one\">one </OPTION><OPTION VALUE=\"two\" SELECTED>two </OPTION>"),
            std::string::npos)
      << certificate;
  EXPECT_NE(rendered(at("/host/account")).find("<OPTION VALUE=\"le\" SELECTED>le </OPTION>"), std::string::npos);
  std::string keys = rendered(at("/host/pkey"));
  EXPECT_NE(keys.find("<OPTION VALUE=\"k1\">k1 </OPTION><OPTION VALUE=\"k&lt;2\">k&lt;2 </OPTION>"
                      "<OPTION VALUE=\"\" SELECTED>None </OPTION>"),
            std::string::npos)
      << keys;
}

TEST_F(certs_test, without_certificates_or_accounts_the_choosers_lead_to_their_pages_and_refuse_the_form) {
  configure("<root><server><host/></server></root>");
  page_tree(chooser_pages, "/host");
  EXPECT_EQ(rendered(at("/host/certificate")),
            "<SPAN DIR='LTR'><INPUT TYPE=\"HIDDEN\" CLASS=\"wsslcert\" NAME=\"/host/certificate\"  ID=\"_host_certificate\"  "
            "><SPAN CLASS=\"wsslcert_none\">" +
                vorna_html_escape(vorna_dico_translate("@no_certificates", nullptr)) +
                " <A HREF=\"/certificates/certs/cert@0/edit\">" +
                vorna_html_escape(vorna_dico_translate("@create_certificate", nullptr)) + "</A></SPAN></SPAN>");
  std::string account = rendered(at("/host/account"));
  EXPECT_NE(account.find("<SPAN CLASS=\"wacmeaccount_none\">"), std::string::npos) << account;
  EXPECT_NE(account.find(" <A HREF=\"/certificates/acme/edit/accounts/account@0/edit\">"), std::string::npos);
  vorna_widget* form = at("/host");
  auto posted = vorna::ref<vorna_nvlist>::adopt(vorna_nvlist_new(1));
  vorna_nvlist_add(posted.get(), "/host/certificate", "");
  vorna_nvlist_add(posted.get(), "/host/account", "");
  form->handle_post(posted.get());
  EXPECT_FALSE(form->validate());
  EXPECT_EQ(at("/host/certificate")->error().value_or(""), vorna_dico_translate("@empty_parameter", nullptr));
}

}  // namespace

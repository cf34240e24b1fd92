/*
 * Builds virtual hosts from short configuration texts and checks the hosts, the TLS entries and
 * the recorded errors that come out. A test loads its XML, puts the cursor on the server element
 * and runs the host builder on server_; rows() and errors_with_subjects() then read the outcome
 * back. Some tests call the readers for TLS profiles, certificate files and host TLS settings
 * directly. The attribute schemas, the error list and the TLS entries are process-wide, so the
 * fixtures release hosts before whatever those hosts refer to.
 */
#include "control/server/hostbuild.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "acme/acme_bot.h"
#include "acme/certtool.h"
#include "control/conf_cursor.h"
#include "control/conf_error.h"
#include "control/conf_fixture.h"
#include "control/module.h"
#include "control/server/srvproc.h"
#include "http/list_util.h"
#include "http/server.h"
#include "http/slot.h"
#include "http/vhost.h"
#include "modules/ac/ac.h"
#include "modules/antihack/antihack.h"
#include "modules/host_id/host_id.h"
#include "modules/http/httpopts.h"
#include "runtime/ipaddr.h"

namespace {

using vorna_test::text;

// One configuration error as "subject severity message".
std::vector<std::string> errors_with_subjects() {
  std::vector<std::string> lines;
  vorna_conf_error record{};
  // The getter answers 0 past the last record, which ends the loop. Each record it fills must be
  // cleared again, and only after the message has been copied into the line.
  for (uint32_t i = 0; vorna_conferr_get(i, &record); ++i) {
    lines.push_back(std::to_string(record.subject) + " " + std::to_string(record.severity) + " " +
                    text(record.message));
    vorna_conf_error_clear(&record);
  }
  return lines;
}

std::vector<std::string> strings(vorna_array* list) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vorna_array_count(list); ++i)
    out.push_back(text(static_cast<vorna_string*>(vorna_array_get(list, i))));
  return out;
}

// What the tests look at on a built host.
struct host_row {
  // The configured index: 2N+1 for the first variant of host element N and 2N+2 for its TLS twin.
  // Errors of a host carry the subject 15 plus this index.
  int64_t index;
  // The position N of the host element, counted from 0, which both variants of the element share.
  int64_t id;
  uint16_t port;
  uint32_t flags;
  bool operator==(const host_row&) const = default;
};

// Lets a failed comparison of host rows print readable values; the test library finds it because
// it stands in the same namespace as host_row.
std::ostream& operator<<(std::ostream& out, const host_row& row) {
  return out << "{index " << row.index << ", id " << row.id << ", port " << row.port << ", flags " << row.flags << "}";
}

// Gives each test a module registry, one slot registry per schema and an empty server. The
// configuration text and the cursor come from the base class.
class host_building : public vorna_test::conf_test {
 protected:
  void SetUp() override {
    conf_test::SetUp();
    ASSERT_EQ(vorna_module_registry_create(nullptr), 1);
    // The loop variable is a reference to the pointer, so the assignment fills the process-wide
    // array itself.
    for (vorna_slot_registry*& registry : vorna_srvproc_schemas) {
      registry = vorna_slot_registry_create(nullptr, VORNA_OBJECT_LOCKED);
      ASSERT_NE(registry, nullptr);
    }
    // rows() reads index and id through the host-id module, so its slots are installed in the
    // schemas before any host is built.
    ASSERT_EQ(vorna_hostid_install(vorna_srvproc_schemas), 1);
    fresh_server();
  }
  // The server goes first because its hosts still use the slot registries. The pointers are set
  // back to null so that the process-wide array holds no released registry.
  void TearDown() override {
    release_server();
    for (vorna_slot_registry*& registry : vorna_srvproc_schemas) {
      if (registry) vorna_object_release(registry);
      registry = nullptr;
    }
    vorna_module_registry_free();
    conf_test::TearDown();
  }

  // Loads a configuration whose "server" element holds the text and stands
  // the cursor on it.
  void load_server(const std::string& server_xml, const std::string& more = "") {
    load("<root><server>" + server_xml + "</server>" + more + "</root>");
    vorna_conf_enter_path(&cursor, "root/server", 0);
  }

  // Builds without an ACME bot. A failed assertion in here leaves only this helper, and the
  // calling test carries on with its own checks.
  void build(const std::string& server_xml, const std::string& more = "") {
    load_server(server_xml, more);
    ASSERT_EQ(vorna_srvproc_build_hosts(server_, nullptr, &cursor), 1);
  }

  std::vector<host_row> rows() {
    std::vector<host_row> out;
    // The loop ends at the first position without a host. Its variable hides the member function
    // host(), so the server is asked directly.
    for (uint32_t i = 0; vorna_vhost* host = vorna_server_host_at(server_, i); ++i)
      out.push_back({vorna_hostid_get_index(host), vorna_hostid_get_id(host), vorna_vhost_port(host),
                     vorna_vhost_flags(host)});
    return out;
  }

  // An empty server and error list, for the next case of a table.
  void fresh_server() {
    // The old hosts are released before the new server takes their place. Creating the error list
    // again drops what earlier cases recorded, so each case compares only its own errors.
    release_server();
    server_ = vorna_server_create(nullptr, VORNA_OBJECT_LOCKED, 10);
    ASSERT_NE(server_, nullptr);
    vorna_conferr_list_create();
  }

  // Objects keep their slot registry until they are given another, so the
  // hosts let go of it before they go.
  void release_server() {
    // A second call does nothing, which matters because the TLS fixture releases the server early
    // and the base TearDown then calls this again.
    if (!server_) return;
    for (uint32_t i = 0; vorna_vhost* built = host(i); ++i) vorna_object_set_attribute_schema(built, nullptr);
    vorna_object_release(server_);
    server_ = nullptr;
  }

  vorna_vhost* host(uint32_t position) { return vorna_server_host_at(server_, position); }

  vorna_server* server_ = nullptr;
};

// Each host element keeps the indexes 2N+1 and 2N+2, whatever becomes of
// its variants.
TEST_F(host_building, variants_and_their_indexes) {
  const std::string docs = "<path>" + root_ + "</path>";
  build(
      // 0: a plain host only; the TLS variant needs both ports.
      "<host>" + docs + "<port>8080</port><running>yes</running></host>"
      // 1: port 65535 gives nothing; the placeholder keeps index 3.
      "<host>" + docs + "<port>65535</port><running>yes</running></host>"
      // 2: only a secure port and no certificate: nothing listens there.
      "<host>" + docs + "<secureport>8443</secureport></host>"
      // 3: both ports and no certificate: no TLS variant.
      "<host>" + docs + "<port>81</port><secureport>443</secureport><running>yes</running></host>"
      // 4: without a document root nothing is built.
      "<host><port>82</port></host>"
      // 5: a running value that is no Boolean fails the host.
      "<host>" + docs + "<port>83</port><running>maybe</running></host>"
      // 6: no ports at all: port 80.
      "<host>" + docs + "<running>yes</running></host>");
  // An element that yields no usable host still leaves a row: port 65535 with no flags. That keeps
  // positions and indexes in step, so element 5 is found at index 2*5+1 = 11 even though elements
  // 1, 2 and 4 built nothing.
  const std::vector<host_row> expected = {
      {1, 0, 8080, VORNA_VHOST_ENABLED}, {3, 1, 65535, 0}, {5, 2, 65535, 0}, {7, 3, 81, VORNA_VHOST_ENABLED},
      {9, 4, 65535, 0},                  {11, 5, 65535, 0}, {13, 6, 80, VORNA_VHOST_ENABLED},
  };
  EXPECT_EQ(rows(), expected);
  // Only the bad running value is reported: element 5 has index 11, and 15 + 11 gives subject 26.
  // The missing document root and the missing certificates leave no error.
  EXPECT_EQ(errors_with_subjects(), std::vector<std::string>{"26 8 Bad Boolean"});
  for (uint32_t i = 0; i < expected.size(); ++i) EXPECT_FALSE(vorna_vhost_is_secure(host(i))) << i;
}

TEST_F(host_building, names_paths_and_switches) {
  // The host name with the umlaut is split into two literals because a hex escape takes in every
  // hex digit that follows, and the c of the next part is one.
  build("<host><path>" + root_ +
        "/site/</path><port>8080</port><bindip>127.0.0.1</bindip><running>yes</running>"
        "<names><name>www.Example.com</name><name>*</name><name>b\xc3\xbc" "cher.example</name>"
        "<name>\xee\x80\x80.example</name><name></name></names>"
        "<indexes><index>index.html</index><index>default.htm</index></indexes>"
        "<aliases><alias><virtual>/docs/</virtual><real>/srv/docs/</real></alias>"
        "<alias><virtual>/docs/old</virtual><real>/srv/old</real></alias>"
        "<alias><virtual>/half</virtual></alias></aliases>"
        "<http2><disabled>yes</disabled></http2>"
        "<securelayer><snienabled>no</snienabled></securelayer></host>");
  vorna_vhost* built = host(0);
  ASSERT_NE(built, nullptr);
  // Names are put in lower case and non-ASCII ones become their xn-- form. Of the five names the
  // fourth and the empty one are left out, yet only one warning is recorded.
  EXPECT_EQ(strings(vorna_vhost_names(built)),
            (std::vector<std::string>{"www.example.com", "*", "xn--bcher-kva.example"}));
  EXPECT_EQ(strings(vorna_vhost_index_files(built)), (std::vector<std::string>{"index.html", "default.htm"}));
  // Slashes at the end are cut from both sides of an alias. The longer /docs/old comes before
  // /docs, the reverse of the file's order; matched the other way round, /docs would also cover
  // it. The alias without a real path is left out without an error.
  EXPECT_EQ(vorna_test::entries(vorna_vhost_aliases(built)),
            (vorna_test::pairs{{"/docs/old", "/srv/old"}, {"/docs", "/srv/docs"}}));
  EXPECT_EQ(text(vorna_vhost_document_root(built, 1)), root_ + "/site");
  EXPECT_EQ(built->http2_disabled, 1u);
  EXPECT_EQ(built->sni, 0u);
  vorna_ipaddr_value loopback{};
  ASSERT_EQ(vorna_ipaddr_value_parse(&loopback, "127.0.0.1"), 1);
  EXPECT_EQ(vorna_vhost_binds_address(built, &loopback), 1);
  EXPECT_EQ(errors_with_subjects(), std::vector<std::string>{"16 4 Invalid host name"});
}

TEST_F(host_building, cipher_profiles) {
  const std::string modern =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
  // The older profiles offer every modern cipher first and add the weaker ones behind them, so the
  // list is built from the modern one.
  const std::string compatible = modern +
                                 ":DHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
                                 "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
                                 "ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
                                 "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
                                 "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
  struct profile_case {
    const char* securelayer;
    std::string ciphers;
    uint32_t mask;
    uint32_t server_order;
  };
  // Profile names are compared without regard to case, and an unknown name, or custom without a
  // custom element, gives the default. Against the default mask 6 | 8 | 16, the first custom row,
  // with ssl30 on and tls13 off, loses 8 and gains 64. The second, with tls10 and tls11 on and
  // tls12 off, loses 8 and 16 and gains 32. The 6 stays in every row.
  const profile_case cases[] = {
      {"", modern, 6 | 8 | 16, 0},
      {"<profile>Standard</profile>", modern, 6 | 8 | 16, 0},
      {"<profile>unheard-of</profile>", modern, 6 | 8 | 16, 0},
      {"<profile>MODERN</profile>", "", 6 | 8 | 16 | 32, 0},
      {"<profile>old</profile>", compatible, 6, 1},
      {"<profile>ssl3</profile>", compatible, 6, 1},
      {"<profile>custom</profile>", modern, 6 | 8 | 16, 0},
      {"<profile>custom</profile><custom><ciphers>AES128-SHA</ciphers><servercipherorder>yes</servercipherorder>"
       "<protocols><ssl30>yes</ssl30><tls13>no</tls13></protocols></custom>",
       "AES128-SHA", 6 | 16 | 64, 1},
      {"<profile>Custom</profile><custom><protocols><tls10>yes</tls10><tls11>yes</tls11><tls12>no</tls12>"
       "</protocols></custom>",
       modern, 6 | 32, 0},
  };
  for (const profile_case& c : cases) {
    SCOPED_TRACE(c.securelayer);
    load(std::string("<root><host><securelayer>") + c.securelayer + "</securelayer></host></root>");
    vorna_conf_enter_path(&cursor, "root/host", 0);
    vorna_tls_profile profile{};
    ASSERT_EQ(vorna_srvproc_read_tls_profile(&cursor, &profile), 1);
    EXPECT_EQ(profile.ciphers, c.ciphers);
    EXPECT_EQ(profile.disable_mask, c.mask);
    EXPECT_EQ(profile.server_cipher_order, c.server_order);
    // Reading the profile has to leave the cursor on the host element, since a caller goes on
    // reading other settings from there.
    EXPECT_EQ(text(cursor.current_path), "root/host");
    // When the reader hands out a custom object it belongs to the caller, so it is released here,
    // after the cipher text has been compared.
    if (profile.custom) vorna_object_release(profile.custom);
  }
}

TEST_F(host_building, certificate_and_key_files) {
  // A certificate refers to its key by name, not by file. For Site the pkey name sitekey is looked
  // up in the pkeys list, where the second entry gives site.key.
  load(
      "<root><server><host/></server><certificates><certs>"
      "<cert><name>Site</name><file>site.crt</file><pkey>sitekey</pkey></cert>"
      "<cert><name>NoFile</name><pkey>sitekey</pkey></cert>"
      "<cert><name>LostKey</name><file>lost.crt</file><pkey>gone</pkey></cert>"
      "</certs><pkeys><pkey><name>other</name><file>other.key</file></pkey>"
      "<pkey><name>sitekey</name><file>site.key</file></pkey></pkeys></certificates></root>");
  struct file_case {
    const char* name;
    int result;
    const char* certificate;
    const char* key;
    const char* error;
  };
  // A name that matches no certificate is no failure here: the result is 1 with no files, and the
  // caller has to notice. An entry that exists but is incomplete gives 0 and an error. For LostKey
  // the certificate file is known, yet neither file is handed out.
  const file_case cases[] = {
      {"Site", 1, "site.crt", "site.key", nullptr},
      {"site", 1, nullptr, nullptr, nullptr},  // names are compared exactly
      {"Unknown", 1, nullptr, nullptr, nullptr},
      {"NoFile", 0, nullptr, nullptr, "Bad certificate name"},
      {"LostKey", 0, nullptr, nullptr, "Bad private key name"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    vorna_conferr_list_create();
    vorna_conf_enter_path(&cursor, "root/server/host", 0);
    vorna_string* certificate = nullptr;
    vorna_string* key = nullptr;
    EXPECT_EQ(vorna_srvproc_read_cert_files(&cursor, c.name, &certificate, &key), c.result);
    EXPECT_EQ(certificate ? text(certificate) : "<none>", c.certificate ? c.certificate : "<none>");
    EXPECT_EQ(key ? text(key) : "<none>", c.key ? c.key : "<none>");
    EXPECT_EQ(errors_with_subjects(),
              c.error ? std::vector<std::string>{std::string("0 16 ") + c.error} : std::vector<std::string>{});
    // The lookup goes to the certificates branch of the document and must bring the cursor back,
    // on failure as well.
    EXPECT_EQ(text(cursor.current_path), "root/server/host");
    if (certificate) vorna_object_release(certificate);
    if (key) vorna_object_release(key);
  }
}

// A certificate name that matches nothing would leave the host without TLS
// unnoticed; the TLS variant is not built and a warning tells why.
TEST_F(host_building, unknown_certificate_is_reported) {
  build("<host><path>" + root_ +
            "</path><port>8080</port><secureport>8443</secureport><running>yes</running>"
            "<certificate>missing</certificate></host>",
        "<certificates><certs/></certificates>");
  // The plain variant is still built and enabled. The warning appears twice because both variants
  // look the certificate up: subject 16 is index 1, the plain host, and 17 is index 2, the TLS
  // twin that was dropped.
  EXPECT_EQ(rows(), (std::vector<host_row>{{1, 0, 8080, VORNA_VHOST_ENABLED}}));
  EXPECT_EQ(errors_with_subjects(),
            (std::vector<std::string>{"16 4 Unknown certificate name", "17 4 Unknown certificate name"}));
}

// Keys and certificates of the certificates folder, made by the openssl
// command line: a.crt for a.test with a.key, b.key for another key.
class tls_host_building : public host_building {
 protected:
  // The base SetUp must run first because the certificate folder lies below its scratch folder.
  // The commands are joined so that one failing step makes the whole line fail. huge.crt has
  // 1048577 bytes, one more than the reader's limit of 1048576, and a.crt is valid for 30 days,
  // which the ACME test counts on.
  void SetUp() override {
    host_building::SetUp();
    const std::string folder = path("kcstore");
    const std::string make =
        "mkdir -p '" + folder + "' && cd '" + folder +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.crt "
        "-subj /CN=a.test -days 30 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out b.key "
        "&& : > empty.crt && mkfifo pipe.key && truncate -s 1048577 huge.crt";
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(vorna_cert_set_store_path(folder.c_str()), 1);
    // The entry list is process-wide and outlives single hosts, so it is made only when absent;
    // TearDown releases it and sets the pointer to null for the next test.
    if (!vorna_srvproc_tlsentries) vorna_srvproc_tlsentries = vorna_tlsentry_list_create(nullptr);
    ASSERT_NE(vorna_srvproc_tlsentries, nullptr);
  }
  // The hosts point into the entries, so they go first.
  void TearDown() override {
    release_server();
    vorna_object_release(vorna_srvproc_tlsentries);
    vorna_srvproc_tlsentries = nullptr;
    host_building::TearDown();
  }

  // Each certificate but A has one defect: Mixed pairs a.crt with the key b.key, Empty and Huge
  // name unusable certificate files, Lost names a key file that is not in the folder, and Piped
  // names the FIFO as its key.
  static constexpr const char* certificates =
      "<certificates><certs><cert><name>A</name><file>a.crt</file><pkey>ka</pkey></cert>"
      "<cert><name>Mixed</name><file>a.crt</file><pkey>kb</pkey></cert>"
      "<cert><name>Empty</name><file>empty.crt</file><pkey>ka</pkey></cert>"
      "<cert><name>Lost</name><file>a.crt</file><pkey>kl</pkey></cert>"
      "<cert><name>Piped</name><file>a.crt</file><pkey>kp</pkey></cert>"
      "<cert><name>Huge</name><file>huge.crt</file><pkey>ka</pkey></cert></certs>"
      "<pkeys><pkey><name>ka</name><file>a.key</file></pkey><pkey><name>kb</name><file>b.key</file></pkey>"
      "<pkey><name>kl</name><file>lost.key</file></pkey><pkey><name>kp</name><file>pipe.key</file></pkey>"
      "</pkeys></certificates>";
};

TEST_F(tls_host_building, tls_hosts_get_their_context_from_the_certificates_folder) {
  struct tls_case {
    const char* settings;
    std::vector<host_row> rows;
    std::vector<bool> secure;
    uint32_t entries;     // made for the element, also for a plain variant that drops its own
    std::vector<std::string> errors;  // how each expected error starts
    bool legacy_profile;  // "old": TLS 1.0 stays on and the server's cipher order wins
    std::vector<std::string> told = {};  // what every error also names: files, the TLS library's reason
  };
  const uint32_t on = VORNA_VHOST_ENABLED;
  // With both ports a bad certificate costs only the TLS variant. With the secure port alone
  // nothing is left to listen, so the row becomes the 65535 placeholder. No failed case leaves an
  // entry in the list.
  const tls_case cases[] = {
      {"<port>8080</port><secureport>8443</secureport><certificate>A</certificate>",
       {{1, 0, 8080, on}, {2, 0, 8443, on}}, {false, true}, 2, {}, false},
      {"<port>8080</port><secureport>8443</secureport><certificate>A</certificate>"
       "<securelayer><profile>old</profile></securelayer>",
       {{1, 0, 8080, on}, {2, 0, 8443, on}}, {false, true}, 2, {}, true},
      {"<secureport>8443</secureport><certificate>A</certificate>", {{1, 0, 8443, on}}, {true}, 1, {}, false},
      // A key that is not the certificate's: each variant says so and the
      // plain one goes on without TLS.
      {"<port>8080</port><secureport>8443</secureport><certificate>Mixed</certificate>",
       {{1, 0, 8080, on}},
       {false},
       0,
       {"16 16 Bad certificate \"Mixed\": its certificate file ", "17 16 Bad certificate \"Mixed\": "},
       false,
       {"/kcstore/a.crt", "/kcstore/b.key", ": key values mismatch"}},
      // A file without certificate on a secure port alone: nothing listens.
      {"<secureport>8443</secureport><certificate>Empty</certificate>", {{1, 0, 65535, 0}}, {false}, 0,
       {"16 16 Bad certificate \"Empty\": its certificate file "}, false,
       {"/kcstore/empty.crt holds no certificate: ", "no start line"}},
      {"<secureport>8443</secureport><certificate>Lost</certificate>", {{1, 0, 65535, 0}}, {false}, 0,
       {"16 16 Bad certificate \"Lost\": its key file "}, false,
       {"/kcstore/lost.key holds no usable key: No such file or directory"}},
      // A FIFO would hold the start for a writer; a huge file is not read.
      {"<secureport>8443</secureport><certificate>Piped</certificate>", {{1, 0, 65535, 0}}, {false}, 0,
       {"16 16 Bad certificate \"Piped\": its key file "}, false,
       {"/kcstore/pipe.key holds no usable key: it is not a regular file"}},
      {"<secureport>8443</secureport><certificate>Huge</certificate>", {{1, 0, 65535, 0}}, {false}, 0,
       {"16 16 Bad certificate \"Huge\": its certificate file "}, false,
       {"/kcstore/huge.crt holds no certificate: it holds more than 1048576 bytes"}},
  };
  for (const tls_case& c : cases) {
    SCOPED_TRACE(c.settings);
    fresh_server();
    // fresh_server() does not empty the entry list, so entries of earlier cases are still in it
    // and only the growth during this build is compared.
    uint32_t before = vorna_array_count(vorna_srvproc_tlsentries);
    build("<host><path>" + root_ + "</path><running>yes</running>" + c.settings + "</host>", certificates);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(vorna_array_count(vorna_srvproc_tlsentries) - before, c.entries);
    std::vector<std::string> errors = errors_with_subjects();
    // The sizes must agree before the loop, which uses the same position in both lists.
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      // A reverse search limited to position 0 finds the text only at the very start, so this is a
      // prefix check. The rest of the message holds scratch folder paths and is checked by its
      // parts.
      EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
      for (const std::string& part : c.told) EXPECT_NE(errors[i].find(part), std::string::npos) << errors[i];
    }
    for (uint32_t i = 0; i < c.secure.size(); ++i) {
      vorna_vhost* built = host(i);
      ASSERT_NE(built, nullptr);
      EXPECT_EQ(vorna_vhost_is_secure(built) != 0, c.secure[i]) << i;
      if (!c.secure[i]) continue;
      // The TLS host uses the last entry made by this build. With both ports two entries are made
      // and the second is taken; with the secure port alone the only one is.
      auto* entry = static_cast<vorna_tlsentry*>(vorna_array_get(vorna_srvproc_tlsentries, before + c.entries - 1));
      EXPECT_EQ(built->tls, &entry->holder) << "the host points into its entry";
      EXPECT_EQ(text(entry->name), "A");
      // a.crt is self-signed and holds a single certificate, so the chain has one record.
      EXPECT_EQ(vorna_recarray_count(entry->chain), 1u);
      uint64_t options = SSL_CTX_get_options(entry->holder.context);
      // The option bit forbids TLS 1.0, so a cleared bit means it is allowed; only the old profile
      // may clear it. SSL 3 stays forbidden under every profile, old included.
      EXPECT_EQ((options & SSL_OP_NO_TLSv1) == 0, c.legacy_profile);
      EXPECT_EQ((options & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, c.legacy_profile);
      EXPECT_NE(options & SSL_OP_NO_SSLv3, 0u);
    }
  }
}

// A certificate problem is told under the host, at the place where the
// host names the certificate.
TEST_F(tls_host_building, certificate_problems_point_at_the_host_element) {
  build("<host><path>" + root_ + "</path><running>yes</running>\n<secureport>8443</secureport>\n"
        "  <certificate>Lost</certificate></host>",
        certificates);
  vorna_conf_error record{};
  ASSERT_EQ(vorna_conferr_get(0, &record), 1);
  EXPECT_EQ(record.subject, 16u);
  EXPECT_EQ(text(record.key), "root/server/host/certificate");
  EXPECT_EQ(record.line, 3u);
  EXPECT_EQ(record.column, 2u);
  EXPECT_NE(text(record.file).find("vorna.conf"), std::string::npos);
  vorna_conf_error_clear(&record);
}

// A typed value that does not read is recorded where it stands; it never
// becomes a default (a host put on port 80) silently.
TEST_F(host_building, port_values_that_do_not_read) {
  struct port_case {
    const char* settings;
    std::vector<host_row> rows;
    std::vector<std::string> errors;
  };
  const uint32_t on = VORNA_VHOST_ENABLED;
  // An unreadable or too large port turns the whole host into a placeholder: with secureport x443
  // even the valid plain port 8080 is given up. An absent port and a port of 0 are no errors, and
  // with no secure port either the host gets port 80.
  const port_case cases[] = {
      {"<port>eighty</port>", {{1, 0, 65535, 0}}, {"8 Bad integer (root/server/host/port, vorna.conf, 1, "}},
      {"<port>70000</port>", {{1, 0, 65535, 0}}, {"8 Bad port value (root/server/host/port, vorna.conf, 1, "}},
      {"<port>8080</port><secureport>x443</secureport>", {{1, 0, 65535, 0}},
       {"8 Bad integer (root/server/host/secureport, vorna.conf, 1, "}},
      // No port, or 0: the host has no plain port of its own.
      {"", {{1, 0, 80, on}}, {}},
      {"<port>0</port>", {{1, 0, 80, on}}, {}},
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(c.settings);
    fresh_server();
    build(std::string("<host><path>") + root_ + "</path><running>yes</running>" + c.settings + "</host>");
    EXPECT_EQ(rows(), c.rows);
    std::vector<std::string> errors = vorna_test::recorded_errors();
    ASSERT_EQ(errors.size(), c.errors.size());
    // Only the start of each error is compared. The column at its end depends on the length of the
    // scratch folder path, which stands before the port on the same line.
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
  }
}

// A host whose certificate comes from the ACME client places its order with
// the bot and meanwhile serves the newest stored certificate of its names.
TEST_F(tls_host_building, acme_hosts_order_and_serve_the_stored_certificate) {
  const std::string directory = "https://ca.test/dir";
  const std::string folder = path("kcstore");
  // Writes a stored certificate the way the store reads it: a marker line, the directory of the
  // authority, the host name, then the certificate and its key. The directory is the one the
  // account below uses, and the name is that of the first host.
  ASSERT_EQ(std::system(("cd '" + folder + "' && { printf 'ACMECERT1\\n" + directory +
                         "\\na.test\\n'; cat a.crt; echo; cat a.key; } > 00000001.acme.crt")
                            .c_str()),
            0);
  vorna_acme_bot bot;
  ASSERT_EQ(vorna_acme_bot_init(&bot, nullptr), 1);
  // One day in seconds; the expected due time of the stored certificate depends on it.
  bot.renewal_delta = 86400;
  auto account = std::make_unique<vorna_acme_account>();
  vorna_acme_account_init(account.get(), nullptr, "mine", directory.c_str(), "a@a.test", "b.key");
  // The bot takes ownership of the account, so the local pointer is empty from here on and later
  // checks go through bot.accounts.
  vorna_acme_bot_add_account(&bot, std::move(account));
  // The store has to be loaded before the hosts are built, because building is when a host looks
  // for a certificate it can already serve.
  ASSERT_EQ(vorna_acme_store_load(&bot.store), 1);
  const std::string docs = "<path>" + root_ + "</path><secureport>8443</secureport><running>yes</running>";
  const std::string acme = "<certificatetype>acme</certificatetype><acme><account>mine</account></acme>";
  load_server("<host>" + docs + "<names><name>a.test</name></names>" + acme + "</host><host>" + docs +
              "<names><name>b.test</name></names>" + acme + "</host><host>" + docs + "<names><name>c.test</name>"
              "</names><certificatetype>acme</certificatetype><acme><account>theirs</account></acme></host>" +
              "<host>" + docs + "<names><name>*</name></names>" + acme + "</host>");
  // Host a.test has a stored certificate and b.test has none. The third host names an account the
  // bot does not have, and the fourth has only the name *.
  ASSERT_EQ(vorna_srvproc_build_hosts(server_, &bot, &cursor), 1);
  const uint32_t on = VORNA_VHOST_ENABLED;
  // Host 2's account is unknown and host 3 has no name an authority could
  // certify: neither is built.
  EXPECT_EQ(rows(), (std::vector<host_row>{{1, 0, 8443, on},
                                           {3, 1, 8443, on | VORNA_VHOST_AWAITING_CERT},
                                           {5, 2, 65535, 0},
                                           {7, 3, 65535, 0}}));
  EXPECT_EQ(vorna_vhost_is_secure(host(0)), 1);
  // The subjects follow from the indexes: element 2 has index 5 and gives 15 + 5 = 20, element 3
  // has index 7 and gives 22.
  EXPECT_EQ(errors_with_subjects(), (std::vector<std::string>{"20 8 Cannot find ACME account",
                                                              "22 8 ACME order cannot be prepared for a host with no name"}));
  // Only the two hosts that were built placed an order, in the order of their elements; the checks
  // below use them by position.
  ASSERT_EQ(bot.orders.size(), 2u);
  // Taken after the build, so an order that was made due at once cannot lie later than this time.
  time_t now = time(nullptr);
  vorna_acme_order* stored = bot.orders[0].get();
  EXPECT_EQ(stored->names, std::vector<std::string>{"a.test"});
  // The certificate lasts 30 days and renewal starts one day before its end, so the order is due
  // after about 29 days. Asking for more than 28 leaves room for the time the test itself takes.
  EXPECT_GT(stored->due, now + 28 * 86400);
  EXPECT_EQ(stored->has_expiry, 1u);
  // The configuration names no challenge settings, so these are the defaults: automatic for HTTP
  // and manual for DNS.
  EXPECT_EQ(stored->http01.mode, uint32_t(VORNA_ACME_MODE_AUTO));
  EXPECT_EQ(stored->dns01.mode, uint32_t(VORNA_ACME_MODE_MANUAL));
  EXPECT_LE(bot.orders[1]->due, now);
  EXPECT_EQ(bot.accounts[0]->order_count, 2);
  // The bot is local to this test while TearDown runs after it has returned, so the hosts are
  // released here, before the bot is freed. The release in TearDown then finds nothing to do.
  release_server();
  vorna_acme_bot_free(&bot);
}

TEST_F(host_building, certificate_settings_that_fail) {
  struct tls_case {
    const char* settings;
    uint32_t ok;
    const char* error;
  };
  // Without a bot an ACME account cannot be found, and that fails the host. An unknown certificate
  // type only leaves it without TLS, and an unreadable SNI switch falls back to on; both are
  // recorded, but the call still succeeds.
  const tls_case cases[] = {
      {"<certificatetype>acme</certificatetype><acme><account>mine</account></acme>", 0,
       "8 Cannot find ACME account"},
      {"<certificatetype>smartcard</certificatetype>", 1, "16 Bad value for certificatetype"},
      {"<securelayer><snienabled>perhaps</snienabled></securelayer>", 1, "4 Bad Boolean"},
  };
  for (const tls_case& c : cases) {
    SCOPED_TRACE(c.settings);
    vorna_conferr_list_create();
    load(std::string("<root><host>") + c.settings + "</host></root>");
    vorna_conf_enter_path(&cursor, "root/host", 0);
    vorna_tlsentry* entry = nullptr;
    // The outputs start at 7, which is not an expected result, so the checks below prove that the
    // call set both of them, also when it fails. The errors have subject 0 because the call is
    // made outside a host build.
    uint32_t sni = 7, acme = 7;
    EXPECT_EQ(vorna_srvproc_apply_host_tls(&cursor, nullptr, nullptr, nullptr, &entry, &sni, 1, &acme), int(c.ok));
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(sni, 1u);
    EXPECT_EQ(acme, 0u);
    EXPECT_EQ(errors_with_subjects(), std::vector<std::string>{std::string("0 ") + c.error});
  }
}

TEST_F(host_building, configured_media_types_come_first) {
  struct mime_case {
    const char* mimes;
    const char* extension;
    const char* expected;
  };
  // A configured type wins over the built-in one for the same extension, and extensions match in
  // any case. A mime element without a type is ignored. With useinternal set to no only configured
  // types count, so png falls back to application/octet-stream.
  const mime_case cases[] = {
      {"", "html", "text/html"},
      {"", "PNG", "image/png"},
      {"<mimes><mime><type>text/plain</type><ext>html</ext><ext>conf2</ext></mime></mimes>", "html", "text/plain"},
      {"<mimes><mime><type>text/plain</type><ext>html</ext><ext>conf2</ext></mime></mimes>", "conf2", "text/plain"},
      {"<mimes><mime><ext>orphan</ext></mime></mimes>", "orphan", "application/octet-stream"},
      {"<mimes><useinternal>no</useinternal><mime><type>a/b</type><ext>x</ext></mime></mimes>", "png",
       "application/octet-stream"},
      {"<mimes><useinternal>no</useinternal><mime><type>a/b</type><ext>x</ext></mime></mimes>", "x", "a/b"},
  };
  for (const mime_case& c : cases) {
    SCOPED_TRACE(std::string(c.mimes) + " " + c.extension);
    fresh_server();
    const std::string host_xml = "<host><path>" + root_ + "</path><port>8080</port></host>";
    // The mimes element belongs to the server and stands after the hosts, so each of the two hosts
    // has to receive the same types. Neither has a secure port, which puts them at positions 0 and
    // 1.
    build(host_xml + "<host><path>" + root_ + "</path><port>8081</port></host>" + c.mimes);
    for (uint32_t position : {0u, 1u}) {
      ASSERT_NE(host(position), nullptr);
      EXPECT_EQ(text(vorna_vhost_mime_type(host(position), c.extension, 1)), c.expected) << position;
    }
  }
}

// What host building does for the access modules: the anti-hack counter
// on every host, the host's users and groups read before its modules are
// configured, and the TLS twin's port handed to the plain host for forced
// HTTPS.
TEST_F(tls_host_building, access_modules_are_wired_into_each_host) {
  // The modules are registered before their slots go into the schemas, and the server gets its
  // schema before the server-level modules are created and configured on it.
  for (const vorna_module* module : {&vorna_antihack_module, &vorna_ac_module, &vorna_httpopts_module})
    ASSERT_EQ(vorna_module_register(module), 1);
  ASSERT_EQ(vorna_module_register_all(vorna_srvproc_schemas, &cursor), 1);
  vorna_object_set_attribute_schema(server_, vorna_srvproc_schemas[VORNA_MODULE_SCHEMA_SERVER]);
  // This first configuration only switches the anti-hack module on at server level. build() then
  // loads a second one for the hosts, while the server keeps the module it was configured with.
  load("<root><server><antihack><enabled>yes</enabled></antihack></server></root>");
  vorna_conf_enter_path(&cursor, "root/server", 0);
  ASSERT_EQ(vorna_module_create_all(server_, VORNA_MODULE_LEVEL_SERVER, &cursor), 1);
  ASSERT_EQ(vorna_module_configure_all(server_, VORNA_MODULE_LEVEL_SERVER, &cursor), 1);

  const std::string paths = "<path>" + root_ + "</path><running>yes</running>";
  build("<host>" + paths +
            "<port>8080</port><secureport>8443</secureport><certificate>A</certificate><http/>"
            "<users><user><name>ann</name><password>x</password></user></users>"
            "<ac><rules><rule><path>/p</path><allow><user>ann</user></allow></rule></rules></ac></host>"
            // A group that contains itself keeps its host from running.
            "<host>" + paths + "<port>8081</port><groups><group><name>g</name><members><group>g</group>"
            "</members></group></groups></host>",
        certificates);
  const uint32_t on = VORNA_VHOST_ENABLED;
  // The host with the recursive group keeps its port 8081 but has no enabled flag. It is a built
  // host that does not run, unlike the 65535 placeholders of the other tests.
  EXPECT_EQ(rows(), (std::vector<host_row>{{1, 0, 8080, on}, {2, 0, 8443, on}, {3, 1, 8081, 0}}));
  // The log hook is expected on all three hosts, also on the one that is not enabled.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(vorna_hook_list_count(host(i)->hooks[VORNA_HOST_HOOK_LOG]), 1u) << i;
  EXPECT_EQ(vorna_hook_list_count(host(0)->hooks[VORNA_HOST_HOOK_CHECK]), 2u) << "the access rule and body limits";
  ASSERT_NE(vorna_httpopts_of(host(0)), nullptr);
  // The plain host learns the port of its TLS twin, 8443, as the target for forced HTTPS; the twin
  // itself has no other port to send visitors to and keeps 0.
  EXPECT_EQ(vorna_httpopts_of(host(0))->https_port, 8443);
  EXPECT_EQ(vorna_httpopts_of(host(1))->https_port, 0);
  // The second element's first variant has index 3, so its error has subject 15 + 3 = 18.
  EXPECT_EQ(errors_with_subjects(), std::vector<std::string>{"18 8 Recursive defintion"});
  // release_server() takes the schema away from the hosts only. The server was given one in this
  // test, so it has to be taken back here, before TearDown releases the registries.
  vorna_object_set_attribute_schema(server_, nullptr);
}

}  // namespace

// Scripts on a TLS host see the server's certificate and the connection's
// protocol and cipher; scripts on the plain host of the same site see none
// of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.h"

namespace {

using vorna_e2e::eventually;
using vorna_e2e::shell;

class certificate_variables : public vorna_e2e::server_test {};

TEST_F(certificate_variables, scripts_on_a_tls_host_see_the_certificate_and_the_connection) {
  for (const char* folder : {"htdocs", "htdocs/cgi-bin", "kcstore"}) ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  // The script prints just the variables that begin with SSL_ or HTTPS_, so its body is empty when
  // there are none. SSL_CERT_ names are dropped because OpenSSL reads its own settings, such as
  // SSL_CERT_FILE, from there. A bare HTTPS variable does not match, as the pattern wants the
  // underscore.
  put("htdocs/cgi-bin/env.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv | grep -E '^(SSL|HTTPS)_' | grep -v '^SSL_CERT_' | sort\n");
  ASSERT_EQ(chmod(path("htdocs/cgi-bin/env.sh").c_str(), 0755), 0);
  // Self-signed, so subject and issuer are the same text below. The serial 0x0A1B has a leading
  // zero that must survive as 0A1B, and the added extension makes it a version 3 certificate.
  std::string made = shell("cd '" + path("kcstore") +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout 00000c01.key -out 00000c01.crt "
                           "-days 30 -sha256 -set_serial 0x0A1B -subj '/O=Example Org/CN=localhost' "
                           "-addext subjectAltName=DNS:localhost");
  ASSERT_TRUE(exists("kcstore/00000c01.crt")) << made;
  uint16_t plain = vorna_e2e::free_port(), secure = vorna_e2e::free_port();
  write_configuration(
      "<version>2.16.4</version><console><port>0</port></console><server><host><path>htdocs/</path><port>" +
      std::to_string(plain) + "</port><secureport>" + std::to_string(secure) +
      "</secureport><names><name>localhost</name></names><certificate>site</certificate>"
      "<bindip>127.0.0.1</bindip><running>yes</running><scripting><enabled>yes</enabled>"
      "<paths><path><vpath>/cgi-bin</vpath></path></paths></scripting></host></server>"
      "<certificates><certs><cert><name>site</name><file>00000c01.crt</file><pkey>site-key</pkey></cert>"
      "</certs><pkeys><pkey><name>site-key</name><file>00000c01.key</file></pkey></pkeys></certificates>");
  start();
  ASSERT_TRUE(eventually([&] { return vorna_e2e::accepts_connections(secure); })) << server_output();
  // --cacert trusts the self-signed certificate itself, and --tlsv1.3 rules out older protocols,
  // which fixes the expected SSL_PROTOCOL.
  vorna_e2e::reply tls = vorna_e2e::fetch(root_, "https://localhost:" + std::to_string(secure) + "/cgi-bin/env.sh",
                                          "--cacert '" + path("kcstore/00000c01.crt") + "' --tlsv1.3 --resolve localhost:" +
                                              std::to_string(secure) + ":127.0.0.1");
  ASSERT_EQ(tls.status, 200) << tls.body << server_output();
  // Each text ends with its line end, so a longer value with the same beginning does not pass.
  for (const char* line :
       {"SSL_SERVER_S_DN=/O=Example Org/CN=localhost\n", "SSL_SERVER_S_DN_O=Example Org\n",
        "SSL_SERVER_S_DN_CN=localhost\n", "SSL_SERVER_I_DN=/O=Example Org/CN=localhost\n",
        "HTTPS_SERVER_SUBJECT=/O=Example Org/CN=localhost\n", "HTTPS_SERVER_ISSUER=/O=Example Org/CN=localhost\n",
        "SSL_SERVER_A_SIG=sha256\n", "SSL_SERVER_A_KEY=rsaEncryption\n", "SSL_SERVER_M_VERSION=3\n",
        "SSL_SERVER_M_SERIAL=0A1B\n", "SSL_PROTOCOL=TLSv1.3\n", "SSL_CIPHER_EXPORT=false\n"})
    EXPECT_NE(tls.body.find(line), std::string::npos) << line << tls.body;
  // The "=" keeps SSL_CIPHER from matching SSL_CIPHER_USEKEYSIZE. For "HTTPS_KEYSIZE=256" at
  // position 0 the line ends at 17, and 17 - 0 - 13 - 1 leaves the three characters of the value.
  auto value = [&](const std::string& name) {
    size_t at = tls.body.find(name + "=");
    return at == std::string::npos ? std::string("<none>")
                                   : tls.body.substr(at + name.size() + 1, tls.body.find('\n', at) - at - name.size() - 1);
  };
  // Cipher and key sizes depend on what both ends negotiate, so the two spellings are compared
  // with each other and not with fixed values.
  EXPECT_EQ(value("HTTPS_SECRETKEYSIZE"), value("SSL_CIPHER_USEKEYSIZE"));
  EXPECT_EQ(value("HTTPS_KEYSIZE"), value("SSL_CIPHER_ALGKEYSIZE"));
  EXPECT_EQ(value("HTTPS_CIPHER"), value("SSL_CIPHER"));
  EXPECT_NE(value("SSL_CIPHER"), "<none>");
  EXPECT_NE(value("SSL_SERVER_V_END").find(" GMT"), std::string::npos);
  vorna_e2e::reply plain_reply =
      vorna_e2e::fetch(root_, "http://localhost:" + std::to_string(plain) + "/cgi-bin/env.sh",
                       "--resolve localhost:" + std::to_string(plain) + ":127.0.0.1");
  ASSERT_EQ(plain_reply.status, 200) << plain_reply.body;
  // The status of 200 shows that the script ran, so the empty body means it found no such
  // variable.
  EXPECT_EQ(plain_reply.body, "");
  EXPECT_EQ(stop(), 0);
}

}  // namespace

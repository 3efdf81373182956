// GET_SSL_PEER_INFO_STRING shows the certificate a server presented: the TLS library's
// description of it on one line, with the names the server put in it as plain text, the way
// every report shows a server's texts.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include "InertServer.h"
#include "TlsPeers.h"
#include "ipc/ReportText.h"
#include "net/PeerCertificateText.h"

namespace {

// A client whose every TLS connection has the same peer certificate text.
class OneCertificateApplication : public LocalApplication {
public:
    OneCertificateApplication() : LocalApplication(static_cast<wxAppConsole*>(wxTheApp)) {}
    wxString getSslPeerInfoString(uint16_t) override { return certificateText; }
    wxString certificateText;
};

// The test server certificate with its subject alternative name "localhost" (tag, length,
// text) replaced by a name of the same length, as a server may present it.
std::vector<unsigned char> serverCertificateNamed(const std::string& name)
{
    mbedtls_x509_crt parsed;
    mbedtls_x509_crt_init(&parsed);
    std::vector<unsigned char> der;
    if (mbedtls_x509_crt_parse_file(&parsed, TestCertificates::get().path("server").c_str()) == 0)
        der.assign(parsed.raw.p, parsed.raw.p + parsed.raw.len);
    mbedtls_x509_crt_free(&parsed);
    const std::string original = "\x82\x09localhost";
    auto at = std::search(der.begin(), der.end(), original.begin(), original.end(),
                          [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
    if (at == der.end() || name.size() != 9)
        return {};
    std::copy(name.begin(), name.end(), at + 2);
    return der;
}

wxString certificateText(const std::vector<unsigned char>& der)
{
    mbedtls_x509_crt parsed;
    mbedtls_x509_crt_init(&parsed);
    const bool ok = mbedtls_x509_crt_parse_der(&parsed, der.data(), der.size()) == 0;
    const wxString text = ok ? peerCertificateText(parsed) : wxString("unparsed");
    mbedtls_x509_crt_free(&parsed);
    return text;
}

TEST(PeerCertificateAnswer, ShowsTheNamesAServerChoseAsPlainText)
{
    ASSERT_TRUE(TestCertificates::get().ok());
    const wxString replaced(wxUniChar(0xFFFD));
    struct Case {
        const char* why;
        std::string name;
        wxString shown;
    } cases[] = {
        {"a plain name", "localhost", "localhost"},
        {"the end mark of a pipe answer", "\x01" "ocalhost", replaced + "ocalhost"},
        {"a terminal's escape", "\x1b[2Jlhost", replaced + "[2Jlhost"},
        {"a vertical tab", "loca\x0bhost", "loca" + replaced + "host"},
        {"a line separator", "\xe2\x80\xa8" "alhost", replaced + "alhost"},
        // Not UTF-8: the description is shown as Latin-1, where 0x85 is a line end.
        {"a next-line control", "\x85ocalhost", replaced + "ocalhost"},
    };
    OneCertificateApplication application;
    InertServer server(false, &application);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<unsigned char> der = serverCertificateNamed(c.name);
        ASSERT_FALSE(der.empty());
        application.certificateText = certificateText(der);
        const wxString answer = ask(server, "GET_SSL_PEER_INFO_STRING,1");
        EXPECT_NE(answer.find("subject name      : CN=localhost"), wxString::npos) << answer;
        EXPECT_NE(answer.find("dNSName : " + c.shown + " "), wxString::npos) << answer;
        EXPECT_TRUE(isReportSafe(answer)) << answer;
    }
}

} // namespace

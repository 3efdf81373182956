// Fuzz target for the text of a server's certificate as the control channels answer it
// (GET_SSL_PEER_INFO_STRING) and as SERVER INFO shows it: the input is the DER certificate a
// server presents, parsed by the TLS library as its handshake parses the server's chain, then
// described as a transport describes its peer's certificate.
//
// Properties: the description is one line of at most 1,023 characters. The answer is plain
// printable text, as every server text in an answer is: a script splitting it into lines, a
// pipe client waiting for the end mark 0x01 and a terminal showing it all see what the
// certificate says and nothing more; it is the description itself where that is plain text
// already, and its UTF-8 form reads back the same. SERVER INFO shows the same text on its
// ADDRESS line, with no line more than without it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <mbedtls/x509_crt.h>
#include <wx/string.h>

#include "FuzzApplication.h"
#include "app/Utf8Text.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"
#include "net/PeerCertificateText.h"

namespace {

constexpr size_t kLongestText = 1023;

void checkDescription(const wxString& text)
{
    if (text.length() > kLongestText || text.find_first_of("\t\r\n") != wxString::npos)
        std::abort();
}

void checkAnswer(const wxString& text, const wxString& answer)
{
    if (!isReportSafe(answer) || answer.length() != text.length() || (isReportSafe(text) && answer != text))
        std::abort();
    const std::string bytes = toUtf8(answer);
    if (fromUtf8Strict(bytes.data(), bytes.size()) != answer)
        std::abort();
}

void checkServerInfo(const wxString& text, const wxString& answer)
{
    ConnectionEvent connection;
    connection.serverName = "Hub";
    connection.host = "hub.example";
    connection.secure = true;
    connection.connectedTime = 100;
    const wxString without = formatServerInfo(connection, wxString(), "192.0.2.1", 200);
    const wxString with = formatServerInfo(connection, text, "192.0.2.1", 200);
    if (with.Freq('\n') != without.Freq('\n') || !with.Contains("ADDRESS: hub.example (" + answer + ") (192.0.2.1)\n"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    initialiseFuzzApplication();
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt_init(&certificate);
    if (mbedtls_x509_crt_parse_der(&certificate, data, size) == 0) {
        const wxString text = peerCertificateText(certificate);
        const wxString answer = formatSslPeerInfo(text);
        checkDescription(text);
        checkAnswer(text, answer);
        checkServerInfo(text, answer);
    }
    mbedtls_x509_crt_free(&certificate);
    return 0;
}

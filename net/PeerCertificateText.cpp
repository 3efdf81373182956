#include "net/PeerCertificateText.h"

#include "app/Utf8Text.h"

namespace {

constexpr size_t kPeerInfoSize = 1024;

} // namespace

wxString peerCertificateText(const mbedtls_x509_crt& certificate)
{
    char text[kPeerInfoSize] = {};
    const int result = mbedtls_x509_crt_info(text, sizeof text, "", &certificate);
    if (result < 0)
        return wxString::Format("Error %d getting peer certificate details", result);
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    // The certificate's names come from the server: shown as they are even when not UTF-8.
    const wxString info = fromUtf8Strict(text);
    return info.empty() ? wxString(text, wxConvISO8859_1) : info;
}

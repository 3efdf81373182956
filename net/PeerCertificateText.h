#pragma once

// The text of a TLS peer's certificate as the client shows it (GET_SSL_PEER_INFO_STRING, SERVER
// INFO): the TLS library's description, at most 1,023 bytes, on one line. The certificate
// comes from the server, so its names may hold any bytes. Pure; any thread.

#include <mbedtls/x509_crt.h>
#include <wx/string.h>

wxString peerCertificateText(const mbedtls_x509_crt& certificate);

// The TLS half of TCPTransport: certificates and keys, the handshake, and the serialised use
// of one TLS context by the reader, the writer and close (see the header for the scheme).

#include "net/TCPTransport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <wx/log.h>

#include "app/Application.h"
#include "app/Translation.h"
#include "net/ClientCertSelection.h"
#include "net/KeyPasswordRequest.h"
#include "net/PeerCertificateText.h"
#include "net/SSLPasswordCache.h"
#include "net/SocketHelpers.h"
#include "app/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// close gives a peer that does not read this long to take the close notification.
constexpr int kCloseNotifyWaitMs = 200;
// Counts tries of the key file, the first one included; on the last try a wrong or missing
// password becomes the returned failure instead of another question.
constexpr int kKeyAttempts = 4;

// Turns a library error code into the library's own message text, cut to at most 255 characters
// plus the terminator.
wxString tlsErrorText(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString(text);
}

unsigned magnitude(int code)
{
    // Gives the size as unsigned, so a negative library code prints in hex without a sign: -16
    // formats as "-0x0010". Negating in unsigned arithmetic also covers INT_MIN, which negation as
    // int cannot.
    return code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
}

long msUntil(Clock::time_point deadline)
{
    // Milliseconds left on the steady clock, so wall-clock changes do not move deadlines; the
    // value is negative once the deadline has passed, and callers treat anything at or below 0 as
    // expired.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// One poll; true when the socket is ready or in error (the caller's next call finds out).
bool pollOnce(int fd, short events, long timeoutMs)
{
    pollfd entry{fd, events, 0};
    // A negative timeout is clamped to 0, because poll would read it as waiting forever.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max(0L, timeoutMs)));
    // A poll interrupted by a signal (EINTR) counts as not ready, so the caller's loop polls
    // again. Any other poll error returns true, so the following TLS call reports the actual
    // failure.
    return ready > 0 || (ready < 0 && errno != EINTR);
}

// A numeric address (IPv4, IPv6, with or without a zone) names no certificate subject.
bool isNumericHost(const wxString& host)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // With AI_NUMERICHOST, getaddrinfo only parses the text and never queries a resolver, so this
    // check costs no lookup.
    hints.ai_flags = AI_NUMERICHOST;
    const wxCharBuffer bytes = hostForLookup(host).mb_str(wxConvLibc);
    addrinfo* found = nullptr;
    // A host that the C locale cannot convert gives a null buffer and counts as not numeric, so it
    // is later treated as a name.
    if (!bytes.data() || ::getaddrinfo(bytes.data(), nullptr, &hints, &found) != 0)
        return false;
    ::freeaddrinfo(found);
    return true;
}

bool isWait(int result)
{
    // These are the two results where the library only needs the socket to become readable or
    // writable before the same call is made again.
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// errno for the framing layer's report of a failed TLS read or write.
int errnoForTlsFailure(int result)
{
    // A reset by the peer becomes ECONNRESET. Every other TLS failure, certificate and protocol
    // errors included, becomes EPROTO.
    return result == MBEDTLS_ERR_NET_CONN_RESET ? ECONNRESET : EPROTO;
}

}  // namespace

wxString TCPTransport::tlsFailure(const char* step, int code) const
{
    // For example, code -16 while connecting to h:443 gives "Error -0x0010 <step> h:443, <library
    // text>".
    return wxString::Format("Error -0x%04x %s %s:%d, %s", magnitude(code), step, host, port, tlsErrorText(code));
}

// Set-up ------------------------------------------------------------------------------------

wxString TCPTransport::initSSL(bool& ok)
{
    // Cleared first, so every early return reports failure.
    ok = false;
    // Released by the teardown, or never made: a transport without TLS.
    if (!tlsState)
        return tlsFailure("setting up ssl when connecting to", MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    // Without an application there is no configuration, so both settings read as empty: no client
    // certificate, and the missing-CA failure below.
    const wxString certSetting = application ? application->getConfigString("/General/SSLClientCert", "") : "";
    if (!certSetting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(certSetting, host, port, peerLog);
        // When the selection finds no certificate for this host and port, the setting itself is
        // reported as invalid.
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", certSetting);
        int result = mbedtls_x509_crt_parse_file(&tlsState->clientCertificate, path.mb_str(wxConvFile));
        if (result != 0)
            return tlsFailure("loading client certificate when connecting to",
                              result < 0 ? result : MBEDTLS_ERR_X509_INVALID_FORMAT);
        // The key is read from the same file as the certificate.
        const wxString keyFailure = loadClientKey(path);
        if (!keyFailure.empty())
            return keyFailure;
        // Set only after both the certificate and the key have loaded, so configureAndHandshake
        // only ever attaches a complete pair.
        hasClientCertificate = true;
    }
    const wxString caFile = application ? application->getConfigString("/General/SSLCAFile", "") : "";
    if (caFile.empty())
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Hubs->Advanced Settings->Certificate Authority File",
                                host, port);
    const int result = mbedtls_x509_crt_parse_file(&tlsState->caCertificate, caFile.mb_str(wxConvFile));
    if (result != 0)
        return tlsFailure("loading CA certificate when connecting to", result < 0 ? result : MBEDTLS_ERR_X509_INVALID_FORMAT) +
               ". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File";
    ok = true;
    return wxString();
}

// At most four attempts and three questions: the cached password (or none), then each answer.
wxString TCPTransport::loadClientKey(const wxString& path)
{
    char password[KeyPasswordRequest::kPasswordSize];
    // Throughout, a first byte of 0 in password means no password.
    SSLPasswordCache::instance().lookup(path, password);
    const wxCharBuffer pathBytes = path.mb_str(wxConvFile);
    wxString failure;
    for (int attempt = 1;; ++attempt) {
        mbedtls_pk_free(&tlsState->clientKey);
        // The key is freed and re-initialised before each try, so nothing a failed parse left
        // behind carries into the next one.
        mbedtls_pk_init(&tlsState->clientKey);
        const int result =
            mbedtls_pk_parse_keyfile(&tlsState->clientKey, pathBytes.data(), password[0] ? password : nullptr);
        if (result == 0) {
            // Only a password that actually opened the key is cached, so later connects with this
            // file skip the question.
            if (password[0])
                SSLPasswordCache::instance().store(path, password);
            break;
        }
        if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            peerLog.log(wxLOG_Message, "Invalid password for Client Certificate %s", path);
            if (attempt == kKeyAttempts) {
                failure = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            peerLog.log(wxLOG_Message, "Password is required for Client Certificate %s", path);
            if (attempt == kKeyAttempts) {
                failure = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            // Any other error ends at once, since a different password would not change it.
            failure = wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                       magnitude(result), path, host, port, tlsErrorText(result));
            break;
        }
        // Overwrites password with the user's answer, handing over the closing flag, and the loop
        // then tries the key again.
        KeyPasswordRequest::ask(translateKey("GET_SSL_PASSWORD"), password, closing);
    }
    // Wipes the password from the stack on every way out, success or failure.
    mbedtls_platform_zeroize(password, sizeof password);
    return failure;
}

wxString TCPTransport::connectSSL()
{
    bool ok = false;
    const wxString failure = initSSL(ok);
    if (!ok)
        return failure;
    // The generator is seeded from this transport's own entropy pool before anything needs
    // randomness; configureAndHandshake hands it to the configuration.
    int result =
        mbedtls_ctr_drbg_seed(&tlsState->randomGenerator, mbedtls_entropy_func, &tlsState->entropy, nullptr, 0);
    if (result != 0)
        return tlsFailure("calling ssl entropy seed when connect to", result);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    NameLookup::Result found;
    if (const wxString unanswered = lookUpHost(hints, found); !unanswered.empty())
        return unanswered;
    // A lookup that answered with a nonzero status could not resolve the host, and this is
    // reported as an unknown host.
    if (found.status != 0)
        return tlsFailure("calling ssl net connect to", MBEDTLS_ERR_NET_UNKNOWN_HOST);
    int fd = -1;
    result = connectTlsSocket(found.addresses.get(), kConnectTimeoutMs, fd);
    if (result != 0)
        return tlsFailure("calling ssl net connect to", result);
    // Published before the handshake, so a close on another thread can shut the socket down and
    // the socket callbacks can read it.
    plainSocket.store(fd);
    // A close that came while connecting found no socket to shut down.
    if (closing.load())
        ::shutdown(fd, SHUT_RDWR);
    // The socket must not block, because every TLS call runs under sslLock and must return
    // WANT_READ or WANT_WRITE instead of waiting.
    if (!setBlocking(fd, false))
        return tlsFailure("setting ssl blocking when connect to", MBEDTLS_ERR_NET_SOCKET_FAILED);
    return configureAndHandshake();
}

bool TCPTransport::setupPassedInSecureSocket()
{
    bool ok = false;
    // An accepted socket needs no lookup or connect, only the certificates, the seeding and the
    // handshake.
    wxString failure = initSSL(ok);
    if (ok) {
        const int seeded =
            mbedtls_ctr_drbg_seed(&tlsState->randomGenerator, mbedtls_entropy_func, &tlsState->entropy, nullptr, 0);
        if (seeded != 0)
            failure = tlsFailure("calling ssl entropy seed when connect to", seeded);
        else if (plainSocket.load() == -1 || !setBlocking(plainSocket.load(), false))
            failure = tlsFailure("setting ssl blocking when connect to", MBEDTLS_ERR_NET_SOCKET_FAILED);
        else
            failure = configureAndHandshake();
        if (!failure.empty())
            failure = "Reverse SSL " + failure;
    }
    if (failure.empty())
        return true;
    // Anyone can open reverse connections in a loop.
    peerLog.logText("Reverse TLS handshake failure", wxLOG_Message, failure);
    return false;
}

wxString TCPTransport::configureAndHandshake()
{
    // This side acts as the TLS client over a stream, even on an accepted socket.
    int result = mbedtls_ssl_config_defaults(&tlsState->sslConfig, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0)
        return tlsFailure("setting ssl config defaults when connecting to", result);
    // The handshake fails unless the server's chain verifies against the loaded CA certificates.
    mbedtls_ssl_conf_authmode(&tlsState->sslConfig, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&tlsState->sslConfig, mbedtls_ctr_drbg_random, &tlsState->randomGenerator);
    // The null argument means no revocation list is used.
    mbedtls_ssl_conf_ca_chain(&tlsState->sslConfig, &tlsState->caCertificate, nullptr);
    if (hasClientCertificate) {
        result = mbedtls_ssl_conf_own_cert(&tlsState->sslConfig, &tlsState->clientCertificate, &tlsState->clientKey);
        if (result != 0)
            return tlsFailure("loading client certificate when connecting to", result);
    }
    // Binds the context to the configuration. Both live in TlsState, so the configuration outlives
    // the context's use.
    result = mbedtls_ssl_setup(&tlsState->ssl, &tlsState->sslConfig);
    if (result != 0)
        return tlsFailure("calling ssl setup when connecting to", result);
    // A DNS name must also be the certificate's name; a numeric address is checked only by
    // the chain, and saying so explicitly keeps libraries that insist on a choice working.
    if (isNumericHost(host)) {
        result = mbedtls_ssl_set_hostname(&tlsState->ssl, nullptr);
    } else {
        const wxCharBuffer name = host.mb_str(wxConvUTF8);
        // A host that cannot be converted to UTF-8 fails with bad input instead of silently
        // skipping the name check.
        result = name.data() ? mbedtls_ssl_set_hostname(&tlsState->ssl, name.data()) : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    }
    if (result != 0)
        return tlsFailure("setting the expected host name when connecting to", result);
    // Routes the library's socket I/O through this transport's callbacks. No receive-with-timeout
    // callback is given, so runHandshake, recvSSL and sendSSL do the waiting themselves.
    mbedtls_ssl_set_bio(&tlsState->ssl, this, &TCPTransport::sendToSocket, &TCPTransport::receiveFromSocket, nullptr);
    result = runHandshake();
    if (result != 0)
        return tlsFailure("during SSL handshake when connecting to", result);
    return wxString();
}

int TCPTransport::runHandshake()
{
    // This overall limit is fixed once; each wait below is additionally bounded by the idle time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(handshakeDeadlineMs);
    for (;;) {
        int result;
        {
            // The lock is held for one library step only, so close and getPeerCertificateInfo can
            // get in between steps.
            std::lock_guard<std::mutex> guard(sslLock);
            result = mbedtls_ssl_handshake(&tlsState->ssl);
            // Set under the same lock that recvSSL, sendSSL and sendCloseNotify check.
            if (result == 0)
                handshakeDone = true;
        }
        if (!isWait(result))
            return result;
        const long left = msUntil(deadline);
        // Each wait lasts the idle time or what is left of the deadline, whichever is shorter.
        // With 5000 and 15000 ms, a peer silent for 5 s fails then, and one answering every 4 s
        // still fails at 15 s.
        if (left <= 0 || !waitForSocket(result, std::min<long>(left, handshakeIdleMs)))
            return closing.load() ? MBEDTLS_ERR_SSL_CONN_EOF : MBEDTLS_ERR_SSL_TIMEOUT;
    }
}

// Like the library's own connect with a time limit: the first address whose connect is in
// progress decides the outcome; refused addresses pass on to the next.
int TCPTransport::connectTlsSocket(const addrinfo* addresses, int timeoutMs, int& fd)
{
    fd = -1;
    // This is the result when the address list is empty.
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    // A close stops the loop from trying further addresses.
    for (const addrinfo* address = addresses; address && !closing.load(); address = address->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor out of child processes.
        UniqueFd candidate(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!candidate.valid()) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        // The socket is made non-blocking so connect returns at once and waitConnected can apply
        // the time limit.
        if (!setBlocking(candidate.get(), false))
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        const int one = 1;
        ::setsockopt(candidate.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(candidate.get(), address->ai_addr, address->ai_addrlen) == 0) {
            fd = candidate.release();
            return 0;
        }
        // An immediate error such as a refusal moves on to the next address.
        if (errno != EINPROGRESS) {
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        const bool ready = waitConnected(candidate.get(), timeoutMs);
        int socketError = 0;
        socklen_t length = sizeof socketError;
        // Once a connect is in progress, it decides: a timeout, a close, or an error reported
        // through SO_ERROR fails the whole connect without trying later addresses.
        if (!ready || (::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 &&
                       socketError > 0))
            return MBEDTLS_ERR_NET_CONNECT_FAILED;
        // Releasing hands the descriptor to the caller; on every other path, UniqueFd closes the
        // candidate when it goes out of scope.
        fd = candidate.release();
        return 0;
    }
    return result;
}

// Socket callbacks of the TLS layer -------------------------------------------------------
// Our own rather than the library's: MSG_NOSIGNAL keeps a vanished peer an error instead of
// a SIGPIPE, and the descriptor stays the transport's (released once, after the joins).

int TCPTransport::sendToSocket(void* self, const unsigned char* data, size_t length)
{
    // The descriptor is read from plainSocket on every call instead of being captured at set-up.
    const int fd = static_cast<TCPTransport*>(self)->plainSocket.load();
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    // EINTR is treated like a full buffer: the caller waits and calls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    // EPIPE and ECONNRESET become CONN_RESET, which errnoForTlsFailure reports as ECONNRESET.
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::receiveFromSocket(void* self, unsigned char* data, size_t length)
{
    const int fd = static_cast<TCPTransport*>(self)->plainSocket.load();
    const ssize_t got = ::recv(fd, data, length, 0);
    // 0 is the peer's end of stream, which the library treats as an unexpected end of the
    // connection.
    if (got >= 0)
        return static_cast<int>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TCPTransport::waitForSocket(int tlsResult, int timeoutMs)
{
    // Every result other than WANT_WRITE waits for the socket to become readable.
    const short events = tlsResult == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before each slice, so a close is noticed within kPollSliceMs.
        if (closing.load())
            return false;
        const long left = msUntil(deadline);
        if (left <= 0)
            return false;
        if (pollOnce(plainSocket.load(), events, std::min<long>(left, kPollSliceMs)))
            return true;
    }
}

// Data ----------------------------------------------------------------------------------------

int TCPTransport::recvSSL(void* buffer, size_t length)
{
    for (;;) {
        int result;
        bool recordPending = false;
        {
            std::lock_guard<std::mutex> guard(sslLock);
            // Checked under the lock, so no library read starts once close has begun.
            if (closing.load())
                return 0;
            if (!handshakeDone) {
                // Before the handshake has completed, a read fails instead of touching the
                // context.
                result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            } else {
                result = mbedtls_ssl_read(&tlsState->ssl, static_cast<unsigned char*>(buffer), length);
                // WANT_READ while decrypted data is still buffered in the library means the next
                // read can progress without the socket, so the wait is skipped. A poll would find
                // nothing new on the socket.
                recordPending = result == MBEDTLS_ERR_SSL_WANT_READ && mbedtls_ssl_check_pending(&tlsState->ssl);
            }
        }
        if (result >= 0)
            return result;
        // A failure during closing is recorded but reported as a graceful end.
        if (closing.load()) {
            lastError.store(result);
            return 0;
        }
        if (isRetryableRead(result)) {
            // A stop request from the connection ends the read as an end of stream.
            if (connection && connection->readerStop.load())
                return 0;
            if (!recordPending)
                waitForSocket(result, kPollSliceMs);
            continue;
        }
        lastError.store(result);
        // The peer said it is done: as graceful as a plain end of stream.
        if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            return 0;
        // Gives the framing layer an errno, while the library's code is returned and kept in
        // lastError.
        errno = errnoForTlsFailure(result);
        return result;
    }
}

int TCPTransport::sendSSL(const void* data, size_t length)
{
    for (;;) {
        int result;
        {
            std::lock_guard<std::mutex> guard(sslLock);
            // Nothing may follow the close notification.
            if (closing.load())
                return 0;
            // Before the handshake has completed, a write fails instead of touching the context.
            result = handshakeDone ? mbedtls_ssl_write(&tlsState->ssl, static_cast<const unsigned char*>(data), length)
                                   : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        }
        if (result >= 0)
            return result;
        if (closing.load()) {
            lastError.store(result);
            return 0;
        }
        if (isWait(result)) {
            // Waits at most one slice and then retries. The loop has no overall limit and ends
            // only on success, on failure or on close.
            waitForSocket(result, kPollSliceMs);
            continue;
        }
        lastError.store(result);
        errno = errnoForTlsFailure(result);
        return result;
    }
}

void TCPTransport::sendCloseNotify()
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseNotifyWaitMs);
    for (;;) {
        int result;
        {
            std::lock_guard<std::mutex> guard(sslLock);
            // Without a completed handshake there is nothing to notify, and a notification that
            // was already sent is never repeated.
            if (!tlsState || !handshakeDone || closeNotifySent)
                return;
            result = mbedtls_ssl_close_notify(&tlsState->ssl);
            // Any result other than a wait, errors included, marks the notification as sent, so it
            // is not tried again.
            if (!isWait(result)) {
                closeNotifySent = true;
                return;
            }
        }
        const long left = msUntil(deadline);
        // Once the wait is used up, close goes on without the notification.
        if (left <= 0)
            return;
        // The poll result is ignored; the deadline alone bounds the loop.
        pollOnce(plainSocket.load(), result == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, left);
    }
}

wxString TCPTransport::getPeerCertificateInfo()
{
    if (!tls)
        return wxString();
    std::lock_guard<std::mutex> guard(sslLock);
    // Both before the handshake and after freeSSL, there is no peer certificate to report.
    if (!tlsState || !handshakeDone)
        return wxString();
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&tlsState->ssl);
    return peer ? peerCertificateText(*peer) : wxString();
}

void TCPTransport::freeSSL()
{
    {
        // Taken so that a concurrent getPeerCertificateInfo or sendCloseNotify either finishes
        // first or finds tlsState null.
        std::lock_guard<std::mutex> guard(sslLock);
        if (!tlsState)
            return;
        handshakeDone = false;
        // Frees all of the library's state for this connection at once; a second call returns
        // early.
        tlsState.reset();
    }
    // The teardown calls this after joining the reader and writer, so the descriptor of a TLS
    // connection can go now.
    if (tls)
        releaseSocket();
}

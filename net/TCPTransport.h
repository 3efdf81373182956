#pragma once

// A TCP socket, plain or carrying TLS, as the byte stream of one server connection.
//
// Threads: connect runs on the reader thread before it reads (under the connection's
// transportLock); setupPassedInSecureSocket on the reverse listener's handshake worker. Then
// the reader thread calls recv/recvSSL and the writer thread send/sendSSL concurrently. close
// may run on any thread at any time, also while connect or the handshake is in progress: it sets
// closing, cancels the name lookup and shuts the socket down, which makes every wait return,
// but keeps the descriptor number. releaseSocket and freeSSL run after the reader and writer
// have been joined, so the number cannot be reused by another connection while one of them
// might still touch it.
// getPeerName, getPeerAddressString and getPeerCertificateInfo may run on any thread while the
// connection exists. lastError is written by whichever thread's TLS call fails.
//
// The TLS context is not safe for concurrent use, so every call into it (handshake, read,
// write, close notification, peer certificate, release) is made under sslLock with the
// socket non-blocking. A caller that the library tells to wait (WANT_READ, WANT_WRITE) drops
// the lock and polls the socket, so a reader waiting for data never holds up the writer or
// close. sslLock guards tlsState and what it holds, handshakeDone and closeNotifySent.

#include <atomic>
#include <memory>
#include <mutex>

#include <netdb.h>
#include <sys/types.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "net/NameLookup.h"
#include "net/Transport.h"

class TCPTransport : public Transport {
public:
    // socket is -1 for a transport that connects itself, else an accepted socket that the
    // transport owns from now on. An accepted socket with tls set carries no TLS until
    // setupPassedInSecureSocket has succeeded.
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool tls);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastError() override;
    int recv(void* buffer, size_t length) override;
    int recvAvailable(void* buffer, size_t length) override;
    // One receive with these flags, with the ENOBUFS retries.
    int receive(void* buffer, size_t length, int flags);
    int recvSSL(void* buffer, size_t length) override;
    int send(const void* data, size_t length) override;
    int sendSSL(const void* data, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // Makes this transport the TLS client on the accepted socket it was given: loads the
    // certificates and runs the handshake within the handshake deadline. False when that
    // failed (logged); the transport then carries nothing. A close from another thread ends
    // it early.
    bool setupPassedInSecureSocket();

    // Closes the descriptor that close only shut down. The connection's teardown calls it
    // (through freeSSL on a TLS transport) after joining its reader and writer; the
    // destructor does it for a transport that never had a connection.
    void releaseSocket();
    // The socket, -1 when there is none.
    int getSocket() const { return plainSocket.load(); }

    // connect gives up on one address after this long without an answer.
    static constexpr int kConnectTimeoutMs = 7000;
    // A handshake fails when the peer sends nothing for this long...
    static constexpr int kHandshakeIdleMs = 5000;
    // ...and in any case when it has not completed after this long, so a peer that trickles
    // its bytes cannot hold a thread.
    static constexpr int kHandshakeDeadlineMs = 15000;

protected:
    bool isRetryableRead(int result) override;
    bool canGather() const override { return !tls; }
    int sendGather(const iovec* parts, int count) override;

    // The system receive; tests replace it to inject failures.
    virtual ssize_t systemRecv(int fd, void* buffer, size_t length, int flags);
    // Pause between two receives that failed for lack of kernel buffers.
    int noBufferRetryDelayMs = 333;
    // Tests shorten these.
    int handshakeIdleMs = kHandshakeIdleMs;
    int handshakeDeadlineMs = kHandshakeDeadlineMs;

private:
    wxString connectPlain();
    wxString connectSSL();
    // connect's lookup of host and port, which close cancels: "" and the answer in found, or
    // the failure text of a lookup that gave none (cancelled, refused its thread, or beyond
    // the process's bound on lookups at once). A host the locale cannot spell is answered as
    // a name that does not exist.
    wxString lookUpHost(const addrinfo& hints, NameLookup::Result& found);
    // Opens one address with the time limit; the connected socket, or an invalid one.
    int connectAddress(const addrinfo* address);
    // Waits until a non-blocking connect has finished one way or the other; false when the
    // time passed first or the transport began closing.
    bool waitConnected(int fd, int timeoutMs);
    // Longest single poll of a thread waiting on the socket, so that it notices a close or a
    // stop request even when the socket stays silent (or is still connecting).
    static constexpr int kPollSliceMs = 250;

    // Loads the client certificate and key (when one applies) and the CA chain into the
    // configuration. ok tells success; the text says why not.
    wxString initSSL(bool& ok);
    wxString loadClientKey(const wxString& path);
    // Configuration, context set-up, expected host name and handshake on the socket already
    // held; the failure text (without the "Reverse SSL " prefix), empty on success.
    wxString configureAndHandshake();
    // 0 on success, else the library's error; bounded by the idle time and the deadline.
    int runHandshake();
    // Opens a TCP connection to one of the addresses like the library's own connect, within
    // timeoutMs per attempt; 0 and the socket in fd, or the library's network error.
    int connectTlsSocket(const addrinfo* addresses, int timeoutMs, int& fd);
    // Waits up to timeoutMs for the socket to be ready for what the TLS layer asked for
    // (WANT_READ: readable, WANT_WRITE: writable). False when the time passed first or the
    // transport is closing.
    bool waitForSocket(int tlsResult, int timeoutMs);
    wxString tlsFailure(const char* step, int code) const;
    // Sends the TLS close notification once, when a handshake has completed; waits at most
    // briefly for a peer that does not read.
    void sendCloseNotify();

    static int sendToSocket(void* self, const unsigned char* data, size_t length);
    static int receiveFromSocket(void* self, unsigned char* data, size_t length);

    // The library's state of one TLS connection. The entropy pool alone is 37 KiB, and
    // filling it costs a noticeable part of a connect: only a TLS transport has one.
    struct TlsState {
        TlsState();
        ~TlsState();
        TlsState(const TlsState&) = delete;
        TlsState& operator=(const TlsState&) = delete;
        mbedtls_ssl_context ssl;
        mbedtls_ssl_config sslConfig;
        mbedtls_pk_context clientKey;
        mbedtls_x509_crt clientCertificate;
        mbedtls_x509_crt caCertificate;
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context randomGenerator;
    };

    std::atomic<int> plainSocket;
    std::mutex sslLock;
    // Made by the constructor of a TLS transport, released by freeSSL.
    std::unique_ptr<TlsState> tlsState;
    // A client certificate and its key were loaded and go into the configuration.
    bool hasClientCertificate = false;
    bool handshakeDone = false;
    bool closeNotifySent = false;
    std::atomic<int> lastError{0};
    int receiveFlags;
    std::atomic<bool> closing{false};
    // connect's name lookup, which close cancels.
    NameLookup nameLookup;
};

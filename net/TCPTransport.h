#pragma once

// A TCP socket, plain or carrying TLS, as the byte stream of one server connection.
//
// Threads: connect runs on the connect thread (under the connection's transportLock). Then
// the reader thread calls recv/recvSSL and the writer thread send/sendSSL concurrently. close
// runs on the shutdown thread while both may be blocked: it sets closing and shuts the socket
// down, which makes them return, but keeps the descriptor number. releaseSocket runs on the
// shutdown thread after the reader and writer have been joined, so the number cannot be
// reused by another connection while one of them might still touch it. getPeerName and
// getPeerAddressString may run on any thread while the connection exists; they only read
// plainSocket (atomic). lastError is written by whichever thread's TLS call fails.

#include <atomic>

#include <netdb.h>
#include <sys/types.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "net/Transport.h"

class TCPTransport : public Transport {
public:
    // socket is -1 for a transport that connects itself, else an accepted socket that the
    // transport owns from now on.
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool tls);
    ~TCPTransport() override;

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastError() override;
    int recv(void* buffer, size_t length) override;
    int recvSSL(void* buffer, size_t length) override;
    int send(const void* data, size_t length) override;
    int sendSSL(const void* data, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // Closes the descriptor that close only shut down. The connection's teardown calls it
    // after joining its reader and writer; the destructor does it for a transport that never
    // had a connection.
    void releaseSocket();
    // The plain socket, -1 when there is none.
    int getSocket() const { return plainSocket.load(); }

    // connect gives up on one address after this long without an answer.
    static constexpr int kConnectTimeoutMs = 7000;

protected:
    bool isRetryableRead(int result) override;
    bool canGather() const override { return !tls; }
    int sendGather(const iovec* parts, int count) override;

    // The system receive; tests replace it to inject failures.
    virtual ssize_t systemRecv(int fd, void* buffer, size_t length, int flags);
    // Pause between two receives that failed for lack of kernel buffers.
    int noBufferRetryDelayMs = 333;

private:
    wxString connectPlain();
    wxString connectSSL();
    void setupPassedInSecureSocket();
    // Opens one address with the time limit; the connected socket, or an invalid one.
    int connectAddress(const addrinfo* address);

    std::atomic<int> plainSocket;
    // TLS state: initialised empty by the constructor, released once by freeSSL.
    mbedtls_net_context sslNet;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config sslConfig;
    mbedtls_pk_context clientKey;
    mbedtls_x509_crt clientCertificate;
    mbedtls_x509_crt caCertificate;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context randomGenerator;
    bool sslStateLive = false;
    std::atomic<int> lastError{0};
    int receiveFlags;
    std::atomic<bool> closing{false};
};

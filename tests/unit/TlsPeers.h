#pragma once

// Real TLS peers for the transport's tests: the test certificates (made once per test run by
// tests/peers/test_certs.py with the openssl tool), socat terminating TLS in front of the
// Python protocol test server (or any TCP port), and openssl s_server.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "SpawnedProcess.h"
#include "TestSupport.h"

// The directory of test certificates, made on first use and removed at exit.
class TestCertificates {
public:
    static const TestCertificates& get()
    {
        static TestCertificates certificates;
        return certificates;
    }

    // A file of the set by its name without ".pem" ("ca", "server", "client-encrypted"), or a
    // key by its name with "-key" ("server-key").
    std::string path(const std::string& name) const
    {
        const bool key = name.size() > 4 && name.compare(name.size() - 4, 4, "-key") == 0;
        return directory + "/" + (key ? name.substr(0, name.size() - 4) + ".key" : name + ".pem");
    }

    bool ok() const { return made; }
    static constexpr const char* kClientKeyPassword = "vedizuda-key-pass";

private:
    TestCertificates()
    {
        char pattern[] = "/tmp/portvane-certs-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        directory = pattern;
        const std::string command = "/usr/bin/python3 " + std::string(PORTVANE_SOURCE_DIR) +
                                    "/tests/peers/test_certs.py " + directory;
        made = std::system(command.c_str()) == 0;
    }
    ~TestCertificates()
    {
        if (!directory.empty())
            std::system(("rm -rf " + directory).c_str());
    }

    std::string directory;
    bool made = false;
};

// socat accepting one TLS connection on a loopback port and passing the plain bytes to
// targetPort. verifyClient asks the client for a certificate from the test CA.
class SocatTlsFront {
public:
    SocatTlsFront(int targetPort, const std::string& serverCertificate, bool verifyClient = false)
    {
        const TestCertificates& certs = TestCertificates::get();
        const std::string listen = "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,cert=" + certs.path(serverCertificate) +
                                   ",key=" + certs.path(serverCertificate + "-key") + ",cafile=" + certs.path("ca") +
                                   ",verify=" + (verifyClient ? "1" : "0");
        process = std::make_unique<SpawnedProcess>(std::vector<std::string>{
            "socat", "-d", "-d", listen, "TCP:127.0.0.1:" + std::to_string(targetPort)});
        const std::string port = process->waitFor("listening on AF=2 127.0.0.1:", kPatienceMs);
        listeningPort = port.empty() ? 0 : std::atoi(port.c_str());
    }

    int port() const { return listeningPort; }
    SpawnedProcess& output() { return *process; }

private:
    std::unique_ptr<SpawnedProcess> process;
    int listeningPort = 0;
};

// openssl s_server on a loopback port; with verifyClient it insists on a client certificate
// from the test CA. It answers every line with the line reversed.
class OpenSslServer {
public:
    OpenSslServer(const std::string& serverCertificate, bool verifyClient)
    {
        const TestCertificates& certs = TestCertificates::get();
        std::vector<std::string> arguments{"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                           "-rev", "-verify_return_error", "-cert", certs.path(serverCertificate), "-key",
                                           certs.path(serverCertificate + "-key"), "-CAfile", certs.path("ca")};
        if (verifyClient) {
            arguments.push_back("-Verify");
            arguments.push_back("1");
        }
        process = std::make_unique<SpawnedProcess>(arguments);
        const std::string port = process->waitFor("ACCEPT 127.0.0.1:", kPatienceMs);
        listeningPort = port.empty() ? 0 : std::atoi(port.c_str());
    }

    int port() const { return listeningPort; }
    SpawnedProcess& output() { return *process; }

private:
    std::unique_ptr<SpawnedProcess> process;
    int listeningPort = 0;
};

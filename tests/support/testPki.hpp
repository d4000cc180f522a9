// A private PKI for TLS tests, made with the openssl command line in a
// temporary directory of its own: a CA, a server certificate for "localhost" and
// 127.0.0.1, and a client certificate, all signed by that CA and none known to
// the system's store. Also a second CA, so that a test can offer a certificate
// the server does not trust.
//
//   TestPki pki;
//   ASSERT_TRUE(pki.Make(&why)) << why;
//   http.UseTls(pki.ServerCert(), pki.ServerKey(), pki.CaFile());
#pragma once

#include <string>

#include "testing.hpp"

namespace vantor::testing {

class TestPki {
public:
    // Writes every file; false with openssl's output in `why`.
    bool Make(std::string *why = nullptr);

    std::string Dir() const { return dir_.Path(); }
    std::string CaFile() const { return dir_ / "ca.crt"; }
    std::string ServerCert() const { return dir_ / "server.crt"; }
    std::string ServerKey() const { return dir_ / "server.key"; }
    std::string ClientCert() const { return dir_ / "client.crt"; }
    std::string ClientKey() const { return dir_ / "client.key"; }
    // The client's certificate and key in one PEM file.
    std::string ClientPem() const { return dir_ / "client.pem"; }
    // A client certificate and key from a CA that nothing trusts.
    std::string StrangerCert() const { return dir_ / "stranger.crt"; }
    std::string StrangerKey() const { return dir_ / "stranger.key"; }

private:
    TempDir dir_{"vantor-pki"};
};

}  // namespace vantor::testing

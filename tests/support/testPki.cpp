/*
 * Creates a small throwaway PKI with the openssl command line: two unrelated CAs, a server and a
 * client certificate from the first, and a client certificate from the second. The helpers only
 * return shell text; Make joins it into one command and runs it once.
 */
#include "testPki.hpp"

#include <utility>
#include <vector>

namespace vantor::testing {

namespace {

// One EC P-256 key and a request, signed by `ca` with the extensions `ext`.
std::string SignedCert(const std::string &name, const std::string &cn, const std::string &ca,
                       const std::string &ext) {
    // The names go in unquoted, so they must stay plain words. -nodes leaves the key without a
    // passphrase, so nothing prompts.
    return " && openssl req -new -subj " + ShellQuote("/CN=" + cn) +
           " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
           ".csr 2>&1 && openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
           ".key -CAcreateserial -days 3 -extfile " + ext + " -out " + name + ".crt 2>&1";
}

std::string MakeCa(const std::string &name, const std::string &cn) {
    // Both CAs share ca.cnf for its extensions; -subj replaces the CN written there.
    return " && openssl req -x509 -config ca.cnf -subj " + ShellQuote("/CN=" + cn) +
           " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
           ".crt -days 3 2>&1";
}

}  // namespace

bool TestPki::Make(std::string *why) {
    WriteFile(dir_ / "ca.cnf",
              "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
              "[dn]\nCN = Vantor Test CA\n"
              "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    WriteFile(dir_ / "server.ext",
              "subjectAltName = DNS:localhost,IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
              "extendedKeyUsage = serverAuth\n");
    WriteFile(dir_ / "client.ext", "basicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n");
    // Each piece begins with " && ", so the first failure skips the rest and sets the status. A CA
    // must come before the certificates it signs. "stranger" has the same CN as "client", so only
    // the issuer tells a server to refuse it.
    std::string cmd = "cd " + ShellQuote(dir_.Path()) + " && true" + MakeCa("ca", "Vantor Test CA") +
                      MakeCa("stranger-ca", "Stranger CA") +
                      SignedCert("server", "localhost", "ca", "server.ext") +
                      SignedCert("client", "vantor-device", "ca", "client.ext") +
                      SignedCert("stranger", "vantor-device", "stranger-ca", "client.ext") +
                      " && cat client.crt client.key > client.pem";
    auto r = Shell(cmd);
    if (r.status != 0) {
        if (why != nullptr) {
            *why = "openssl failed: " + r.output;
        }
        return false;
    }
    return true;
}

}  // namespace vantor::testing

// test-links: vantor_core
// The device's own TLS files on the HTTP side (platform requests and downloads),
// against real HTTPS servers on 127.0.0.1 whose certificates come from a private
// CA made for the test. The system's store is never touched: where a case needs
// "the system's roots", SSL_CERT_DIR points at a directory of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "VantorServer.hpp"
#include "daemonContext.hpp"
#include "server/download/fileDownload.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testPki.hpp"
#include "support/testing.hpp"
#include "utils/baseConfig.hpp"
#include "utils/httpClient.hpp"

namespace vantor {
namespace {

using testing::HttpServer;
using testing::ReadFile;
using testing::TempDir;
using testing::TestPki;

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = std::make_unique<TestPki>();
        std::string why;
        ASSERT_TRUE(pki_->Make(&why)) << why;
        // A stand-in for the system's directory of roots that holds the test CA.
        systemDir_ = std::make_unique<TempDir>("vantor-system-roots");
        auto r = testing::Shell("cp " + testing::ShellQuote(pki_->CaFile()) + " " +
                                testing::ShellQuote(*systemDir_ / "test-ca.pem") + " && openssl rehash " +
                                testing::ShellQuote(systemDir_->Path()) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        server_ = std::make_unique<HttpServer>();
        server_->UseTls(pki_->ServerCert(), pki_->ServerKey());
        ASSERT_TRUE(server_->Start());
        mutual_ = std::make_unique<HttpServer>();
        mutual_->UseTls(pki_->ServerCert(), pki_->ServerKey(), pki_->CaFile());
        ASSERT_TRUE(mutual_->Start());
        for (HttpServer *s : {server_.get(), mutual_.get()}) {
            s->SetRoute("/platform/auth/getCurrentTs", {.body = R"({"code":0,"data":"1"})"});
            s->SetRoute("/pkg.zip", {.bodySize = 100000});
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        mutual_.reset();
        systemDir_.reset();
        pki_.reset();
    }
    void TearDown() override {
        SetHttpTls({});
        ::unsetenv("SSL_CERT_DIR");
    }

    // A file of the PKI by name, "" for none.
    static std::string File(const std::string &name) { return name.empty() ? "" : pki_->Dir() + "/" + name; }

    static inline std::unique_ptr<TestPki> pki_;
    static inline std::unique_ptr<TempDir> systemDir_;
    static inline std::unique_ptr<HttpServer> server_;
    static inline std::unique_ptr<HttpServer> mutual_;
};

struct TlsCase {
    const char *name;
    bool mutual;         // the server asks for a client certificate from the test CA
    bool systemRoots;    // the system's directory of roots holds the test CA
    const char *caFile;  // files of the PKI, "" for none; missing.pem does not exist
    const char *certFile;
    const char *keyFile;
    bool accepted;
};

class TlsFiles : public Tls, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsFiles, PlatformRequest) {
    const auto &c = GetParam();
    if (c.systemRoots) {
        ::setenv("SSL_CERT_DIR", systemDir_->Path().c_str(), 1);
    }
    SetHttpTls(HttpTls{File(c.caFile), File(c.certFile), File(c.keyFile)});
    HttpServer &server = c.mutual ? *mutual_ : *server_;
    auto r = HttpGet(server.Url("/platform/auth/getCurrentTs"));
    if (c.accepted) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, R"({"code":0,"data":"1"})");
    } else {
        ASSERT_FALSE(r) << "answered: " << *r;
        EXPECT_FALSE(r.error().message.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Http, TlsFiles,
    ::testing::Values(
        TlsCase{"private_ca_trusted", false, false, "ca.crt", "", "", true},
        TlsCase{"without_ca_file_refused", false, false, "", "", "", false},
        TlsCase{"another_ca_refused", false, false, "stranger-ca.crt", "", "", false},
        // The CA file adds to the system's roots; it does not replace them.
        TlsCase{"system_roots_kept_beside_ca_file", false, true, "stranger-ca.crt", "", "", true},
        // An unreadable CA file fails the request instead of leaving the system's roots alone.
        TlsCase{"unreadable_ca_file_no_fallback", false, true, "missing.pem", "", "", false},
        TlsCase{"client_cert_and_key", true, false, "ca.crt", "client.crt", "client.key", true},
        TlsCase{"client_cert_and_key_in_one_file", true, false, "ca.crt", "client.pem", "client.pem", true},
        TlsCase{"no_client_cert_refused", true, false, "ca.crt", "", "", false},
        TlsCase{"client_cert_of_another_ca_refused", true, false, "ca.crt", "stranger.crt", "stranger.key",
                false},
        // Configured but unreadable: never silently dropped, even for a server that does not ask.
        TlsCase{"unreadable_client_cert_fails", false, false, "ca.crt", "missing.pem", "client.key", false},
        TlsCase{"unreadable_client_key_fails", false, false, "ca.crt", "client.crt", "missing.pem", false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Tls, DownloadsPresentTheSameFiles) {
    TempDir dir;
    const std::string path = dir / "pkg.zip";
    SetHttpTls(HttpTls{pki_->CaFile(), pki_->ClientCert(), pki_->ClientKey()});
    auto r = DownloadFile(mutual_->Url("/pkg.zip"), path, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ReadFile(path), testing::PatternBytes(0, 100000));

    SetHttpTls({});
    HttpLimits once = DownloadLimits();
    once.retryWaits.clear();
    EXPECT_FALSE(DownloadFile(mutual_->Url("/pkg.zip"), dir / "again.zip", {}, once));
}

TEST_F(Tls, PlainHttpDoesNotNeedTheFiles) {
    HttpServer plain;
    ASSERT_TRUE(plain.Start());
    plain.SetRoute("/x", {.body = "plain"});
    SetHttpTls(HttpTls{File("missing.pem"), "", ""});
    auto r = HttpGet(plain.Url("/x"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "plain");
}

TEST_F(Tls, SystemCaDirFollowsTheEnvironment) {
    ::unsetenv("SSL_CERT_DIR");
    const std::string builtIn = SystemCaDir();
    EXPECT_FALSE(builtIn.empty());
    ::setenv("SSL_CERT_DIR", "/a:/b", 1);
    EXPECT_EQ(SystemCaDir(), "/a:/b");
    ::setenv("SSL_CERT_DIR", "", 1);
    EXPECT_EQ(SystemCaDir(), builtIn);
}

// What start-up makes of the configured files, for the HTTP client and for the broker session.
class TlsFilesAtStartUp : public ::testing::Test {
protected:
    void TearDown() override { SetHttpTls({}); }
    testing::LogCapture sink;
};

TEST_F(TlsFilesAtStartUp, NoneConfiguredChangesNothing) {
    DaemonContext ctx("/nonexistent", BaseConfig{});
    VantorServer server(ctx);
    server.useTlsFiles();
    EXPECT_FALSE(server.BrokerTls().has_value());
    EXPECT_TRUE(GetHttpTls().caFile.empty());
    EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(TlsFilesAtStartUp, FilesGoToBothClientsAndAnUnreadableOneIsSaidOnce) {
    testing::TempDir dir;
    testing::WriteFile(dir / "dev.pem", "cert and key");
    BaseConfig config;
    config.CaFile = dir / "gone.pem";
    config.CertFile = config.KeyFile = dir / "dev.pem";
    DaemonContext ctx("/nonexistent", config);
    VantorServer server(ctx);
    server.useTlsFiles();

    EXPECT_EQ(sink->Count("level=error msg=\"read tls file failured, exception->caFile " + dir / "gone.pem" +
                          ": No such file or directory\""),
              1);
    EXPECT_EQ(sink->Lines().size(), 1u);
    // Still handed on: the connections fail on it rather than trust less.
    ASSERT_TRUE(server.BrokerTls().has_value());
    EXPECT_EQ(server.BrokerTls()->caFile, dir / "gone.pem");
    EXPECT_EQ(server.BrokerTls()->caPath, SystemCaDir()) << "the system's roots stay trusted";
    EXPECT_EQ(server.BrokerTls()->certFile, dir / "dev.pem");
    EXPECT_EQ(server.BrokerTls()->keyFile, dir / "dev.pem");
    auto http = GetHttpTls();
    EXPECT_EQ(http.caFile, dir / "gone.pem");
    EXPECT_EQ(http.certFile, dir / "dev.pem");
    EXPECT_EQ(http.keyFile, dir / "dev.pem");

    // A certificate without a CA file of its own keeps the library's default roots.
    config.CaFile.clear();
    DaemonContext certOnly("/nonexistent", config);
    VantorServer other(certOnly);
    ASSERT_TRUE(other.BrokerTls().has_value());
    EXPECT_TRUE(other.BrokerTls()->caFile.empty());
    EXPECT_TRUE(other.BrokerTls()->caPath.empty());
}

}  // namespace
}  // namespace vantor

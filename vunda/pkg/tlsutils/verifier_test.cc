// The server-certificate check on openssl-made certificates: chains, names and dates, the
// names of odd certificates compared with Go's crypto/x509, and the check inside a handshake.

#include "vunda/pkg/tlsutils/verifier.h"

#include "platform/tcp/conn.h"
#include "platform/tls/openssl_context.h"
#include "platform/tls/testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::vunda::tlsutils {
namespace {

namespace tls = platform::tls;
using namespace std::chrono_literals;

// Written into the certificates as a URI name and also used as the required value, so both sides
// compare the same text.
constexpr char kURI[] = "spiffe://cluster.local/ns/kube-system/sa/vunda";

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper but not
// its caller, so the set-up goes on to its next command.
void RunTool(const std::vector<std::string>& argv) {
  auto result = tests::RunProcess(argv, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->exitCode, 0) << fmt::format("{}: {}", fmt::join(argv, " "), result->err);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The DER of every certificate of a PEM file, in order.
std::vector<std::string> Der(const std::filesystem::path& pem) {
  std::vector<std::string> out;
  FILE* f = fopen(pem.c_str(), "r");
  // PEM_read_X509 reads one certificate per call and returns null when no further one can be read,
  // which ends the loop.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free once copied.
    const int len = i2d_X509(cert, &der);
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  fclose(f);
  return out;
}

// Certificates made once for the suite with the openssl command.
class ServerCertificateCheck : public ::testing::Test {
 protected:
  // Order matters: an issuer's certificate and key files must exist before Leaf signs with them,
  // so the two CAs come first and the intermediate precedes via-intermediate.
  static void SetUpTestSuite() {
    dir_ = new tests::TempDir();
    Ca("ca");
    Ca("foreign");
    // An intermediate CA under ca.
    Leaf("intermediate", "/CN=intermediate", "ca",
         "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", "2");
    const std::string server = "extendedKeyUsage=serverAuth\n";
    Leaf("cn-only", "/CN=vunda-server", "ca", server, "2");
    Leaf("uri-only", "/CN=someone-else", "ca", server + "subjectAltName=URI:" + kURI + "\n", "2");
    Leaf("both", "/CN=vunda-server", "ca", server + "subjectAltName=URI:" + kURI + "\n", "2");
    // Correct in name and usage, but signed by the CA that the default root pool leaves out.
    Leaf("unknown-ca", "/CN=vunda-server", "foreign", server, "2");
    // Minus one day puts the end of validity in the past, so the certificate is expired as soon as
    // it is made.
    Leaf("expired", "/CN=vunda-server", "ca", server, "-1");
    Leaf("via-intermediate", "/CN=vunda-server", "intermediate", server, "2");
    // The chain and the name are good here, so the refusal can come from the extended key usage
    // alone.
    Leaf("client-only", "/CN=vunda-server", "ca", "extendedKeyUsage=clientAuth\n", "2");
    // The two names differ, so a test can tell which one the verifier reads.
    Leaf("two-cns", "/CN=first/CN=vunda-server", "ca", server, "2");
    // The escapes are the UTF-8 bytes of a u with diaeresis. The letter n is not a hexadecimal
    // digit, so it ends the second escape.
    Leaf("utf8-cn", "/CN=v\xc3\xbcnda", "ca", server, "2");
    // Upper-case letters in the host, a percent escape, and a port with a query: any normalising
    // of the URI would show up as a difference from the certificate's text.
    Leaf("odd-uris", "/CN=odd", "ca",
         server + "subjectAltName=URI:spiffe://Cluster.Local/ns/a%2Fb,URI:https://vunda.example:5473/p?q=1\n", "2");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::filesystem::path Path(const std::string& name) { return dir_->Path() / (name + ".crt"); }

  // Makes a self-signed certificate with its key beside it, marked as a CA that may sign
  // certificates. Its common name is also its file name, by which Leaf finds the issuer.
  static void Ca(const std::string& name) {
    RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir_->Path() / (name + ".key")).string(), "-out", Path(name).string(), "-days", "2", "-subj", "/CN=" + name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // Works in two steps: a request with a new key, then a certificate signed by the issuer with the
  // given extensions. The extensions decide the role, so the same helper also makes the
  // intermediate CA.
  static void Leaf(const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& extensions, const std::string& days) {
    const auto base = dir_->Path() / name;
    std::ofstream(base.string() + ".ext") << extensions;
    RunTool({"openssl", "req", "-utf8", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         base.string() + ".key", "-out", base.string() + ".csr", "-subj", subject});
    // The counter is raised before use, so the serial numbers are 1, 2, 3 and so on, and no two
    // certificates made here share one.
    RunTool({"openssl", "x509", "-req", "-in", base.string() + ".csr", "-CA", Path(issuer).string(), "-CAkey",
         (dir_->Path() / (issuer + ".key")).string(), "-set_serial", std::to_string(++serial_), "-days", days,
         "-extfile", base.string() + ".ext", "-out", Path(name).string()});
  }

  // Uses EXPECT rather than ASSERT because the function returns a value; ASSERT compiles just in
  // functions returning void.
  static tls::CertPool Roots(const std::string& name = "ca") {
    tls::CertPool pool;
    EXPECT_TRUE(pool.AppendCertsFromPEM(ReadFile(Path(name))));
    return pool;
  }

  // The presented chain: the leaf, then any intermediates named.
  static std::vector<std::string> Chain(const std::string& leaf, const std::vector<std::string>& more = {}) {
    std::vector<std::string> chain = Der(Path(leaf));
    for (const std::string& name : more) {
      for (std::string& der : Der(Path(name))) {
        chain.push_back(std::move(der));
      }
    }
    return chain;
  }

  // Passes no verified chains, so the callback has to parse and verify the raw certificates itself
  // before it looks at the names.
  static Result<void> Check(const std::vector<std::string>& chain, const std::string& cn, const std::string& uri,
                            const std::string& roots = "ca") {
    auto verify = CertificateVerifier(platform::log::StandardLogger().WithField("test", "verifier"), Roots(roots), cn,
                                      uri);
    return verify(chain, {});
  }

  // Static because GoogleTest builds a new fixture object for each test, while the files are made
  // once and shared by the whole suite.
  static tests::TempDir* dir_;
  static int serial_;
};
tests::TempDir* ServerCertificateCheck::dir_ = nullptr;
int ServerCertificateCheck::serial_ = 0;

// Runs the full check on each row. The refused rows are mostly built so that one property is
// wrong, which ties the expected message to one step of the verifier.
TEST_F(ServerCertificateCheck, ChainsNamesAndDates) {
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string cn;
    std::string uri;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"CN required and present", Chain("cn-only"), "vunda-server", "", ""},
      {"URI required and present", Chain("uri-only"), "", kURI, ""},
      {"both required, only the URI matches", Chain("uri-only"), "vunda-server", kURI, ""},
      {"both required, only the CN matches", Chain("cn-only"), "vunda-server", kURI, ""},
      {"both required, both match", Chain("both"), "vunda-server", kURI, ""},
      {"both required, neither matches", Chain("cn-only"), "other", kURI,
       "peer certificate does not have required CN or URI SAN"},
      {"wrong CN", Chain("cn-only"), "other", "", "peer certificate does not have required CN"},
      {"CN is not a URI", Chain("cn-only"), "", kURI, "peer certificate does not have required URI SAN"},
      {"URI compared exactly", Chain("uri-only"), "", std::string(kURI) + "/", "peer certificate does not have required URI SAN"},
      {"neither required", Chain("cn-only"), "", "", ""},
      {"unknown CA", Chain("unknown-ca"), "vunda-server", "", "x509: certificate signed by unknown authority"},
      {"expired", Chain("expired"), "vunda-server", "", "x509: certificate has expired or is not yet valid: certificate has expired"},
      {"with its intermediate", Chain("via-intermediate", {"intermediate"}), "vunda-server", "", ""},
      {"without its intermediate", Chain("via-intermediate"), "vunda-server", "", "x509: certificate signed by unknown authority"},
      {"not for servers", Chain("client-only"), "vunda-server", "", "x509: certificate specifies an incompatible key usage"},
      {"last of two CNs", Chain("two-cns"), "vunda-server", "", ""},
      {"not the first of two CNs", Chain("two-cns"), "first", "", "peer certificate does not have required CN"},
      {"not DER", {std::string("\x30\x03\x02\x01", 4)}, "vunda-server", "", "Failed to parse certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> got = Check(c.chain, c.cn, c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      // Compares just the beginning of the message, so a row can leave out the OpenSSL detail that
      // follows "Failed to parse certificate: ". A message shorter than the expected text still
      // fails.
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(ServerCertificateCheck, VerifiedChainIsTakenAsGiven) {
  // When the TLS layer has verified a chain, its leaf is checked without verifying again.
  auto verify = CertificateVerifier(platform::log::StandardLogger().WithField("test", "verifier"), tls::CertPool{},
                                    "vunda-server", "");
  // Loaded as a key pair to obtain a parsed X509 object, the form in which the callback receives
  // verified chains.
  const tls::Certificate pair =
      tls::LoadX509KeyPair(Path("cn-only").string(), (dir_->Path() / "cn-only.key").string()).value();
  // Both the raw certificates and the root pool are empty, so an attempt to verify again would
  // fail. Success shows that the given leaf was used.
  EXPECT_TRUE(verify({}, {{pair.Chain().front()}}).ok());
  const tls::Certificate other =
      tls::LoadX509KeyPair(Path("uri-only").string(), (dir_->Path() / "uri-only.key").string()).value();
  // The names still count on this path: this leaf has the common name someone-else.
  EXPECT_FALSE(verify({}, {{other.Chain().front()}}).ok());
}

// Go's reading of each certificate supplies the expected names, which are fed back as
// requirements. The verifier agrees with Go when it accepts them.
TEST_F(ServerCertificateCheck, OddNamesReadAsGoReadsThem) {
  NEROVA_REQUIRE_GO();
  for (const std::string name : {"two-cns", "utf8-cn", "odd-uris", "both"}) {
    SCOPED_TRACE(name);
    // The program gets the certificate's PEM text and answers in lines that start with "cn " or
    // "uri ".
    auto goOut = tests::RunGoReferenceFile("vunda/pkg/tlsutils/testdata/x509_names.go", ReadFile(Path(name)));
    ASSERT_TRUE(goOut.ok()) << goOut.error();
    std::istringstream lines(*goOut);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
      // rfind with position 0 matches at the start of the line alone, so a name that contains the
      // word is not taken for a failure.
      ASSERT_NE(line.rfind("error", 0), 0u) << line;
      if (line.rfind("cn ", 0) == 0) {
        EXPECT_TRUE(Check(Chain(name), line.substr(3), "").ok()) << line;
        // One added letter must be refused, which shows that the common name is really compared.
        EXPECT_FALSE(Check(Chain(name), line.substr(3) + "x", "").ok()) << line;
      } else if (line.rfind("uri ", 0) == 0) {
        EXPECT_TRUE(Check(Chain(name), "", line.substr(4)).ok()) << line;
      }
      ++checked;
    }
    // Without this, a Go program that printed nothing would let the test pass with no name
    // compared.
    EXPECT_GT(checked, 0);
  }
}

TEST_F(ServerCertificateCheck, RefusesTheHandshake) {
  // A server presenting the CN-only certificate; the client requires another CN.
  tls::Config serverConfig;
  serverConfig.certificates.push_back(
      tls::LoadX509KeyPair(Path("cn-only").string(), (dir_->Path() / "cn-only.key").string()).value());
  auto ctx = tls::NewSslContext(serverConfig, tls::Role::kServer).value();
  // The same certificate is presented both times, so the required name alone decides between
  // success and refusal.
  for (const std::string required : {"vunda-server", "other"}) {
    // Started anew in each pass, so the result read from Wait belongs to this pass's handshake.
    auto server = tls::testing::LoopbackTlsServer::Start(ctx.get());
    ASSERT_TRUE(server.ok()) << server.error();
    tls::Config client{.minVersion = tls::kVersionTLS12};
    // Turns off the TLS layer's own check, which leaves the decision to the callback set next.
    client.insecureSkipVerify = true;
    client.verifyPeerCertificate =
        CertificateVerifier(platform::log::StandardLogger().WithField("test", "handshake"), Roots(), required, "");
    auto conn = platform::tcp::Dial("127.0.0.1:" + std::to_string((*server)->Port()), 5s, &client);
    const tls::testing::HandshakeResult seen = (*server)->Wait();
    if (required == "vunda-server") {
      EXPECT_TRUE(conn.ok()) << conn.error();
    } else {
      ASSERT_FALSE(conn.ok());
      // Searches within the message, so the test does not depend on any text the dialling code
      // puts around the verifier's error.
      EXPECT_NE(conn.error().Message().find("peer certificate does not have required CN"), std::string::npos)
          << conn.error();
      // The refusal has to reach the server as a failed handshake, not just the caller of Dial.
      EXPECT_FALSE(seen.ok);
    }
  }
}

}  // namespace
}  // namespace nerova::vunda::tlsutils

// The trust store and HTTPS client against a real local HTTPS server with certificates made
// here. The machine's own roots are kept out: SSL_CERT_FILE and SSL_CERT_DIR point at files of
// the test for the whole run.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/https_client.h"
#include "net/tls_service.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "support/trust_store.h"

namespace oska::net {
namespace {

using oska::testing::ScopedEnv;
using oska::testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Creates or overwrites p with data; the stream is closed at the end of the statement.
void WriteFile(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }
// A key and certificate made with OpenSSL, in both object and PEM form.
struct KeyCert {
  // The shared pointers carry the OpenSSL free functions, so a KeyCert can be copied and the
  // objects are freed with the last copy.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  // The same certificate and key as PEM text, the form the services under test take.
  std::string cert_pem;
  std::string key_pem;
};

// Builds an extension from its text form using ctx and appends it to the certificate. X509_add_ext
// stores its own copy, so the one built here is freed. A value OpenSSL cannot parse fails the
// current test.
void AddExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `sans` ("DNS:localhost,IP:127.0.0.1"), signed by `issuer` or by itself.
KeyCert MakeCert(const std::string& cn, const std::string& sans, const KeyCert* issuer = nullptr,
                 bool ca = true) {
  // One counter shared by all calls gives each certificate its own serial number. The atomic
  // increment keeps the numbers distinct even if certificates are made on several threads.
  static std::atomic<long> serial{1};
  KeyCert kc;
  kc.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  kc.cert.reset(X509_new(), X509_free);
  X509* x = kc.cert.get();
  // The version field is zero-based, so 2 means an X.509 v3 certificate, the version that carries
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago to a day ahead, so a slightly wrong clock cannot make a fresh
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kc.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and is self-signed.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX ctx;
  // The context gives the extension code the issuer and subject certificates; the key-identifier
  // extensions read from them.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  // ca chooses between a CA certificate, which may sign others, and a leaf limited to digital
  // signatures. Both kinds allow server and client authentication.
  AddExt(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, &ctx, NID_key_usage,
         ca ? "critical,digitalSignature,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExt(x, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  // An empty sans leaves out the subject alternative name, as for the test root.
  if (!sans.empty()) AddExt(x, &ctx, NID_subject_alt_name, sans);
  X509_sign(x, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256());

  // The PEM text is written into memory BIOs. BIO_get_mem_data points into the BIO's own buffer,
  // so the text is copied before the BIO is freed.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  kc.cert_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, kc.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  kc.key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  return kc;
}

// A cpp-httplib HTTPS server on a free loopback port, optionally requiring a client
// certificate signed by (or equal to) `client_ca`.
class HttpsServer {
 public:
  // With client_ca, the server gets a store holding that one certificate, against which it checks
  // client certificates. Without one, MakeStore returns null and no client certificate is asked
  // for.
  explicit HttpsServer(const KeyCert& identity, const KeyCert* client_ca = nullptr)
      : server_(identity.cert.get(), identity.key.get(), MakeStore(client_ca)) {}
  // The destructor stops the server and joins the listener thread, so a server going out of scope
  // leaves no thread running.
  ~HttpsServer() { Stop(); }

  httplib::SSLServer& server() { return server_; }

  // Binds a free loopback port first, so port() is known before the listener starts on its own
  // thread. It then waits up to 10 seconds for the server to run, so requests made right after
  // Start do not race it.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(server_.is_running());
  }
  // Only a started server is stopped: stop() makes listen_after_bind return, so the join can
  // finish.
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  static X509_STORE* MakeStore(const KeyCert* ca) {
    if (ca == nullptr) return nullptr;
    X509_STORE* store = X509_STORE_new();  // owned by the server's context
    X509_STORE_add_cert(store, ca->cert.get());
    return store;
  }

  httplib::SSLServer server_;
  std::thread thread_;
  // Stays 0 until Start binds a port.
  int port_ = 0;
};

// Keeps the machine's trust store out of every test; a test that wants system roots points
// SSL_CERT_FILE at its own bundle.
const auto* const kNoSystemRoots =
    ::testing::AddGlobalTestEnvironment(new oska::testing::PrivateTrustStore(nullptr));

// Returns the error text, or an empty string on success, so tests can check both outcomes with one
// comparison.
std::string Err(const base::Status& s) { return s.ok() ? "" : s.error().text(); }

// As the cases show, NewCertPool starts from the system roots and then adds the self-signed
// certificate and any additional ones. An empty self-signed certificate is skipped.
TEST(CertPoolTest, SourcesAndErrors) {
  KeyCert a = MakeCert("a", "DNS:a");
  KeyCert b = MakeCert("b", "DNS:b");
  TempDir dir;
  WriteFile(dir.path() / "bundle.pem", a.cert_pem + b.cert_pem);

  {
    // With the global private store in place, loading the system roots fails; NewCertPool logs one
    // warning and starts an empty pool.
    testing::LogCapture logs;
    auto pool = NewCertPool("", {}, logs.logger());
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(logs.WithPrefix("failed to load system cert pool, creating new one: ").size(), 1u);
  }
  {
    // SSL_CERT_FILE now supplies a and b as system roots, so loading succeeds and nothing is
    // logged.
    ScopedEnv file("SSL_CERT_FILE", (dir.path() / "bundle.pem").string());
    testing::LogCapture logs;
    auto pool = NewCertPool(a.cert_pem, {b.cert_pem}, logs.logger());
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ(pool->size(), 2u);  // the same certificates again are not added twice
    EXPECT_TRUE(logs.Entries().empty());
  }
  struct Case {
    std::string self_signed;
    std::vector<std::string> additional;
    std::string error;
  };
  // A key PEM is not a certificate. An empty self-signed certificate passes, but an empty
  // additional entry is a parse failure.
  const Case cases[] = {
      {"not a certificate", {}, "failed to parse self-signed certificate"},
      {a.key_pem, {}, "failed to parse self-signed certificate"},
      {a.cert_pem, {b.cert_pem, "garbage"}, "failed to parse additional certificate"},
      {"", {""}, "failed to parse additional certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto pool = NewCertPool(c.self_signed, c.additional, testing::LogCapture().logger());
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().text(), c.error);
  }
}

// Before the update nothing the service trusts signed the server's certificate, so validation and
// requests fail. After UpdateCertificate with the server's own pair, the service trusts that
// certificate and builds a new transport.
TEST(TLSServiceTest, SelfSignedServerIsTrustedAfterUpdate) {
  KeyCert server_id = MakeCert("agent-server", "DNS:localhost,IP:127.0.0.1");
  HttpsServer https(server_id);
  https.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  https.Start();
  const std::string address = "127.0.0.1:" + std::to_string(https.port());

  TLSService service(testing::LogCapture().logger());
  std::string before = Err(service.ValidateCertificate(address));
  // Only the prefix is fixed; the rest of the message carries the connection error.
  EXPECT_TRUE(before.starts_with("failed to connect to server: ")) << before;
  auto old_transport = service.GetTLSTransport();
  EXPECT_FALSE(HttpClient(old_transport, 5s).Get(https.Url("127.0.0.1", "/ping")).ok());

  ASSERT_EQ(Err(service.UpdateCertificate(server_id.cert_pem, server_id.key_pem)), "");
  EXPECT_EQ(Err(service.ValidateCertificate(address)), "");
  auto transport = service.GetTLSTransport();
  EXPECT_NE(transport, old_transport);
  EXPECT_EQ(service.GetTLSConfig()->cert_pem, server_id.cert_pem);
  auto res = HttpClient(transport, 5s).Get(https.Url("127.0.0.1", "/ping"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "pong");
  // The transport handed out before stays usable, with the trust it was built with.
  EXPECT_FALSE(HttpClient(old_transport, 5s).Get(https.Url("127.0.0.1", "/ping")).ok());

  // An empty update reloads the roots, keeps the certificate and yields a new transport.
  ASSERT_EQ(Err(service.UpdateCertificate("", "")), "");
  EXPECT_NE(service.GetTLSTransport(), transport);
  EXPECT_EQ(Err(service.ValidateCertificate(address)), "");
}

// Each bad pair is reported with its reason and leaves the transport and config pointers
// unchanged, so a failed update keeps the earlier pair in use.
TEST(TLSServiceTest, BadKeyPairChangesNothing) {
  KeyCert good = MakeCert("good", "DNS:localhost");
  KeyCert other = MakeCert("other", "DNS:localhost");
  TLSService service(testing::LogCapture().logger());
  ASSERT_EQ(Err(service.UpdateCertificate(good.cert_pem, good.key_pem)), "");
  auto transport = service.GetTLSTransport();
  auto config = service.GetTLSConfig();

  struct Case {
    std::string cert, key, error;
  };
  const Case cases[] = {
      {other.cert_pem, good.key_pem,
       "invalid certificate or key: tls: private key does not match public key"},
      {"garbage", good.key_pem,
       "invalid certificate or key: tls: failed to find any PEM data in certificate input"},
      {good.cert_pem, "garbage",
       "invalid certificate or key: tls: failed to find any PEM data in key input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Err(service.UpdateCertificate(c.cert, c.key)), c.error);
    EXPECT_EQ(service.GetTLSTransport(), transport);
    EXPECT_EQ(service.GetTLSConfig(), config);
  }
  EXPECT_EQ(config->cert_pem, good.cert_pem);
}

// The root reaches the service only through SSL_CERT_FILE, and the leaf it signs names only
// localhost. The cases therefore separate trust, host-name matching and address parsing errors.
TEST(TLSServiceTest, SystemRootsAndHostNames) {
  KeyCert ca = MakeCert("test root", "");
  KeyCert leaf = MakeCert("localhost", "DNS:localhost", &ca, /*ca=*/false);
  HttpsServer https(leaf);
  https.Start();
  TempDir dir;
  WriteFile(dir.path() / "roots.pem", ca.cert_pem);
  ScopedEnv file("SSL_CERT_FILE", (dir.path() / "roots.pem").string());
  TLSService service(testing::LogCapture().logger());
  // A root count of one shows that the file was read as the system roots.
  EXPECT_EQ(service.GetTLSConfig()->root_count, 1u);

  const std::string port = std::to_string(https.port());
  struct Case {
    std::string address;
    std::string error;  // exact text, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"localhost:" + port, ""},
      // The certificate names only localhost: the address must match it.
      {"127.0.0.1:" + port, "failed to connect to server: "},
      {"127.0.0.1", "failed to connect to server: address 127.0.0.1: missing port in address"},
      {"localhost/x:" + port,
       "failed to connect to server: address localhost/x:" + port + ": invalid host"},
      {"localhost:http", "failed to connect to server: address localhost:http: invalid port"},
      {"127.0.0.1:1", "failed to connect to server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string got = Err(service.ValidateCertificate(c.address));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

// The server accepts only id as client issuer, and id is also the only root, so one certificate
// proves both sides of the connection.
TEST(TLSServiceTest, ClientCertificateIsPresented) {
  KeyCert id = MakeCert("agent", "DNS:localhost,IP:127.0.0.1");
  HttpsServer https(id, /*client_ca=*/&id);
  https.server().Get("/who", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  https.Start();
  TempDir dir;
  WriteFile(dir.path() / "roots.pem", id.cert_pem);
  ScopedEnv file("SSL_CERT_FILE", (dir.path() / "roots.pem").string());

  TLSService service(testing::LogCapture().logger());
  // The server is trusted through the system roots, but refuses a client without a certificate.
  EXPECT_FALSE(HttpClient(service.GetTLSTransport(), 5s).Get(https.Url("127.0.0.1", "/who")).ok());
  // After the update the transport presents id as its client certificate, and the server accepts
  // the request.
  ASSERT_EQ(Err(service.UpdateCertificate(id.cert_pem, id.key_pem)), "");
  auto res = HttpClient(service.GetTLSTransport(), 5s).Get(https.Url("127.0.0.1", "/who"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "ok");
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Each handler exposes one behavior of HttpClient: echoed headers and body, a large file, an
  // error status, a body cut short, a response held until Release, and redirects.
  void SetUp() override {
    id_ = MakeCert("agent-server", "DNS:localhost,IP:127.0.0.1");
    server_ = std::make_unique<HttpsServer>(id_);
    auto& s = server_->server();
    // Echoes Content-Type, Authorization and the body joined by '|', so a test reads what was sent
    // from the response body.
    s.Post("/api/hosts/heartbeat", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("Authorization") + "|" + req.body,
                      "application/json");
    });
    // Serves big_, which is filled before Start, so the handler thread only ever reads it.
    s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // Promises a megabyte and hangs up after a few bytes.
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The provider writes 7 bytes on its first call and returns false
                                 // on the next, which aborts the response far short of the
                                 // promised length.
                                 if (offset > 0) return false;
                                 sink.write("partial", 7);
                                 return true;
                               });
    });
    // Sets entered_ and notifies, then holds the request until Release sets released_ or 10
    // seconds pass. The wait gives up mu_ while blocked, so Release can take the lock.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    s.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // A redirect within the same origin, to /file.
      res.set_redirect(Url("/file"), 302);
    });
    s.Get("/elsewhere", [](const httplib::Request& req, httplib::Response& res) {
      // Another loopback address, or the same host on another port.
      res.set_redirect(req.get_param_value("to"), 302);
    });
    // Appends lines of counting numbers until big_ reaches 5,000,000 bytes, so downloads carry
    // several megabytes.
    for (size_t i = 0; big_.size() < 5'000'000; ++i) big_ += std::to_string(i) + "\n";
    server_->Start();
    // Installing the server's own pair makes the service trust the self-signed server in every
    // test.
    service_ = std::make_unique<TLSService>(testing::LogCapture().logger());
    ASSERT_EQ(Err(service_->UpdateCertificate(id_.cert_pem, id_.key_pem)), "");
  }
  // Release comes first, so a /slow handler still waiting returns and Stop does not wait out its
  // 10-second hold.
  void TearDown() override {
    Release();
    service_.reset();  // closes the idle keep-alive connections the server would wait for
    server_->Stop();
  }
  // Sets released_ under mu_ and wakes every waiting handler. TearDown calls it too, so a test may
  // call it earlier.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Url(const std::string& path) { return server_->Url("127.0.0.1", path); }
  // Each client takes the service's transport as it is at the time of the call.
  HttpClient Client(std::chrono::milliseconds timeout = 10s) {
    return HttpClient(service_->GetTLSTransport(), timeout);
  }
  // Names in `dir` besides `keep`: leftovers of a download.
  static std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    }
    return names;
  }

  KeyCert id_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<TLSService> service_;
  std::string big_;
  std::mutex mu_;
  std::condition_variable cv_;
  // released_ and entered_ are read and written only under mu_.
  bool released_ = false;
  bool entered_ = false;  // the /slow handler holds a request
};

// Both proxy variables point at a loopback port with nothing listening, so success shows the
// client connected directly. The Authorization header carries Basic followed by the Base64 of
// user:password.
TEST_F(HttpClientTest, PostWithBasicAuthIgnoresProxySettings) {
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  HttpClient client = Client();
  client.SetBasicAuth("agent", "s3cret");
  auto res = client.Post(Url("/api/hosts/heartbeat"), "application/json", R"({"uuid":"u1"})");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->content_type, "application/json");
  EXPECT_EQ(res->body, R"(application/json|Basic YWdlbnQ6czNjcmV0|{"uuid":"u1"})");

  // Connections are reused: many sequential requests over one transport all succeed.
  for (int i = 0; i < 20; ++i) {
    auto again = Client().Post(Url("/api/hosts/heartbeat"), "application/json", "{}");
    ASSERT_TRUE(again.ok()) << again.error().text();
    // A fresh client sets no credentials, so the echoed Authorization is empty.
    EXPECT_EQ(again->body, "application/json||{}");
  }
}

// A 200 response is written to dest and the body stays empty. Checking the directory's other names
// shows that no partial file is left behind.
TEST_F(HttpClientTest, DownloadStreamsToTheFileOrLeavesItAlone) {
  TempDir dir;
  const fs::path dest = dir.path() / "package.rpm";
  HttpClient client = Client();

  HttpRequest get;
  get.url = Url("/file");
  auto res = client.Download(get, dest);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_TRUE(oska::testing::ReadFile(dest) == big_);
  EXPECT_TRUE(Others(dir.path(), "package.rpm").empty());

  // A previous file survives both a 404, whose body comes back in the response, and a transfer cut
  // short.
  WriteFile(dest, "previous");
  get.url = Url("/missing");
  res = client.Download(get, dest);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "not here");
  EXPECT_EQ(oska::testing::ReadFile(dest), "previous");

  get.url = Url("/broken");
  res = client.Download(get, dest);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(oska::testing::ReadFile(dest), "previous");
  EXPECT_TRUE(Others(dir.path(), "package.rpm").empty());

  get.url = Url("/file");
  // A destination whose directory does not exist fails.
  res = client.Download(get, dir.path() / "no-such-dir" / "f");
  EXPECT_FALSE(res.ok());
}

// The 300 ms client gives up while the handler is still blocked, well within its 10-second hold.
// After Release the handler no longer waits, so a client with a 10-second limit gets "late".
TEST_F(HttpClientTest, RequestTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  auto res = Client(300ms).Get(Url("/slow"));
  EXPECT_FALSE(res.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  Release();
  res = Client(10s).Get(Url("/slow"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "late");
}

// A server that completes the handshake and then sends nothing: the low-speed limit ends the
// exchange, and so does a cancellation asked for while it waits, long before the server answers.
TEST_F(HttpClientTest, AStalledServerEndsByTheLowSpeedLimitOrACancellation) {
  // The error text names the low-speed limit, and released_ still being false shows that the
  // server never answered.
  HttpRequest stalled;
  stalled.url = Url("/slow");
  stalled.low_speed_time = 1s;
  auto res = Client(0ms).Do(stalled);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().text(), HasSubstr("no data received for 1 s"));
  {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(released_);
    // Cleared so the canceller below waits for the second request to reach the handler, not for
    // the mark left by the first.
    entered_ = false;
  }

  std::atomic<bool> cancel{false};
  HttpRequest waiting;
  waiting.url = Url("/slow");
  waiting.canceled = [&cancel] { return cancel.load(); };
  // Sets the cancel flag only once the handler holds the request, so the cancellation arrives
  // while the client is waiting for a response.
  std::thread canceller([&] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
    cancel = true;
  });
  res = Client(0ms).Do(waiting);
  canceller.join();
  ASSERT_FALSE(res.ok());
  // released_ still being false shows that the client returned because of the cancellation, not
  // because of an answer.
  EXPECT_THAT(res.error().text(), HasSubstr(": canceled"));
  std::lock_guard lock(mu_);
  EXPECT_FALSE(released_);
}

// Redirects stay on the origin of the request (or the one it names): one to another loopback
// address, or to the same host on another port, is refused before anything is fetched there.
TEST_F(HttpClientTest, RedirectsOnlyWithinTheOrigin) {
  // /moved redirects to /file on the same origin, and the download follows it to the end.
  TempDir dir;
  HttpRequest get;
  get.url = Url("/moved");
  auto res = Client().Download(get, dir.path() / "f");
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(oska::testing::ReadFile(dir.path() / "f") == big_);

  // Another server with the same certificate on another port: only the policy refuses it.
  HttpsServer other(id_);
  other.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  other.Start();
  // Three targets off the origin: another loopback host on the same port, the same host on the
  // other server's port, and plain http on the same port. Each is refused, and the destination
  // file is never created.
  for (const std::string& to : {"https://127.0.0.2:" + std::to_string(server_->port()) + "/file",
                                other.Url("127.0.0.1", "/file"),
                                "http://127.0.0.1:" + std::to_string(server_->port()) + "/file"}) {
    SCOPED_TRACE(to);
    get.url = Url("/elsewhere?to=" + to);
    res = Client().Download(get, dir.path() / "g");
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().text(), HasSubstr("redirect to \"" + to + "\" refused"));
    EXPECT_FALSE(fs::exists(dir.path() / "g"));
  }
  // A named origin lets the redirect go there, and only there.
  get.url = Url("/elsewhere?to=" + other.Url("127.0.0.1", "/file"));
  // Do returns the body in memory instead of writing a file.
  get.redirect_origin = OriginOf(other.Url("127.0.0.1", "/"));
  res = Client().Do(get);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "other");
  other.Stop();

  // OriginOf lower-cases scheme and host and fills in the default port; text that is not a URL
  // gives an empty origin.
  EXPECT_EQ(OriginOf("HTTPS://Host.Example/a?b"), "https://host.example:443");
  EXPECT_EQ(OriginOf("http://h:8080"), "http://h:8080");
  EXPECT_EQ(OriginOf("not a url"), "");
  // RedactUrl masks the user information before the host; an '@' in the path is left alone.
  EXPECT_EQ(RedactUrl("https://u:p@h/x"), "https://***@h/x");
  EXPECT_EQ(RedactUrl("https://h/x@y"), "https://h/x@y");
}

// A file URL is refused even though the file exists, so only web schemes are fetched.
TEST_F(HttpClientTest, OnlyWebSchemes) {
  TempDir dir;
  WriteFile(dir.path() / "secret", "x");
  auto res = Client().Get("file://" + (dir.path() / "secret").string());
  EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace oska::net

/*
 * Sends HTTP(S) requests through libcurl for the agent, trusting only the PEM roots of its own TLS
 * configuration. A transport parses those roots once, keeps up to three idle easy handles for
 * reuse, and runs each request as a chain of single exchanges: PerformOnce resets a pooled handle,
 * applies the shared TLS settings and then the request's own options, while Perform follows
 * redirects itself and refuses any that leave the allowed origin. WriteBody decides at the first
 * body byte, from the status, whether the body goes to the response, to a temporary file that
 * Download syncs and renames, or to a caller's writer. HttpClient only fills in a default timeout
 * and basic credentials before handing requests to the transport.
 */
#include "net/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace oska::net {

// A transport's roots, parsed once; the library takes its own references when it adds them to
// a connection's store.
struct TrustedRoots {
  // Owned references, freed by the destructor; copying is deleted so no certificate is freed
  // twice.
  std::vector<X509*> certs;
  TrustedRoots() = default;
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
  ~TrustedRoots() {
    for (X509* cert : certs) X509_free(cert);
  }
};

namespace {

// Also the whole time limit of Probe, not only of the connect phase.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 60;
constexpr long kIdleConnectionSeconds = 90;
// Release destroys any handle beyond this many idle ones.
constexpr std::size_t kMaxIdleHandles = 3;
// Enough of an error page for a log line; the rest of an unexpected body is dropped.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Perform follows up to this many redirects; the next redirect response after that becomes an
// error.
constexpr int kMaxRedirects = 10;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Empty on any failure; the library's string is copied and then freed with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

// A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
// PerformOnce reports as "canceled"; `user` points at the request's canceled function.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* canceled = static_cast<const std::function<bool()>*>(user);
  return (*canceled)() ? 1 : 0;
}

// Other 3xx statuses, such as 300 or 304, are returned to the caller as they are.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs curl_global_init once per process, on the first transport built.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The returned pointer, which may point into buf, is copied into the string before buf goes out of
// scope.
std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// CURL_BLOB_COPY makes libcurl keep its own copy, so `data` need not outlive the call.
void SetBlob(CURL* curl, CURLoption option, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, option, &blob);
}

// Reads certificates until the first one that does not parse; those read before it are kept. An
// empty result makes SetConnectionOptions hand the raw bundle to the library instead.
std::unique_ptr<TrustedRoots> ParseRoots(const std::string& pem) {
  auto roots = std::make_unique<TrustedRoots>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return roots;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    roots->certs.push_back(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as an error
  return roots;
}

// Called by the library for each new TLS connection once it has set up the connection's
// verification store (empty: no file, directory or bundle is given to it), so that the store
// keeps the library's own verification settings. Adding the parsed certificates takes about
// half a millisecond; handing the library the PEM bundle instead had it parse the 140-odd
// system roots for every new connection (30 to 45 ms of CPU and a megabyte of heap each time,
// once a minute for the heartbeat alone).
CURLcode AddRoots(CURL*, void* ssl_ctx, void* user) {
  // Failing to add any certificate fails the whole connection, and the OpenSSL error queue is
  // cleared first.
  const auto* roots = static_cast<const TrustedRoots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  for (X509* cert : roots->certs) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

// The TLS and connection settings every handle of a transport shares.
void SetConnectionOptions(CURL* curl, const TLSConfig& tls, const TrustedRoots& roots,
                          char* error_buffer) {
  // The buffer is the handle's own CURL_ERROR_SIZE array, so it lives as long as the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // No signals for timeouts, which libcurl needs when handles run on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // Each handle caches at most one connection, and closes one idle for longer than 90 seconds
  // instead of reusing it.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // No proxy, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Both the chain and the host name must verify (2 requires the name to match).
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the roots of this configuration: the library would otherwise also trust its built-in
  // bundle file and certificate directory.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // The pointer to the transport's roots is kept by the handle, so the roots must outlive every
  // handle; they belong to the transport.
  if (!roots.certs.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &roots);
  } else {
    // Nothing parsed: the library reads the bundle itself and reports what is wrong with it.
    SetBlob(curl, CURLOPT_CAINFO_BLOB, tls.root_pem);
  }
  // A client certificate is sent only when both the certificate and its key are configured.
  if (!tls.cert_pem.empty() && !tls.key_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(curl, CURLOPT_SSLCERT_BLOB, tls.cert_pem);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    SetBlob(curl, CURLOPT_SSLKEY_BLOB, tls.key_pem);
  }
}

// The detailed text libcurl wrote into the buffer wins over the generic text for the code.
std::string CurlErrorText(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace

std::string OriginOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME, 0);
  std::string host = UrlPart(u.get(), CURLUPART_HOST, 0);
  std::string port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  for (std::string* part : {&scheme, &host}) {
    for (char& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string RedactUrl(std::string_view url) {
  // scheme "://" userinfo "@" host...: the user information ends at the last "@" before the
  // path, query or fragment.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, authority), url.substr(authority + at));
}

// curl stays null when curl_easy_init fails; every user checks it before use.
struct HttpTransport::Handle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Where a download's status-200 body goes.
struct DownloadSink {
  std::filesystem::path destination;
  std::filesystem::path temp;
  int fd = -1;
  // Only a status of 200 sends the body to the file or the writer; any other status keeps a capped
  // copy in the response.
  bool to_file = false;  // decided at the first byte, from the status
  // Perform clears this for each redirect hop, so each response decides afresh.
  bool decided = false;
  // Takes precedence over libcurl's own error when PerformOnce reports the failure.
  std::optional<std::string> write_error;
  const BodyWriter* writer = nullptr;  // takes the body instead of a file of our own
};

HttpTransport::HttpTransport(std::shared_ptr<const TLSConfig> tls) : tls_(std::move(tls)) {
  GlobalInit();
}

HttpTransport::~HttpTransport() = default;

// call_once lets concurrent first requests parse the bundle once; later calls share the result.
const TrustedRoots& HttpTransport::Roots() {
  std::call_once(roots_once_, [this] { roots_ = ParseRoots(tls_->root_pem); });
  return *roots_;
}

// Hands out the most recently released handle, or a new one when none is idle.
std::unique_ptr<HttpTransport::Handle> HttpTransport::Acquire() {
  {
    base::MutexLock lock(idle_mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpTransport::Release(std::unique_ptr<Handle> handle) {
  std::unique_ptr<Handle> surplus;
  {
    base::MutexLock lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(handle));
      return;
    }
    surplus = std::move(handle);
  }
  // Closing its connection happens outside the lock.
}

namespace {

// Built per exchange on PerformOnce's stack and handed to WriteBody through CURLOPT_WRITEDATA.
struct BodyState {
  CURL* curl;
  HttpResponse* response;
  DownloadSink* sink;
};

// Returns len even when the error copy is cut short, so libcurl carries on; any other value aborts
// the transfer.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<BodyState*>(user);
  const size_t len = size * n;
  DownloadSink* sink = st->sink;
  if (sink != nullptr && !sink->decided) {
    sink->decided = true;
    long status = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->to_file = status == 200;
    if (sink->to_file && sink->writer == nullptr) {
      std::random_device rd;
      sink->temp = sink->destination;
      // A random suffix of 16 hex digits; O_EXCL makes open fail rather than overwrite a file that
      // already has that name.
      sink->temp += fmt::format(".part-{:08x}{:08x}", rd(), rd());
      sink->fd = ::open(sink->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (sink->fd < 0) {
        sink->write_error = fmt::format("open {}: {}", sink->temp.string(), ErrnoText(errno));
        // CURL_WRITEFUNC_ERROR aborts the transfer, and write_error tells PerformOnce why.
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  if (sink != nullptr && sink->to_file && sink->writer != nullptr) {
    if (auto st = (*sink->writer)(std::string_view(data, len)); !st.ok()) {
      sink->write_error = st.error().text();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (sink != nullptr && sink->to_file) {
    size_t done = 0;
    // write may take only part of the data, so the loop continues until all of it is written,
    // retrying on EINTR.
    while (done < len) {
      ssize_t w = ::write(sink->fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        sink->write_error = fmt::format("write {}: {}", sink->temp.string(), ErrnoText(errno));
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
    return len;
  }
  std::string& body = st->response->body;
  if (sink != nullptr) {
    // Without a sink the whole body is kept. With one, it is kept only up to kMaxErrorBody: with
    // 60 KiB held, a 10 KiB chunk adds min(10, 64 - 60) = 4 KiB.
    body.append(data, std::min(len, kMaxErrorBody - std::min(body.size(), kMaxErrorBody)));
  } else {
    body.append(data, len);
  }
  return len;
}

}  // namespace

// Every hop is checked against the same origin, that of the first URL or the request's
// redirect_origin, not against the previous hop.
base::Result<HttpResponse> HttpTransport::Perform(const HttpRequest& request, DownloadSink* sink) {
  const std::string allowed =
      request.redirect_origin.empty() ? OriginOf(request.url) : request.redirect_origin;
  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    auto response = PerformOnce(hop, sink, location);
    // Stops on an error, on a response without a Location, or on a status IsRedirect does not
    // accept.
    if (!response.ok() || location.empty() || !IsRedirect(response->status)) return response;
    if (redirects == kMaxRedirects) {
      return base::Error(fmt::format("{} \"{}\": more than {} redirects", request.method,
                                     RedactUrl(request.url), kMaxRedirects));
    }
    // What the server sends the agent to must come from the same server: a redirect to another
    // host, port or scheme could hand it anything to run.
    if (OriginOf(location) != allowed) {
      return base::Error(fmt::format("{} \"{}\": redirect to \"{}\" refused: not {}",
                                     request.method, RedactUrl(request.url), RedactUrl(location),
                                     allowed.empty() ? "an allowed origin" : allowed));
    }
    // A 303 turns the next hop into a body-less GET; the other redirects keep the method and body.
    if (response->status == 303) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = location;
    if (sink != nullptr) sink->decided = false;
  }
}

base::Result<HttpResponse> HttpTransport::PerformOnce(const HttpRequest& request,
                                                      DownloadSink* sink, std::string& location) {
  auto handle = Acquire();
  if (handle->curl == nullptr) return base::Error("http client: cannot create a handle");
  CURL* curl = handle->curl;
  // The reset drops every option set by the handle's previous request but keeps its connection
  // cache, so stale options cannot leak into this one.
  curl_easy_reset(curl);
  handle->error[0] = '\0';
  SetConnectionOptions(curl, *tls_, Roots(), handle->error);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Redirects are followed by Perform, which checks where each one leads.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A zero timeout leaves the exchange without an overall limit.
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  // Under 1 byte per second for low_speed_time seconds ends the exchange with
  // CURLE_OPERATION_TIMEDOUT.
  if (request.low_speed_time.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.low_speed_time.count()));
  }
  if (request.canceled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.canceled);
  }
  // A POST with an empty body still sends a body of length 0.
  const bool has_body = !request.body.empty() || request.method == "POST";
  if (has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  // GET and POST follow from whether there is a body; any other method is set by name, so a PUT
  // with a body uses POSTFIELDS together with the custom method "PUT".
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != (has_body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.basic_auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  Slist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    // Each append takes the list out of the Slist and puts the new head back, so the Slist owns
    // the whole list and frees it on return.
    headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  // Without a Content-Type of its own a body would be sent as a form.
  if (has_body && !has_content_type) {
    // A header with no value makes libcurl leave out its own form Content-Type.
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  }
  // An empty Expect stops libcurl from sending "Expect: 100-continue" and waiting for the server's
  // answer to it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  HttpResponse response;
  BodyState state{curl, &response, sink};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);

  CURLcode code = curl_easy_perform(curl);
  // Read even after a failure; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  std::string error_text = code == CURLE_ABORTED_BY_CALLBACK ? std::string("canceled")
                                                             : CurlErrorText(code, handle->error);
  // libcurl's wording for a stalled transfer is replaced by one naming the configured time.
  if (code == CURLE_OPERATION_TIMEDOUT && request.low_speed_time.count() > 0 &&
      error_text.find("Operation too slow") != std::string::npos) {
    error_text = fmt::format("no data received for {} s", request.low_speed_time.count());
  }
  char* redirect = nullptr;
  // A Location is taken only from a complete exchange with a redirect status, so a failed hop is
  // never followed.
  if (code == CURLE_OK && IsRedirect(response.status) &&
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    location = redirect;
  }
  // The header list is freed when this function returns, so the handle must not keep a pointer to
  // it once it goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // The handle (and its connection) is reused only after a clean exchange.
  if (code == CURLE_OK) Release(std::move(handle));

  // A sink failure is reported first, because the abort it caused would otherwise show only as a
  // generic write error.
  if (sink != nullptr && sink->write_error) {
    return base::Error(
        fmt::format("{} \"{}\": {}", request.method, RedactUrl(request.url), *sink->write_error));
  }
  if (code != CURLE_OK) {
    return base::Error(
        fmt::format("{} \"{}\": {}", request.method, RedactUrl(request.url), error_text));
  }
  return response;
}

// With no sink the whole body is kept in memory, whatever the status.
base::Result<HttpResponse> HttpTransport::RoundTrip(const HttpRequest& request) {
  return Perform(request, nullptr);
}

// The destination is written only for a status of 200; for any other status the response comes
// back with the body kept up to kMaxErrorBody, so callers must check the status. The file first
// goes to a temporary name and is synced, closed and renamed into place; on any failure the
// temporary file is deleted.
base::Result<HttpResponse> HttpTransport::Download(const HttpRequest& request,
                                                   const std::filesystem::path& destination) {
  DownloadSink sink;
  sink.destination = destination;
  auto result = Perform(request, &sink);
  if (sink.fd >= 0) {
    bool ok = result.ok();
    if (ok && ::fsync(sink.fd) != 0) {
      result = base::Error(fmt::format("sync {}: {}", sink.temp.string(), ErrnoText(errno)));
      ok = false;
    }
    if (::close(sink.fd) != 0 && ok) {
      result = base::Error(fmt::format("close {}: {}", sink.temp.string(), ErrnoText(errno)));
      ok = false;
    }
    if (ok && ::rename(sink.temp.c_str(), destination.c_str()) != 0) {
      result = base::Error(fmt::format("rename {}: {}", destination.string(), ErrnoText(errno)));
      ok = false;
    }
    if (!ok) ::unlink(sink.temp.c_str());
    return result;
  }
  // A status-200 answer without a body still yields an (empty) file.
  if (result.ok() && result->status == 200 && !sink.decided) {
    // O_TRUNC empties any file already at the destination.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return base::Error(fmt::format("open {}: {}", destination.string(), ErrnoText(errno)));
    }
    ::close(fd);
  }
  return result;
}

// Bodies with a status of 200 go to `writer` chunk by chunk; other bodies are kept in the
// response, capped as for Download.
base::Result<HttpResponse> HttpTransport::Stream(const HttpRequest& request,
                                                 const BodyWriter& writer) {
  DownloadSink sink;
  sink.writer = &writer;
  return Perform(request, &sink);
}

// Connects and completes the TLS handshake under the same trust settings, then requires at least
// one peer certificate. IPv6 literals are put in brackets, and the handle is used once, never
// taken from or returned to the pool.
base::Status HttpTransport::Probe(std::string_view host, std::uint16_t port) {
  Handle handle;
  if (handle.curl == nullptr) return base::Error("http client: cannot create a handle");
  CURL* curl = handle.curl;
  SetConnectionOptions(curl, *tls_, Roots(), handle.error);
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string url =
      v6 ? fmt::format("https://[{}]:{}/", host, port) : fmt::format("https://{}:{}/", host, port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kConnectTimeoutSeconds);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return base::Error(CurlErrorText(code, handle.error));
  curl_certinfo* certs = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &certs) != CURLE_OK || certs == nullptr ||
      certs->num_of_certs == 0) {
    return base::Error("no peer certificates found");
  }
  return base::Ok();
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

void HttpClient::SetBasicAuth(std::string user, std::string password) {
  basic_auth_.emplace(std::move(user), std::move(password));
}

// Values already set in the request win; a zero timeout means the client's own timeout is used.
void HttpClient::Fill(HttpRequest& request) const {
  if (request.timeout.count() == 0) request.timeout = timeout_;
  if (!request.basic_auth && basic_auth_) request.basic_auth = basic_auth_;
}

base::Result<HttpResponse> HttpClient::Post(const std::string& url, const std::string& content_type,
                                            std::string body, HttpHeaders headers) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  // The given content type is added after the caller's headers.
  request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  return Do(std::move(request));
}

base::Result<HttpResponse> HttpClient::Get(const std::string& url, HttpHeaders headers) {
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  return Do(std::move(request));
}

// Fails at once when the client was built without a transport.
base::Result<HttpResponse> HttpClient::Do(HttpRequest request) {
  if (!transport_) return base::Error("http client: no transport");
  Fill(request);
  return transport_->RoundTrip(request);
}

base::Result<HttpResponse> HttpClient::Download(HttpRequest request,
                                                const std::filesystem::path& destination) {
  if (!transport_) return base::Error("http client: no transport");
  Fill(request);
  return transport_->Download(request, destination);
}

}  // namespace oska::net

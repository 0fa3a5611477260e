/*
 * Runs a loopback-only HTTPS server on cpp-httplib that gives configurable answers to heartbeat,
 * CVE list and repair requests. It also serves downloads from one canonical directory, with MD5
 * lookups beside them. Start validates the options and builds an Impl holding them with the parsed
 * CVE list, the recorder and the SSL server. It registers handlers that call back into that Impl
 * through a raw pointer, binds, and only then hands the accept loop to a new thread. A logger hook
 * writes each finished request through the Recorder, whose mutex serializes lines coming from the
 * library's worker threads. Stop stops the server and joins the thread; the destructor calls it
 * before the Impl is destroyed.
 */
#include "https_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/base64.h"

namespace oska::sim {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr auto kJson = "application/json";

// Lowers byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// UTC as year-month-dayThour:minute:second.mmmZ; the millisecond part is the epoch millisecond
// count modulo 1000, so 1234 ms past the epoch gives .234.
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms.count());
}

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so a recorded body or
// header of raw bytes still serializes.
std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Answer(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(Dump(body), kJson);
}

// Shape of every error and status reply: timestamp, then a string code, then a message.
ordered_json Reply(const std::string& code, const std::string& message) {
  return ordered_json{{"timestamp", NowText()}, {"code", code}, {"message", message}};
}

// This is a prefix match after lowering, so "Application/JSON; charset=utf-8" passes. A missing
// header reads as an empty string and fails.
bool IsJsonContent(const httplib::Request& req) {
  std::string type = Lower(req.get_header_value("Content-Type"));
  return type.rfind(kJson, 0) == 0;
}

// A purely textual check: "localhost", "::1" and any string starting with "127." pass; no name is
// resolved.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

const char* kSampleCves = R"([
  {"id": 101, "cveId": "CVE-2023-0001", "description": "sample kernel flaw", "issuedData": "2023-01-02"},
  {"id": 102, "cveId": "CVE-2023-0002", "description": "示例 openssl 漏洞", "issuedData": "2023-02-03"}
])";

// Appends one JSON object per line and flushes it, so a reader sees whole lines only.
class Recorder {
 public:
  // Opens for appending, so several runs can share one record file; binary mode writes the newline
  // as given.
  static base::Result<std::unique_ptr<Recorder>> Open(const fs::path& path) {
    auto r = std::unique_ptr<Recorder>(new Recorder());
    r->out_.open(path, std::ios::app | std::ios::binary);
    if (!r->out_) return base::Error(fmt::format("cannot open record file {}", path.string()));
    return r;
  }
  // The line is serialized before the lock is taken, so only the write and flush are serialized;
  // flushing each line lets a reader see it immediately.
  void Write(const ordered_json& line) {
    std::string text = Dump(line) + "\n";
    std::lock_guard lock(mu_);
    out_ << text;
    out_.flush();
  }

 private:
  Recorder() = default;
  std::mutex mu_;
  std::ofstream out_;  // guarded by mu_
};

// The MD5 of a file as lowercase hexadecimal; empty when it cannot be read.
std::optional<std::string> FileMd5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  char buf[64 * 1024];
  // On the last partial block, read fails but gcount still holds the bytes read, so the loop
  // hashes that tail before it stops.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // bad() separates a read error from the normal end of file, which sets only eof and fail.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For MD5, len is 16, which gives 32 hex digits.
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

// Matches are exact and case-sensitive. For "text:", everything after the five-character prefix
// becomes the message, so "text:" alone gives an empty message.
base::Result<HeartbeatAnswer> ParseHeartbeatAnswer(std::string_view answer) {
  HeartbeatAnswer a;
  if (answer == "ok") {
    a.kind = HeartbeatAnswer::Kind::kOk;
  } else if (answer == "reboot") {
    a.kind = HeartbeatAnswer::Kind::kReboot;
  } else if (answer == "error500") {
    a.kind = HeartbeatAnswer::Kind::kError500;
  } else if (answer.rfind("text:", 0) == 0) {
    a.kind = HeartbeatAnswer::Kind::kText;
    a.text = std::string(answer.substr(5));
  } else {
    return base::Error(
        fmt::format("heartbeat answer \"{}\" is none of ok, reboot, error500, text:MESSAGE",
                    std::string(answer)));
  }
  return a;
}

struct ManagementServer::Impl {
  ServerOptions options;
  // ResolveFile's prefix test depends on this being the canonical form.
  fs::path files_root;  // canonical
  // Parsed once by Start and only read by ScanCve afterwards.
  ordered_json cves;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<httplib::SSLServer> server;

  // The body is validated before the answer is chosen, so a malformed heartbeat gets 400 whatever
  // answer is configured. uuid, version and clientIp must be strings; messageId is optional but
  // must be a string when present.
  void Heartbeat(const httplib::Request& req, httplib::Response& res) const {
    if (!IsJsonContent(req)) return Answer(res, 415, Reply("415", "content type must be JSON"));
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    bool ok = body.is_object();
    for (const char* key : {"uuid", "version", "clientIp"}) {
      // contains is checked before operator[], so the lookup never inserts a null member into the
      // body.
      ok = ok && body.contains(key) && body[key].is_string();
    }
    if (ok && body.contains("messageId")) ok = body["messageId"].is_string();
    if (!ok) {
      return Answer(res, 400,
                    Reply("400", "body must be an object of uuid, version, clientIp [messageId]"));
    }
    const HeartbeatAnswer& a = options.heartbeat;
    switch (a.kind) {
      case HeartbeatAnswer::Kind::kOk:
        return Answer(res, 200, ordered_json{{"code", "200"}, {"message", "成功"}});
      case HeartbeatAnswer::Kind::kReboot: {
        // The reboot order is serialized into the message string itself, so the receiver must
        // parse the message as JSON a second time.
        ordered_json order{{"reboot", true}, {"status", "1"}, {"timestamp", NowText()}};
        return Answer(res, 200, ordered_json{{"code", "200"}, {"message", Dump(order)}});
      }
      case HeartbeatAnswer::Kind::kError500:
        return Answer(res, 500, Reply("500", "simulated server error"));
      case HeartbeatAnswer::Kind::kText:
        return Answer(res, 200, ordered_json{{"code", "200"}, {"message", a.text}});
    }
  }

  void ScanCve(const httplib::Request& req, httplib::Response& res) const {
    // A missing hostIp reads as empty, the same as hostIp= with no value.
    if (req.get_param_value("hostIp").empty()) {
      return Answer(res, 400, Reply("400", "hostIp is required"));
    }
    const std::string& how = options.cve_answer;
    if (how == "error500") return Answer(res, 500, Reply("500", "simulated server error"));
    if (how == "nodata") return Answer(res, 200, Reply("0", "成功"));
    // The reply carries code "1" and the text after the five-character prefix as its message.
    if (how.rfind("code:", 0) == 0) return Answer(res, 200, Reply("1", how.substr(5)));
    ordered_json out = Reply("0", "成功");
    out["data"] = cves;
    Answer(res, 200, out);
  }

  // Authentication is checked before content type and body, so an unauthenticated request gets 401
  // even when its body is wrong.
  void Repair(const httplib::Request& req, httplib::Response& res) const {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Basic ", 0) != 0) {
      res.set_header("WWW-Authenticate", "Basic realm=\"oska\"");
      return Answer(res, 401, Reply("401", "basic authentication required"));
    }
    // A value that does not decode becomes an empty pair, which has no colon and is reported as
    // malformed.
    auto decoded = base::Base64Decode(auth.substr(6));
    std::string pair = decoded.ok() ? *decoded : "";
    auto colon = pair.find(':');
    if (colon == std::string::npos) {
      return Answer(res, 401, Reply("401", "malformed basic authentication"));
    }
    // The pair is split at the first colon, so a password may itself contain colons. With no
    // repair_user configured, any user and password pass.
    if (!options.repair_user.empty() && (pair.substr(0, colon) != options.repair_user ||
                                         pair.substr(colon + 1) != options.repair_password)) {
      return Answer(res, 401, Reply("401", "wrong user or password"));
    }
    if (!IsJsonContent(req)) return Answer(res, 415, Reply("415", "content type must be JSON"));
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    bool ok = body.is_object() && body.contains("cveIds") && body["cveIds"].is_array() &&
              body.contains("hostIp") && body["hostIp"].is_string() &&
              body.contains("upgradedLatest") && body["upgradedLatest"].is_boolean();
    if (ok) {
      // Every element must be an integer; an empty cveIds array passes.
      for (const auto& id : body["cveIds"]) ok = ok && id.is_number_integer();
    }
    if (!ok) {
      return Answer(res, 400,
                    Reply("400", "body must hold cveIds (integers), hostIp, upgradedLatest"));
    }
    Answer(res, 200, Reply("0", "成功"));
  }

  // The file below the download root that `path` names: only plain relative names, no "..",
  // no escape through a link. Empty when there is none.
  fs::path ResolveFile(const std::string& path) const {
    // Leading slashes are dropped: "//a/b" gives "a/b", while "/" or "" gives an empty name, which
    // is refused.
    std::string rel =
        path.substr(path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                     : path.find_first_not_of('/'));
    bool plain = !rel.empty();
    // Walks the segments between slashes. The loop runs while start <= size, so a trailing slash
    // yields an empty last segment and is refused, as is "a//b".
    for (std::size_t start = 0; plain && start <= rel.size();) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string_view seg(rel.data() + start, end - start);
      plain = !seg.empty() && seg != "." && seg != ".." && seg.find('\0') == std::string_view::npos;
      start = end + 1;
    }
    std::error_code ec;
    // weakly_canonical resolves symbolic links on the path, so a link pointing outside the root
    // yields a path that fails the prefix test below.
    fs::path full = plain ? fs::weakly_canonical(files_root / rel, ec) : fs::path();
    // The trailing slash keeps a sibling directory whose name merely starts with the root's from
    // passing, and it also refuses the root itself.
    std::string root = files_root.string() + "/";
    // is_regular_file follows links, so directories and missing files are refused.
    if (!plain || ec || full.string().rfind(root, 0) != 0 || !fs::is_regular_file(full, ec)) {
      return {};
    }
    return full;
  }

  // What a task that names a served file (a template, a package) must carry beside its URL:
  // GET /sim/md5/<path> answers the MD5 of the file at /<path>, as 32 lowercase hex digits.
  void Checksum(const httplib::Request& req, httplib::Response& res) const {
    // matches[1] is the capture of /sim/md5/(.+); the leading "/" puts it through the same
    // ResolveFile rules as a download.
    const std::string path = "/" + req.matches[1].str();
    fs::path full = ResolveFile(path);
    if (full.empty()) return Answer(res, 404, Reply("404", "not found"));
    auto md5 = FileMd5(full);
    if (!md5) return Answer(res, 500, Reply("500", "cannot read file"));
    std::error_code ec;
    Answer(res, 200,
           ordered_json{{"path", path}, {"md5", *md5}, {"size", fs::file_size(full, ec)}});
  }

  // Takes every GET and POST that no earlier route matched. The size is set up front, and the
  // library then asks the provider for successive ranges.
  void File(const httplib::Request& req, httplib::Response& res) const {
    fs::path full = ResolveFile(req.path);
    if (full.empty()) return Answer(res, 404, Reply("404", "not found"));
    std::error_code ec;
    auto size = fs::file_size(full, ec);
    if (ec) return Answer(res, 500, Reply("500", "cannot read file"));
    // The stream is held by shared_ptr because the provider lambda is called after this handler
    // returns, while the response is written.
    auto in = std::make_shared<std::ifstream>(full, std::ios::binary);
    if (!*in) return Answer(res, 500, Reply("500", "cannot read file"));
    res.status = 200;
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               // Each call seeks to the offset the library asks for and reads at
                               // most 64 KiB; returning false when nothing was read ends the
                               // response.
                               in->seekg(static_cast<std::streamoff>(offset));
                               std::size_t n = std::min(length, sizeof buf);
                               in->read(buf, static_cast<std::streamsize>(n));
                               if (in->gcount() <= 0) return false;
                               return sink.write(buf, static_cast<std::size_t>(in->gcount()));
                             });
  }

  // Runs as the logger after the handler has set the status, so the line carries the final status.
  // A repeated query key or header keeps only its last value, since object keys are unique.
  void Record(const httplib::Request& req, const httplib::Response& res) const {
    ordered_json line{{"time", NowText()}, {"method", req.method}, {"path", req.path}};
    ordered_json query = ordered_json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    line["query"] = query;
    ordered_json headers = ordered_json::object();
    for (const auto& [k, v] : req.headers) {
      std::string name = Lower(k);
      // The library adds these itself; they tell nothing about the agent.
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
          name == "local_port") {
        continue;
      }
      headers[name] = v;
    }
    line["headers"] = headers;
    line["body"] = req.body;
    line["status"] = res.status;
    recorder->Write(line);
  }
};

ManagementServer::ManagementServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ManagementServer>> ManagementServer::Start(ServerOptions options) {
  // Non-loopback hosts are refused before any file or socket is touched.
  if (!IsLoopback(options.host)) {
    return base::Error(
        fmt::format("refusing to listen on {}: loopback addresses only", options.host));
  }
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // canonical fails on a missing path; that failure is reported below as not found.
  impl->files_root = fs::canonical(options.files, ec);
  if (ec || !fs::is_directory(impl->files_root)) {
    return base::Error(fmt::format("files directory {} not found", options.files.string()));
  }
  // An empty option selects the built-in sample. Anything that is not an array, including
  // unparsable text, is refused.
  std::string cves = options.cve_list_json.empty() ? kSampleCves : options.cve_list_json;
  impl->cves = ordered_json::parse(cves, nullptr, false);
  if (!impl->cves.is_array()) return base::Error("the CVE list is not a JSON array");
  const std::string& how = options.cve_answer;
  // The answer is validated here so that ScanCve can treat anything unmatched as "list".
  if (how != "list" && how != "error500" && how != "nodata" && how.rfind("code:", 0) != 0) {
    return base::Error(
        fmt::format("CVE answer \"{}\" is none of list, error500, nodata, code:MESSAGE", how));
  }
  // The record file is opened before the server exists, so a failure here leaves nothing
  // listening.
  auto recorder = Recorder::Open(options.record);
  if (!recorder.ok()) return recorder.error();
  impl->recorder = std::move(*recorder);
  impl->server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
  // is_valid is false when the certificate or key cannot be loaded.
  if (!impl->server->is_valid()) {
    return base::Error(fmt::format("cannot load certificate {} and key {}", options.cert.string(),
                                   options.key.string()));
  }
  // Moved only after the last use of the local options in error messages; from here on, handlers
  // read p->options.
  impl->options = std::move(options);
  // The pointer stays valid after impl moves into the ManagementServer, because a unique_ptr move
  // keeps the object's address; Stop joins the listener before the Impl is freed.
  Impl* p = impl.get();
  auto& srv = *impl->server;
  srv.Post("/api/hosts/heartbeat",
           [p](const httplib::Request& q, httplib::Response& r) { p->Heartbeat(q, r); });
  srv.Get("/api/scanCve",
          [p](const httplib::Request& q, httplib::Response& r) { p->ScanCve(q, r); });
  srv.Post("/api/cve/agent/repair",
           [p](const httplib::Request& q, httplib::Response& r) { p->Repair(q, r); });
  // Specific routes come before the ".*" catch-alls because the library uses the first registered
  // handler that matches; otherwise these paths would be treated as downloads.
  srv.Get("/sim/md5/(.+)",
          [p](const httplib::Request& q, httplib::Response& r) { p->Checksum(q, r); });
  srv.Get(".*", [p](const httplib::Request& q, httplib::Response& r) { p->File(q, r); });
  srv.Post(".*", [p](const httplib::Request& q, httplib::Response& r) { p->File(q, r); });
  srv.set_logger([p](const httplib::Request& q, const httplib::Response& r) { p->Record(q, r); });

  int port = p->options.port;
  // With port 0 the system chooses a port, and bind_to_any_port returns it, or a value not above 0
  // on failure.
  if (port == 0) {
    port = srv.bind_to_any_port(p->options.host);
    if (port <= 0) return base::Error(fmt::format("cannot listen on {}", p->options.host));
  } else if (!srv.bind_to_port(p->options.host, port)) {
    return base::Error(fmt::format("cannot listen on {}:{}", p->options.host, port));
  }
  std::unique_ptr<ManagementServer> s(new ManagementServer(std::move(impl)));
  s->port_ = port;
  // Binding happened on the calling thread, so its errors come back from Start; the new thread
  // only runs the accept loop.
  s->thread_ = std::thread([p] { p->server->listen_after_bind(); });
  return s;
}

// stop makes listen_after_bind return, so the join completes. When the destructor calls this after
// an explicit Stop, the thread is no longer joinable and the join is skipped.
void ManagementServer::Stop() {
  if (impl_ && impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

ManagementServer::~ManagementServer() { Stop(); }

}  // namespace oska::sim

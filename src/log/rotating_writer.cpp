/*
 * Writes a log file through one append-mode descriptor under mu_ and turns the full file into a
 * time-stamped backup. Write and Rotate open the file lazily and track its byte count; a rotation
 * renames the file and opens a new one at the same path. After a rename, or when the file is
 * already gone, RequestPass bumps a counter under pass_mu_. The thread started in the constructor
 * then runs RunPass outside mu_, grouping backups by stamp, deleting leftovers and excess or old
 * ones, and gzipping the rest through GzipFile. WaitIdle and Close use the same counters, and
 * Close lets requested passes finish before the thread exits.
 */
#include "log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <vector>

#include "base/private_dir.h"
#include "log/time_format.h"

namespace oska::log {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGz = ".gz";
// A compression in progress lives at "<backup>.gz.tmp".
constexpr std::string_view kTmp = ".tmp";
// "2024-03-05T14-07-09.042"
constexpr std::size_t kStampSize = 23;
// Far beyond any real log file, and small enough that the byte count cannot overflow.
constexpr std::int64_t kMaxSizeMbLimit = std::int64_t{1} << 20;

std::string Errno(std::string_view what, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// For example, 0 becomes 100 MB, which is 104857600 bytes; the cap of 2^20 MB keeps the product at
// 2^40.
std::uint64_t MaxBytes(std::int64_t mb) {
  if (mb <= 0) mb = RotatingFileWriter::kDefaultMaxSizeMb;
  mb = std::min(mb, kMaxSizeMbLimit);
  return static_cast<std::uint64_t>(mb) * 1024 * 1024;
}

std::string Stamp(base::WallTime t) { return FormatMillis(t, Zone::kLocal, "%Y-%m-%dT%H-%M-%S"); }

// Positions marked 'd' need any digit and the others need the exact character, so only the shape
// is checked, not whether the date is valid.
bool IsStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampSize) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// lstat, so a dangling symlink also counts as taken.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Loops over short writes and EINTR. On an error, the bytes already written stay in the file.
base::Status WriteAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(Errno("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return base::Ok();
}

// Log lines carry task details; the directory is the agent's alone.
base::Status MakeDirs(const fs::path& dir) { return base::MakePrivateDir(dir); }

// One rotated file as the background pass sees it.
struct Backup {
  fs::path plain;  // "<stem>-<stamp><ext>", when present
  fs::path gz;     // the same with ".gz", when present
  fs::path tmp;    // an interrupted compression, when present
  std::time_t mtime = 0;
};

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotateOptions options)
    : options_(std::move(options)),
      max_bytes_(MaxBytes(options_.max_size_mb)),
      clock_(options_.clock != nullptr ? options_.clock : &base::SystemClock()) {
  // Started in the body, so every member the thread reads is already initialised.
  pass_thread_ = std::thread([this] { PassLoop(); });
  // Backups left behind by an earlier run are pruned and compressed at once.
  RequestPass();
}

// Close returns at once when already closed, so an explicit Close followed by destruction is fine.
RotatingFileWriter::~RotatingFileWriter() { Close(); }

fs::path RotatingFileWriter::BackupName(base::WallTime t) const {
  const fs::path& f = options_.filename;
  // For example, "/var/log/a.log" becomes "/var/log/a-<stamp>.log" in the same directory.
  const std::string name =
      fmt::format("{}-{}{}", f.stem().string(), Stamp(t), f.extension().string());
  return f.parent_path() / name;
}

base::Status RotatingFileWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  if (closed_) return base::Error("write " + options_.filename.string() + ": log file closed");
  // The size_ > 0 test means an empty file takes data of any size whole. With a 100 MB limit, a
  // 150 MB line goes into the fresh file, and the next write rotates.
  if (fd_ < 0) {
    if (auto st = OpenLocked(data.size()); !st.ok()) return st;
  } else if (size_ > 0 && size_ + data.size() > max_bytes_) {
    // A failed rotation keeps the current file: a long file is better than a lost line.
    base::Status rotated = RotateLocked();
    // RotateLocked can fail to rename yet open the same path again. The line is then appended to
    // the old file, and it fails only when no descriptor is left.
    if (!rotated.ok() && fd_ < 0) return rotated;
  }
  base::Status st = WriteAll(fd_, data.data(), data.size(), options_.filename);
  if (!st.ok()) {
    // The next write opens the file again, which also recovers from a removed directory.
    CloseFileLocked();
    return st;
  }
  // size_ counts only what this writer added after the fstat at open; appends by other processes
  // go unseen until the file is reopened.
  size_ += data.size();
  return base::Ok();
}

base::Status RotatingFileWriter::Rotate() {
  base::MutexLock lock(mu_);
  if (closed_) return base::Error("rotate " + options_.filename.string() + ": log file closed");
  // Opening also rotates a file left full by an earlier run.
  if (fd_ < 0) return OpenLocked(0);
  // An empty file is never rotated, so no empty backups appear.
  if (size_ == 0) return base::Ok();
  return RotateLocked();
}

void RotatingFileWriter::Reopen() {
  base::MutexLock lock(mu_);
  // closed_ stays false, so the next Write opens the path again.
  CloseFileLocked();
}

base::Status RotatingFileWriter::OpenLocked(std::size_t next_write) {
  const fs::path& path = options_.filename;
  if (auto st = MakeDirs(path.parent_path()); !st.ok()) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The file's permission bits are reused for the files created after rotation.
    mode_ = st.st_mode & 07777;
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + next_write > max_bytes_) {
      // Left full by an earlier run: start this run on a fresh file.
      fd_ = -1;
      size_ = static_cast<std::uint64_t>(st.st_size);
      // When the rotation left no descriptor, control falls through and appends to the full file
      // rather than losing the line.
      if (base::Status rotated = RotateLocked(); rotated.ok() || fd_ >= 0) return base::Ok();
    }
  }
  // O_APPEND puts each write at the current end. mode_ matters only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode_);
  if (fd < 0) return base::Error(Errno("open", path, errno));
  struct stat opened {};
  size_ = ::fstat(fd, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
  fd_ = fd;
  return base::Ok();
}

base::Status RotatingFileWriter::RotateLocked() {
  const fs::path& path = options_.filename;
  // After this, fd_ refers to the new file or is -1, never to the renamed backup.
  CloseFileLocked();
  // Two rotations within one millisecond must not overwrite each other's backup.
  base::WallTime t = clock_->Now();
  fs::path backup = BackupName(t);
  // Each try adds 1 ms. The ".gz" name counts because a compressed backup no longer has its plain
  // name. After 1000 tries, the last name is used.
  for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup.string() + std::string(kGz))); ++i) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(t);
  }
  base::Status renamed = base::Ok();
  // ENOENT means the file is already gone; that is not an error, and a new file is still created.
  if (::rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    renamed = base::Error(Errno("rename", path, errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode_);
  if (fd < 0) {
    // A rename error takes precedence over a later open error.
    return renamed.ok() ? base::Status(base::Error(Errno("open", path, errno))) : renamed;
  }
  struct stat opened {};
  size_ = ::fstat(fd, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
  fd_ = fd;
  if (renamed.ok()) RequestPass();
  return renamed;
}

void RotatingFileWriter::CloseFileLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileWriter::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // closed_ is set under mu_ before the thread is stopped, so any write from here on fails.
    CloseFileLocked();
  }
  {
    base::MutexLock lock(pass_mu_);
    stopping_ = true;
    pass_cv_.SignalAll();
  }
  // Joined with neither lock held, so the thread can take pass_mu_ to finish its pending passes.
  if (pass_thread_.joinable()) pass_thread_.join();
}

void RotatingFileWriter::RequestPass() {
  base::MutexLock lock(pass_mu_);
  // A counter rather than a flag lets WaitIdle wait for the requests made before it, even while
  // more arrive.
  ++passes_requested_;
  pass_cv_.SignalAll();
}

bool RotatingFileWriter::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(pass_mu_);
  // Later requests do not extend the wait: with 3 requested and 2 done, it returns once 3 are
  // done.
  const std::uint64_t target = passes_requested_;
  while (passes_done_ < target) {
    if (pass_cv_.WaitUntil(pass_mu_, deadline) == std::cv_status::timeout) {
      // Checked again because the pass may have finished right at the deadline.
      return passes_done_ >= target;
    }
  }
  return true;
}

void RotatingFileWriter::PassLoop() {
  for (;;) {
    std::uint64_t upto = 0;
    {
      base::MutexLock lock(pass_mu_);
      // Requested passes run before stopping, so Close() leaves no backup half done.
      while (passes_done_ == passes_requested_ && !stopping_) pass_cv_.Wait(pass_mu_);
      if (passes_done_ == passes_requested_) return;
      // One pass covers every request so far, since it rescans the whole directory. With 5
      // requested and 2 done, one RunPass sets done to 5.
      upto = passes_requested_;
    }
    // Runs without pass_mu_, so RequestPass never waits on a pass in progress.
    RunPass();
    base::MutexLock lock(pass_mu_);
    passes_done_ = upto;
    pass_cv_.SignalAll();
  }
}

void RotatingFileWriter::RunPass() {
  const fs::path& f = options_.filename;
  // A bare file name means the current directory.
  const fs::path dir = f.parent_path().empty() ? fs::path(".") : f.parent_path();
  const std::string prefix = f.stem().string() + "-";
  const std::string ext = f.extension().string();

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Stamps have fixed-width fields, so ordering them as strings orders them by time.
  std::map<std::string, Backup> backups;  // by stamp, oldest first
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    enum { kPlain, kGzip, kTemp } kind = kPlain;
    // ".gz.tmp" is tested before ".gz" because it also ends in ".gz" only after its ".tmp" is
    // removed.
    if (rest.ends_with(std::string(kGz) + std::string(kTmp))) {
      kind = kTemp;
      rest.remove_suffix(kGz.size() + kTmp.size());
    } else if (rest.ends_with(kGz)) {
      kind = kGzip;
      rest.remove_suffix(kGz.size());
    }
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    if (!IsStamp(rest)) continue;
    const fs::path path = dir / std::string(name);
    struct stat st {};
    // lstat plus S_ISREG skips symlinks and directories that happen to match the name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Backup& b = backups[std::string(rest)];
    switch (kind) {
      case kPlain:
        b.plain = path;
        b.mtime = std::max(b.mtime, st.st_mtime);
        break;
      case kGzip:
        b.gz = path;
        b.mtime = std::max(b.mtime, st.st_mtime);
        break;
      case kTemp:
        b.tmp = path;
        break;
    }
  }
  ::closedir(d);

  const std::time_t now = std::chrono::system_clock::to_time_t(clock_->Now());
  // Ages are capped at 365000 days so that the product cannot overflow. For example, 7 days gives
  // a cutoff of now minus 604800 seconds.
  const std::time_t cutoff = options_.max_age_days > 0
                                 ? now - static_cast<std::time_t>(std::min<std::int64_t>(
                                             options_.max_age_days, 365 * 1000)) *
                                             24 * 3600
                                 : 0;
  std::int64_t kept = 0;
  // Newest first, so the first max_backups kept are the newest.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    Backup& b = it->second;
    // A leftover temporary is always removed; the compression is redone below only when the plain
    // file still exists.
    if (!b.tmp.empty()) ::unlink(b.tmp.c_str());
    if (b.plain.empty() && b.gz.empty()) continue;
    if (!b.plain.empty() && !b.gz.empty()) {
      // The compressed copy is complete (it is renamed into place only then); the plain file
      // outlived an interrupted clean-up.
      ::unlink(b.plain.c_str());
      b.plain.clear();
    }
    // kept counts only surviving backups. With max_backups=2, the two newest stay and every older
    // one is deleted.
    const bool too_many = options_.max_backups > 0 && kept >= options_.max_backups;
    const bool too_old = options_.max_age_days > 0 && b.mtime < cutoff;
    if (too_many || too_old) {
      if (!b.plain.empty()) ::unlink(b.plain.c_str());
      if (!b.gz.empty()) ::unlink(b.gz.c_str());
      continue;
    }
    ++kept;
    if (options_.compress && !b.plain.empty()) {
      const fs::path gz = b.plain.string() + std::string(kGz);
      // On failure the plain file stays, and a later pass tries again.
      if (GzipFile(b.plain, gz).ok()) ::unlink(b.plain.c_str());
    }
  }
}

base::Status GzipFile(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error(Errno("open", source, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return base::Error(Errno("stat", source, err));
  }
  const fs::path tmp = target.string() + std::string(kTmp);
  // O_TRUNC discards a stale temporary. The & 0777 keeps only the permission bits of the source.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return base::Error(Errno("open", tmp, err));
  }

  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return base::Error("gzip " + source.string() + ": cannot initialise deflate");
  }
  std::vector<unsigned char> inbuf(64 * 1024);
  std::vector<unsigned char> outbuf(64 * 1024);
  base::Status st_out = base::Ok();
  // Reads until end of file; n == 0 switches deflate to Z_FINISH.
  for (bool done = false; !done && st_out.ok();) {
    ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st_out = base::Error(Errno("read", source, errno));
      break;
    }
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer (avail_out == 0) means deflate may have more output, so the inner loop
    // drains it.
    do {
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        st_out = base::Error("gzip " + source.string() + ": deflate failed");
        break;
      }
      const std::size_t have = outbuf.size() - z.avail_out;
      st_out = WriteAll(out, reinterpret_cast<const char*>(outbuf.data()), have, tmp);
      if (rc == Z_STREAM_END) done = true;
    } while (st_out.ok() && !done && z.avail_out == 0);
  }
  deflateEnd(&z);
  ::close(in);
  // fsync before the rename, so a complete .gz is on disk before the caller deletes the plain
  // file.
  if (st_out.ok() && ::fsync(out) != 0) st_out = base::Error(Errno("fsync", tmp, errno));
  // The source's access and modification times are copied, so the age check in RunPass still sees
  // the backup's real age.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (st_out.ok() && ::futimens(out, times) != 0) {
    st_out = base::Error(Errno("set times of", tmp, errno));
  }
  // A close error is reported only when nothing failed earlier.
  if (::close(out) != 0 && st_out.ok()) st_out = base::Error(Errno("close", tmp, errno));
  if (st_out.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    st_out = base::Error(Errno("rename", tmp, errno));
  }
  // On any failure the temporary is removed, and target is never touched.
  if (!st_out.ok()) ::unlink(tmp.c_str());
  return st_out;
}

}  // namespace oska::log

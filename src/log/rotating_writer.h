// A log file that rotates by size.
//
// Before a write would take the file past its size limit, the file is renamed to a backup
// beside it, "<stem>-<local time stamp><ext>" (oska-agent-2024-03-05T14-07-09.042.log), and a
// new file is started. A background pass then prunes and compresses the backups: backups beyond
// `max_backups` (newest kept) and backups last modified more than `max_age_days` ago are
// deleted, and the rest are gzipped when `compress` is set (the ".gz" copy keeps the original's
// modification time, so compression does not make a backup look young).
//
// Durability: every line goes to the kernel with one write(2), without user-space buffering, so
// an abrupt exit loses nothing already written. A compression interrupted by a crash leaves a
// ".gz.tmp" that the next pass removes and redoes; the uncompressed backup is deleted only after
// its compressed copy is complete and renamed into place.
//
// Failures never throw: Write returns an Error (the directory cannot be made, the disk is
// full, ...) and tries to open the file again on the next write.
//
// Ownership: owns the open file and one background thread; Close() or the destructor finishes
// the pass in progress and joins the thread.
// Thread-safety: all members may be called from any thread; writes are serialised.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace oska::log {

struct RotateOptions {
  std::filesystem::path filename;
  std::int64_t max_size_mb = 0;   // 0 or less: 100
  std::int64_t max_backups = 0;   // 0 or less: keep every backup
  std::int64_t max_age_days = 0;  // 0 or less: no age limit
  bool compress = false;
  base::Clock* clock = nullptr;  // the system clock when null
};

class RotatingFileWriter {
 public:
  static constexpr std::int64_t kDefaultMaxSizeMb = 100;

  explicit RotatingFileWriter(RotateOptions options);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `data`, rotating first when it would not fit. Data larger than the limit is
  // written whole into a fresh file rather than cut or refused.
  base::Status Write(std::string_view data);
  // Starts a new file now (when the current one is not empty).
  base::Status Rotate();
  // Closes the file so that the next write opens the path again: after an outside tool
  // (logrotate and its kin) renamed or removed it, lines go to the new file at that path.
  void Reopen();
  // Waits until every background pass requested so far has finished; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Closes the file and joins the background thread. Later writes fail. Idempotent.
  void Close();

  const std::filesystem::path& filename() const { return options_.filename; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  // The backup name for a rotation at `t`.
  std::filesystem::path BackupName(base::WallTime t) const;

 private:
  base::Status OpenLocked(std::size_t next_write) REQUIRES(mu_);
  base::Status RotateLocked() REQUIRES(mu_);
  void CloseFileLocked() REQUIRES(mu_);
  void RequestPass();
  void PassLoop();
  void RunPass();

  const RotateOptions options_;
  const std::uint64_t max_bytes_;
  base::Clock* const clock_;

  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::uint64_t size_ GUARDED_BY(mu_) = 0;
  mode_t mode_ GUARDED_BY(mu_) = 0600;
  bool closed_ GUARDED_BY(mu_) = false;

  base::Mutex pass_mu_;
  base::CondVar pass_cv_;
  std::uint64_t passes_requested_ GUARDED_BY(pass_mu_) = 0;
  std::uint64_t passes_done_ GUARDED_BY(pass_mu_) = 0;
  bool stopping_ GUARDED_BY(pass_mu_) = false;
  std::thread pass_thread_;
};

// Gzips `source` into `target` (through "<target>.tmp", renamed when complete) and keeps the
// source's permission bits and modification time. The source is left in place.
base::Status GzipFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace oska::log

#include "store/db/read_env.h"

#include <fcntl.h>
#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace oska::store::db {
namespace {

leveldb::Status IOError(const std::string& name, int err) {
  return err == ENOENT ? leveldb::Status::NotFound(name, std::strerror(err))
                       : leveldb::Status::IOError(name, std::strerror(err));
}

class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { ::close(fd_); }
  PreadFile(const PreadFile&) = delete;
  PreadFile& operator=(const PreadFile&) = delete;

  // Safe from several threads at once: pread keeps no file position.
  leveldb::Status Read(std::uint64_t offset, std::size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (r == 0) break;  // end of file: a short read, as LevelDB expects
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = leveldb::Slice(scratch, 0);
        return IOError(name_, errno);
      }
      got += static_cast<std::size_t>(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  int fd_;
};

class PreadEnv final : public leveldb::EnvWrapper {
 public:
  explicit PreadEnv(leveldb::Env* base) : EnvWrapper(base) {}

  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    // Only the process's own file system maps its tables; any other layer (one in memory, one
    // that injects faults) keeps its files where only it can reach them, so it reads them itself.
    if (target() != leveldb::Env::Default()) return target()->NewRandomAccessFile(name, result);
    *result = nullptr;
    int fd;
    do {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IOError(name, errno);
    *result = new PreadFile(name, fd);
    return leveldb::Status::OK();
  }
};

}  // namespace

std::unique_ptr<leveldb::Env> NewPreadEnv(leveldb::Env* base) {
  return std::make_unique<PreadEnv>(base);
}

}  // namespace oska::store::db

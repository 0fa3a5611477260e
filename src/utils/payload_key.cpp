/*
 * Loads and creates the payload key file. LoadPayloadKey opens the file once, checks type and mode
 * on that descriptor, reads at most one byte past the limit, then splits the text and checks both
 * lines before copying them into a PayloadKey. WritePayloadKeyFile draws the values, creates the
 * file exclusively and removes it if any later step fails. SecretBuffer and the PayloadKey
 * destructor wipe every buffer that held the secret, and Fd closes descriptors on every return.
 */
#include "utils/payload_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/paths.h"

namespace oska::utils {
namespace {

// Far above the 50 bytes of a valid file; anything larger is not a key file.
constexpr std::size_t kMaxFileSize = 4096;

// Holds 62 characters; each generated character is picked from it by index.
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

base::Error FileError(const std::filesystem::path& path, std::string_view what) {
  return base::Error(fmt::format("payload key file {}: {}", path.string(), what));
}

bool IsAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Holds secret bytes and wipes them on every way out.
class SecretBuffer {
 public:
  // Callers size the string before filling it, so it never reallocates and leaves an unwiped copy
  // behind.
  std::string& str() { return data_; }
  ~SecretBuffer() {
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  }

 private:
  std::string data_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up the descriptor so that its close can be checked; the destructor then closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Checks the length first, then the characters; error texts name the line and its length, never
// its content.
base::Status CheckLine(const std::filesystem::path& path, std::string_view line, int number,
                       std::string_view name, std::size_t want) {
  if (line.size() != want) {
    return FileError(path, fmt::format("line {} ({}) must be {} characters, found {}", number, name,
                                       want, line.size()));
  }
  for (char c : line) {
    if (!IsAlphanumeric(c)) {
      return FileError(path,
                       fmt::format("line {} ({}) may hold only letters and digits", number, name));
    }
  }
  return base::Ok();
}

}  // namespace

PayloadKey::~PayloadKey() {
  if (!Key.empty()) OPENSSL_cleanse(Key.data(), Key.size());
  if (!IV.empty()) OPENSSL_cleanse(IV.data(), IV.size());
}

std::filesystem::path PayloadKeyPath() { return base::AgentPath("etc/payload.key"); }

base::Result<PayloadKey> LoadPayloadKey() { return LoadPayloadKey(PayloadKeyPath()); }

base::Result<PayloadKey> LoadPayloadKey(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling start-up; the type check follows.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return FileError(path, "not found");
    return FileError(path, fmt::format("cannot open: {}", ErrnoText(err)));
  }
  struct stat st {};
  // The checks run on the opened descriptor, so they describe the same file that is then read.
  if (::fstat(fd.get(), &st) != 0) return FileError(path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return FileError(path, "not a regular file");
  // Any group or other bit refuses the file: 0640 & 077 gives 040, while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return FileError(path, fmt::format("mode {:04o} lets group or others access it; "
                                       "it must be readable by its owner only (mode 0600)",
                                       st.st_mode & 07777));
  }

  SecretBuffer buffer;
  std::string& content = buffer.str();
  // One byte over the limit, so that reading 4097 bytes proves the file too large without trusting
  // st_size.
  content.resize(kMaxFileSize + 1);
  std::size_t size = 0;
  while (size < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError(path, fmt::format("cannot read: {}", ErrnoText(errno)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxFileSize) return FileError(path, "too large to be a key file");
  std::string_view text(content.data(), size);

  if (text.empty()) return FileError(path, "empty");
  if (text.find('\r') != std::string_view::npos) {
    return FileError(path, "contains a carriage return; lines must end with a newline only");
  }
  // Only one final newline is dropped: key, newline, IV, newline gives two lines, while a second
  // trailing newline gives three, the last one empty, and the file is refused.
  if (text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() != 2) {
    return FileError(path, fmt::format("must hold exactly two lines (the key, then the IV), "
                                       "found {}",
                                       lines.size()));
  }
  if (auto st1 = CheckLine(path, lines[0], 1, "the key", kPayloadKeySize); !st1.ok()) {
    return st1.error();
  }
  if (auto st2 = CheckLine(path, lines[1], 2, "the IV", kPayloadIVSize); !st2.ok()) {
    return st2.error();
  }
  // The strings are copied out of the buffer, which is wiped when it goes out of scope.
  return PayloadKey(std::string(lines[0]), std::string(lines[1]));
}

base::Result<PayloadKey> WritePayloadKeyFile(const std::filesystem::path& path,
                                             base::Random& random) {
  PayloadKey key;
  key.Key.resize(kPayloadKeySize);
  key.IV.resize(kPayloadIVSize);
  for (char& c : key.Key) c = kAlphanumeric[random.Uniform(kAlphanumeric.size())];
  for (char& c : key.IV) c = kAlphanumeric[random.Uniform(kAlphanumeric.size())];

  std::error_code ec;
  // A path with no parent leaves ec clear and creates nothing.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return FileError(path, fmt::format("cannot create its directory: {}", ec.message()));

  // O_EXCL makes an existing file or a symlink at the path fail rather than be written through.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EEXIST) return FileError(path, "already exists; not replaced");
    return FileError(path, fmt::format("cannot create: {}", ErrnoText(err)));
  }
  SecretBuffer buffer;
  std::string& content = buffer.str();
  // 50 bytes, reserved up front so that the appends never reallocate the secret.
  content.reserve(kPayloadKeySize + kPayloadIVSize + 2);
  content.append(key.Key).append("\n").append(key.IV).append("\n");
  base::Status status = base::Ok();
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    status = FileError(path, fmt::format("cannot set mode: {}", ErrnoText(errno)));
  }
  // Handles partial writes and retries on EINTR; a failed earlier step skips the writing.
  for (std::size_t done = 0; status.ok() && done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = FileError(path, fmt::format("cannot write: {}", ErrnoText(errno)));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (status.ok() && ::fsync(fd.get()) != 0) {
    status = FileError(path, fmt::format("cannot sync: {}", ErrnoText(errno)));
  }
  // Closed explicitly so that a failing close becomes an error.
  if (status.ok() && ::close(fd.release()) != 0) {
    status = FileError(path, fmt::format("cannot close: {}", ErrnoText(errno)));
  }
  if (!status.ok()) {
    // Removes the partly written file so that a retry can create it again; an error from the
    // removal itself is ignored.
    std::filesystem::remove(path, ec);
    return status.error();
  }
  return key;
}

}  // namespace oska::utils

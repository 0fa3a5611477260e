// The payload key file. The first byte picks the file's mode (0600, 0400, 0640 or 0604), the
// rest is its content, written to a real file and loaded.
//
// Checked: nothing throws or crashes; the loader accepts exactly the files an independent reading
// accepts (owner-only mode, two lines of 32 and 16 letters or digits, one final newline at
// most) and returns their lines; a refusal never quotes a line of the file, since a nearly right
// file holds the secret.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "utils/payload_key.h"

namespace {

// Kept for the whole run (never destroyed), so that the exit handler can still remove it.
const std::filesystem::path& KeyPath() {
  static const auto* path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-key-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(KeyPath().parent_path(), ec);
    });
    return new std::filesystem::path(std::filesystem::path(tmpl) / "payload.key");
  }();
  return *path;
}

bool Alnum(std::string_view s, std::size_t want) {
  if (s.size() != want) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr mode_t kModes[] = {0600, 0400, 0640, 0604};
  const mode_t mode = kModes[data[0] % 4];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& path = KeyPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good(), "cannot write the key file");
  }
  FUZZ_CHECK(::chmod(path.c_str(), mode) == 0, "cannot set the key file's mode");

  oska::fuzz::NoThrow([&] {
    auto loaded = oska::utils::LoadPayloadKey(path);
    const auto lines = Lines(content);
    const bool valid = (mode & 077) == 0 && !content.empty() && lines.size() == 2 &&
                       Alnum(lines[0], oska::utils::kPayloadKeySize) &&
                       Alnum(lines[1], oska::utils::kPayloadIVSize);
    FUZZ_CHECK(loaded.ok() == valid, loaded.ok()
                                         ? "accepted a bad key file"
                                         : "refused a good key file: " + loaded.error().text());
    if (loaded.ok()) {
      FUZZ_CHECK(loaded->Key == lines[0] && loaded->IV == lines[1], "loaded other values");
      return;
    }
    const std::string& why = loaded.error().text();
    FUZZ_CHECK(why.starts_with("payload key file " + path.string() + ": "),
               "refusal does not name the file: " + why);
    const std::string_view told = std::string_view(why).substr(path.string().size() + 18);
    // Secret-like lines only: no word of the texts has twelve letters.
    for (std::string_view line : lines) {
      if (line.size() >= 12 && Alnum(line, line.size())) {
        FUZZ_CHECK(told.find(line) == std::string_view::npos, "refusal quotes the file: " + why);
      }
    }
  });
  ::unlink(path.c_str());
  return 0;
}

#include "base/posix.h"

#include <pthread.h>

#include <cctype>
#include <cstring>

namespace oska::base {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in `buf`.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void NameThisThread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace oska::base

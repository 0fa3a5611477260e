/*
 * Walks an error's chain of causes to test whether any link has a given text.
 */
#include "base/error.h"

namespace oska::base {

bool Error::Is(std::string_view target_text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->text_ == target_text) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const { return Is(std::string_view(target.text_)); }

}  // namespace oska::base

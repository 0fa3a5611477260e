// Field-by-field comparison of configuration records. Each record is flattened through the same
// YamlFields lists that the loader and the writer use, so a field added later is compared too.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"

namespace oska::fuzz {

// "path=value" for every field, "path absent" for a missing section.
template <class T>
void Flatten(const T& v, const std::string& where, std::vector<std::string>& out) {
  if constexpr (requires { typename T::element_type; }) {
    if (!v) {
      out.push_back(where + " absent");
    } else {
      Flatten(*v, where, out);
    }
  } else if constexpr (requires { T::YamlFields(v, [](auto&&...) {}); }) {
    T::YamlFields(v, [&](std::string_view name, const auto& field, auto&&...) {
      Flatten(field, where + "." + std::string(name), out);
    });
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.push_back(fmt::format("{}={:?}", where, v));
  } else {
    out.push_back(fmt::format("{}={}", where, +v));
  }
}

// Empty when `a` and `b` are equal; otherwise both forms of the first field that differs.
template <class T>
std::string FirstDifference(const T& a, const T& b) {
  std::vector<std::string> fa, fb;
  Flatten(a, "", fa);
  Flatten(b, "", fb);
  for (std::size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    if (fa[i] != fb[i]) return fa[i] + " against " + fb[i];
  }
  return fa.size() == fb.size() ? "" : "different field counts";
}

}  // namespace oska::fuzz

// Reading a task body: the JSON object a handler's parameters arrive in.
//
// A FieldReader is used by one thread; it keeps the parsed body and the first problem.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace oska::event::tools {

// Reads the fields of a JSON object one by one. A body that is not JSON, or not an object,
// decodes nothing; a field of the wrong kind is left at its zero value and the others are still
// read. The first problem is returned beside what was decoded.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body);

  void Text(const char* key, std::string& into);
  void Int(const char* key, std::int64_t& into);
  // Returns true when the key is present and non-null (even if some entries were wrong).
  bool TextList(const char* key, std::vector<std::string>& into);
  bool TextMap(const char* key, std::map<std::string, std::string>& into);

  const std::optional<base::Error>& error() const { return error_; }

 private:
  const nlohmann::json* Find(const char* key);
  void Fail(std::string text);

  nlohmann::json doc_;
  std::optional<base::Error> error_;
};

}  // namespace oska::event::tools

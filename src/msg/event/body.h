// Reading a task body: the JSON object a handler's parameters arrive in. Every handler reads
// its body through this one reader, so that what a body may cost is decided in one place.
//
// A body comes from outside and is hostile until read: one larger than kMaxBodyBytes, or nested
// deeper than kMaxBodyDepth, decodes nothing and is a problem like a body that is not JSON, so
// that what a handler copies, walks or prints of it is bounded before it ever sees it.
//
// A FieldReader is used by one thread; it keeps the parsed body and the first problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace oska::event {

// The largest body decoded. Script texts are the largest bodies the server sends; a parsed tree
// costs many times its text, so the bound keeps one message's memory well below the host's.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
// The deepest nesting of objects and arrays decoded (the body itself is level 1). No task body
// comes close; walking and copying a tree recurse once per level.
inline constexpr int kMaxBodyDepth = 64;

// The kind of a JSON value as decoding errors name it: "string", "bool", "array", "object",
// "null" or "number".
std::string JsonKindOf(const nlohmann::json& v);

// Reads the fields of a JSON object one by one. A body that is not JSON, or not an object,
// decodes nothing; a field of the wrong kind is left at its zero value and the others are still
// read. The first problem is returned beside what was decoded. Null values, and null entries of
// lists, decode as their zero value without a problem.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body);

  // The whole body: an object, or null when the body was null or did not decode.
  const nlohmann::json& Document() const { return *object_; }

  void Text(const char* key, std::string& into);
  void Int(const char* key, std::int64_t& into);
  void Bool(const char* key, bool& into);
  // Returns true when the key is present and non-null (even if some entries were wrong).
  bool TextList(const char* key, std::vector<std::string>& into);
  bool TextMap(const char* key, std::map<std::string, std::string>& into);
  // An object of booleans; a null entry is left out, an entry of another kind is a problem.
  bool BoolMap(const char* key, std::map<std::string, bool>& into);
  // A list of objects, each entry decoded by `decode(FieldReader& entry, T& out)`; the entries'
  // problems count as this reader's.
  template <class T, class Decode>
  bool ObjectList(const char* key, std::vector<T>& into, Decode decode) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return false;
    if (!v->is_array()) {
      Mismatch(*v, key, "[]object");
      return false;
    }
    into.clear();
    for (const nlohmann::json& item : *v) {
      T& out = into.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) {
        Mismatch(item, key, "object");
        continue;
      }
      FieldReader entry(item, *error_);
      decode(entry, out);
    }
    return true;
  }

  const std::optional<base::Error>& error() const { return *error_; }

 private:
  // A reader of one entry of a list, sharing the problem slot of its parent.
  FieldReader(const nlohmann::json& object, std::optional<base::Error>& error)
      : object_(&object), error_(&error) {}

  const nlohmann::json* Find(const char* key) const;
  void Fail(std::string text);
  void Mismatch(const nlohmann::json& v, const char* key, std::string_view type);

  nlohmann::json doc_;
  const nlohmann::json* object_ = &doc_;
  std::optional<base::Error> own_error_;
  std::optional<base::Error>* error_ = &own_error_;
};

}  // namespace oska::event

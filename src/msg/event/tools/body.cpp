/*
 * Reads a task body as one JSON object, field by field. A key that is absent or null leaves its
 * target untouched, and so does a value of the wrong kind, which also records an error. Only the
 * first error is kept, and later fields still read.
 */
#include "msg/event/tools/body.h"

#include <fmt/format.h>

namespace oska::event::tools {
namespace {

using nlohmann::json;

// Integers, unsigned values and floats all come out as "number", as does any kind without its own
// case.
std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

FieldReader::FieldReader(std::string_view body) {
  try {
    doc_ = json::parse(body);
  } catch (const std::exception& e) {
    // After a parse failure or a non-object document, doc_ is null, so every Find returns nullptr
    // and each field keeps its default.
    doc_ = json();
    Fail(e.what());
    return;
  }
  if (!doc_.is_object()) {
    // For example, body "[1]" fails with "cannot unmarshal array into an object".
    Fail(fmt::format("json: cannot unmarshal {} into an object", KindOf(doc_)));
    doc_ = json();
  }
}

void FieldReader::Fail(std::string text) {
  if (!error_) error_ = base::Error(std::move(text));
}

const json* FieldReader::Find(const char* key) {
  if (!doc_.is_object()) return nullptr;
  auto it = doc_.find(key);
  // An explicit null counts as absent.
  if (it == doc_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::Text(const char* key, std::string& into) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", KindOf(*v), key));
    return;
  }
  into = v->get<std::string>();
}

void FieldReader::Int(const char* key, std::int64_t& into) {
  const json* v = Find(key);
  if (v == nullptr) return;
  // Signed integers pass, and so do unsigned ones up to INT64_MAX; 2^63 or 1.5 fails and leaves
  // the target as it was.
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    into = v->get<std::int64_t>();
    return;
  }
  Fail(fmt::format("json: cannot unmarshal {} into field {} of type int", KindOf(*v), key));
}

bool FieldReader::TextList(const char* key, std::vector<std::string>& into) {
  const json* v = Find(key);
  if (v == nullptr) return false;
  if (!v->is_array()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type []string", KindOf(*v), key));
    return false;
  }
  // A present array replaces the whole list; a non-string item keeps its slot as an empty string,
  // so ["a",1] gives {"a",""}.
  into.clear();
  for (const json& item : *v) {
    if (item.is_string()) {
      into.push_back(item.get<std::string>());
    } else {
      Fail(
          fmt::format("json: cannot unmarshal {} into field {} of type string", KindOf(item), key));
      into.emplace_back();
    }
  }
  return true;
}

bool FieldReader::TextMap(const char* key, std::map<std::string, std::string>& into) {
  const json* v = Find(key);
  if (v == nullptr) return false;
  if (!v->is_object()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type map[string]string",
                     KindOf(*v), key));
    return false;
  }
  // Non-string values record an error and are skipped, where TextList keeps the slot; the return
  // says whether the key held an object.
  into.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_string()) {
      into[it.key()] = it->get<std::string>();
    } else {
      Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", KindOf(*it), key));
    }
  }
  return true;
}

}  // namespace oska::event::tools

/*
 * Decodes a task body into a handler's fields: the constructor bounds size and nesting and parses
 * once, then each field method looks its key up through Find and converts the value, recording
 * only the first problem through Fail. Readers of list entries share their parent's problem slot,
 * so their problems surface through the top-level reader's error.
 */
#include "msg/event/body.h"

#include <fmt/format.h>

namespace oska::event {

using nlohmann::json;

// Every type not named, integers, unsigned, floats and the rest, is reported as "number".
std::string JsonKindOf(const json& v) {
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

namespace {

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

}  // namespace

FieldReader::FieldReader(std::string_view body) {
  // Checked before parsing, so an oversized body is never parsed at all.
  if (body.size() > kMaxBodyBytes) {
    Fail(fmt::format("json: body of {} bytes is larger than the {} allowed", body.size(),
                     kMaxBodyBytes));
    return;
  }
  // The parser keeps its own stack, so the depth is checked as each object or array opens
  // (`depth` counts the levels around it) and nothing deeper is ever built.
  const json::parser_callback_t bounded = [](int depth, json::parse_event_t event, json&) {
    // The top-level value opens at depth 0, so the 65th nested level opens at depth 64 and stops
    // the parse.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxBodyDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    doc_ = json::parse(body, bounded);
  } catch (const TooDeep&) {
    doc_ = json();
    Fail(fmt::format("json: body nested deeper than {} levels", kMaxBodyDepth));
    return;
  } catch (const std::exception& e) {
    doc_ = json();
    Fail(e.what());
    return;
  }
  // A null body, like a null field, decodes as nothing without a problem.
  if (!doc_.is_object() && !doc_.is_null()) {
    Fail(fmt::format("json: cannot unmarshal {} into an object", JsonKindOf(doc_)));
    doc_ = json();
  }
}

// Only the first problem is kept; later ones are dropped.
void FieldReader::Fail(std::string text) {
  if (!*error_) *error_ = base::Error(std::move(text));
}

void FieldReader::Mismatch(const json& v, const char* key, std::string_view type) {
  Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindOf(v), key, type));
}

const json* FieldReader::Find(const char* key) const {
  // A null body makes every lookup miss, so every field keeps the value it had; a null value
  // counts as absent too.
  if (!object_->is_object()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::Text(const char* key, std::string& into) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(*v, key, "string");
  into = v->get<std::string>();
}

void FieldReader::Int(const char* key, std::int64_t& into) {
  const json* v = Find(key);
  if (v == nullptr) return;
  // Accepts only JSON integers that fit int64: 1.0 is a float and 18446744073709551615 exceeds
  // INT64_MAX, so both are mismatches that leave `into` unchanged.
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    into = v->get<std::int64_t>();
    return;
  }
  Mismatch(*v, key, "int");
}

void FieldReader::Bool(const char* key, bool& into) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  into = v->get<bool>();
}

bool FieldReader::TextList(const char* key, std::vector<std::string>& into) {
  const json* v = Find(key);
  if (v == nullptr) return false;
  // A field of the wrong kind returns before the clear, so `into` keeps its old contents.
  if (!v->is_array()) {
    Mismatch(*v, key, "[]string");
    return false;
  }
  into.clear();
  // Each entry keeps its position: a null or wrong entry becomes an empty string, the latter also
  // recording a problem.
  for (const json& item : *v) {
    if (item.is_string()) {
      into.push_back(item.get<std::string>());
    } else {
      if (!item.is_null()) Mismatch(item, key, "string");
      into.emplace_back();
    }
  }
  return true;
}

bool FieldReader::TextMap(const char* key, std::map<std::string, std::string>& into) {
  const json* v = Find(key);
  if (v == nullptr) return false;
  if (!v->is_object()) {
    Mismatch(*v, key, "map[string]string");
    return false;
  }
  into.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_string()) {
      into[it.key()] = it->get<std::string>();
    } else if (it->is_null()) {
      into[it.key()] = "";
    } else {
      // A wrong entry is left out of the map, unlike TextList, which keeps a slot for it.
      Mismatch(*it, key, "string");
    }
  }
  return true;
}

bool FieldReader::BoolMap(const char* key, std::map<std::string, bool>& into) {
  const json* v = Find(key);
  if (v == nullptr) return false;
  if (!v->is_object()) {
    Mismatch(*v, key, "map[string]bool");
    return false;
  }
  into.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_boolean()) {
      into[it.key()] = it->get<bool>();
    } else if (!it->is_null()) {
      Mismatch(*it, key, "bool");
    }
  }
  return true;
}

}  // namespace oska::event

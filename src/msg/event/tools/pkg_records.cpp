/*
 * Converts the package task records to JSON for the server and decodes a patch-install request
 * body into a PatchInstallInfo. Decoding walks the parsed object with a Reader that writes into
 * one optional error shared with its caller, so the first type mismatch anywhere, nested repos and
 * packages included, is the one reported, while the remaining fields still decode. Absent and null
 * keys leave a field at its default. The StringSet operations treat a null other set as empty.
 */
#include "msg/event/tools/pkg_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace oska::event::tools {
namespace {

using nlohmann::json;

// An absent list is written as JSON null rather than an empty array, so no output and empty output
// stay distinct.
types::Json LinesJson(const std::optional<Lines>& lines) {
  if (!lines) return nullptr;
  return types::Json(*lines);
}

// Absent gives JSON null; present gives an object with one key per action, each holding that
// action's packages.
types::Json AlteredJson(const std::optional<AlteredMap>& altered) {
  if (!altered) return nullptr;
  types::Json j = types::Json::object();
  for (const auto& [action, pkgs] : *altered)
    j[action] = pkgs;  // sorted keys, as the server reads them
  return j;
}

// Names a value's JSON kind for error messages; every kind but string, boolean, array and object
// is reported as number. The decoders here screen out null before calling it.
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
    default:
      return "number";
  }
}

// Reads the fields of one JSON object, keeping the first problem.
class Reader {
 public:
  // The error slot belongs to the caller and is held by reference, so it must outlive the Reader;
  // the Readers of nested objects all write into that one slot.
  Reader(const json& obj, std::optional<base::Error>& error) : obj_(obj), error_(error) {}

  void Text(const char* key, std::string& into, const char* field) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(*v, field, "string");
    into = v->get<std::string>();
  }
  void Bool(const char* key, bool& into, const char* field) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(*v, field, "bool");
    into = v->get<bool>();
  }
  // A null element becomes an empty string without error; any other non-string element also
  // becomes an empty string but records a mismatch, so the list keeps one entry per JSON element.
  void TextList(const char* key, std::vector<std::string>& into, const char* field) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(*v, field, "[]string");
    for (const json& item : *v) {
      if (item.is_string()) {
        into.push_back(item.get<std::string>());
      } else {
        if (!item.is_null()) Fail(item, field, "string");
        into.emplace_back();
      }
    }
  }
  // Appends one default T per element before decoding it, so indices match the JSON array: a null
  // element stays default, a non-object one stays default and records an error, and an object is
  // filled by decode through the same error slot.
  template <class T, class Decode>
  void ObjectList(const char* key, std::vector<T>& into, const char* field, const char* type,
                  Decode decode) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(*v, field, type);
    for (const json& item : *v) {
      T& out = into.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) {
        Fail(item, field, type + 2);  // the element type: "[]object" less "[]"
        continue;
      }
      decode(item, out, error_);
    }
  }

 private:
  // A missing key and a key holding null are both absent, so the field keeps what it held.
  const json* Find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Later failures are dropped, so the message names the earliest bad field in decoding order.
  void Fail(const json& v, const char* field, std::string_view type) {
    if (!error_) {
      error_ = base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                       KindOf(v), field, type));
    }
  }

  const json& obj_;
  std::optional<base::Error>& error_;
};

void DecodeRepo(const json& j, ReposInfo& out, std::optional<base::Error>& error) {
  Reader r(j, error);
  r.Text("id", out.ID, "id");
  r.Text("url", out.URL, "url");
}

void DecodePackage(const json& j, PackagesInfo& out, std::optional<base::Error>& error) {
  Reader r(j, error);
  r.Text("name", out.Name, "name");
  r.Text("version", out.Version, "version");
  r.Text("release", out.Release, "release");
  r.Text("arch", out.Arch, "arch");
  r.Text("epoch", out.Epoch, "epoch");
  r.Text("url", out.URL, "url");
}

}  // namespace

void to_json(types::Json& j, const ReposInfo& v) { j = types::Json{{"id", v.ID}, {"url", v.URL}}; }

void to_json(types::Json& j, const PackagesInfo& v) {
  j = types::Json{{"name", v.Name}, {"version", v.Version}, {"release", v.Release},
                  {"arch", v.Arch}, {"epoch", v.Epoch},     {"url", v.URL}};
}

void to_json(types::Json& j, const PatchInstallInfo& v) {
  j = types::Json::object();
  j["messageId"] = v.MessageId;
  j["repos"] = v.Repos;
  j["packages"] = v.Packages;
  j["checkDeps"] = v.CheckDeps;
  j["excludePackages"] = v.ExcludePackages;
}

void to_json(types::Json& j, const CmdReslut& v) {
  j = types::Json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["stdout"] = LinesJson(v.Stdout);
  j["stderr"] = LinesJson(v.Stderr);
}

void to_json(types::Json& j, const InstallData& v) {
  j = types::Json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["stdout"] = LinesJson(v.StdOut);
  j["stderr"] = LinesJson(v.StdErr);
  j["transaction"] = v.TransactionID;
  j["alteredPkgs"] = AlteredJson(v.AlteredPkgs);
}

void to_json(types::Json& j, const InstallScanData& v) {
  j = types::Json::object();
  j["stdout"] = LinesJson(v.StdOut);
  j["stderr"] = LinesJson(v.StdErr);
  j["transaction"] = v.TransactionID;
  j["alteredPkgs"] = AlteredJson(v.AlteredPkgs);
  j["scan"] = v.Scan;
}

// A parse error comes back with the parser's message and a default info; a body that is JSON null
// is an empty request with no error; any other non-object is refused. The order of the reads below
// decides which mismatch is reported first.
DecodedPatchInstallInfo DecodePatchInstallInfo(std::string_view body) {
  DecodedPatchInstallInfo out;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception& e) {
    out.error = base::Error(e.what());
    return out;
  }
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    out.error = base::Error(fmt::format("json: cannot unmarshal {} into an object", KindOf(doc)));
    return out;
  }
  Reader r(doc, out.error);
  r.Text("messageId", out.info.MessageId, "messageId");
  r.ObjectList("repos", out.info.Repos, "repos", "[]object", DecodeRepo);
  r.ObjectList("packages", out.info.Packages, "packages", "[]object", DecodePackage);
  r.Bool("checkDeps", out.info.CheckDeps, "checkDeps");
  r.TextList("excludePackages", out.info.ExcludePackages, "excludePackages");
  return out;
}

// A null other gives a copy of this set.
StringSet StringSet::Union(const StringSet* other) const {
  StringSet out = *this;
  if (other != nullptr) out.items_.insert(other->items_.begin(), other->items_.end());
  return out;
}

// A null other gives an empty set.
StringSet StringSet::Intersection(const StringSet* other) const {
  StringSet out;
  if (other == nullptr) return out;
  for (const std::string& s : items_) {
    if (other->Contains(s)) out.Add(s);
  }
  return out;
}

// A null other takes nothing away, giving a copy of this set.
StringSet StringSet::Difference(const StringSet* other) const {
  if (other == nullptr) return *this;
  StringSet out;
  for (const std::string& s : items_) {
    if (!other->Contains(s)) out.Add(s);
  }
  return out;
}

}  // namespace oska::event::tools

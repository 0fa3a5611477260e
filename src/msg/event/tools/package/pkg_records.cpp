/*
 * JSON forms of the package records, the decoding of the patch task body, and StringSet's set
 * algebra. An optional list or altered map becomes JSON null when absent and an array or object
 * when present, so "none" stays distinct from "empty". Decoding reads each field by name through a
 * FieldReader. DecodePatchInstallInfo returns the filled info beside the reader's error. Each
 * StringSet operation builds a new set and treats a null operand as empty.
 */
#include "msg/event/tools/package/pkg_records.h"

#include "msg/event/body.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace oska::event::tools {
namespace {

types::Json LinesJson(const std::optional<Lines>& lines) {
  // nullopt gives null, while an engaged empty list gives [].
  if (!lines) return nullptr;
  return types::Json(*lines);
}

types::Json AlteredJson(const std::optional<AlteredMap>& altered) {
  if (!altered) return nullptr;
  // An engaged empty map gives {}, not null.
  types::Json j = types::Json::object();
  for (const auto& [action, pkgs] : *altered)
    j[action] = pkgs;  // sorted keys, as the server reads them
  return j;
}

// The keys match those written by to_json, so a decoded repository serialises back under the same
// names.
void DecodeRepo(FieldReader& r, ReposInfo& out) {
  r.Text("id", out.ID);
  r.Text("url", out.URL);
}

void DecodePackage(FieldReader& r, PackagesInfo& out) {
  r.Text("name", out.Name);
  r.Text("version", out.Version);
  r.Text("release", out.Release);
  r.Text("arch", out.Arch);
  r.Text("epoch", out.Epoch);
  r.Text("url", out.URL);
}

}  // namespace

void to_json(types::Json& j, const ReposInfo& v) { j = types::Json{{"id", v.ID}, {"url", v.URL}}; }

void to_json(types::Json& j, const PackagesInfo& v) {
  j = types::Json{{"name", v.Name}, {"version", v.Version}, {"release", v.Release},
                  {"arch", v.Arch}, {"epoch", v.Epoch},     {"url", v.URL}};
}

void to_json(types::Json& j, const PatchInstallInfo& v) {
  j = types::Json::object();
  // The same camelCase names that Decode reads.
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
  // Always written: an empty string when no transaction matched.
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

void PatchInstallInfo::Decode(FieldReader& r, PatchInstallInfo& out) {
  r.Text("messageId", out.MessageId);
  r.ObjectList("repos", out.Repos, DecodeRepo);
  r.ObjectList("packages", out.Packages, DecodePackage);
  r.Bool("checkDeps", out.CheckDeps);
  r.TextList("excludePackages", out.ExcludePackages);
}

DecodedPatchInstallInfo DecodePatchInstallInfo(std::string_view body) {
  DecodedPatchInstallInfo out;
  FieldReader r(body);
  PatchInstallInfo::Decode(r, out.info);
  // The error is taken after every field has been read, so the fields that decoded stay in the
  // info.
  out.error = r.error();
  return out;
}

StringSet StringSet::Union(const StringSet* other) const {
  StringSet out = *this;
  // Inserting into the copy collapses duplicates, so the size can be below the sum of both sizes.
  if (other != nullptr) out.items_.insert(other->items_.begin(), other->items_.end());
  return out;
}

StringSet StringSet::Intersection(const StringSet* other) const {
  StringSet out;
  // A null operand is empty, so the intersection is empty as well.
  if (other == nullptr) return out;
  for (const std::string& s : items_) {
    if (other->Contains(s)) out.Add(s);
  }
  return out;
}

StringSet StringSet::Difference(const StringSet* other) const {
  // Removing nothing leaves a copy of this set.
  if (other == nullptr) return *this;
  StringSet out;
  for (const std::string& s : items_) {
    if (!other->Contains(s)) out.Add(s);
  }
  return out;
}

}  // namespace oska::event::tools

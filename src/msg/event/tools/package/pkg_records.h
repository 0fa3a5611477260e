// The records the package handlers exchange with the package-manager driver, with their JSON
// forms, and a small string set.
//
// A list or map that a record "has not" is std::nullopt and shows as JSON null, which is not the
// same as an empty one: the server tells "no standard error" apart from "an empty one".
//
// Plain values; a StringSet belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "msg/event/body.h"
#include "types/message.h"

namespace oska::event::tools {

using Lines = std::vector<std::string>;
using AlteredMap = std::map<std::string, std::vector<std::string>>;

// One repository named by a task.
struct ReposInfo {
  std::string ID;
  std::string URL;
};

// One package named by a task; only URL reaches the command line.
struct PackagesInfo {
  std::string Name;
  std::string Version;
  std::string Release;
  std::string Arch;
  std::string Epoch;
  std::string URL;
};

// The body of the patch install and patch update tasks.
struct PatchInstallInfo {
  std::string MessageId;
  std::vector<ReposInfo> Repos;
  std::vector<PackagesInfo> Packages;
  bool CheckDeps = false;
  std::vector<std::string> ExcludePackages;

  // Whatever decodes is kept beside the first problem ("json: cannot unmarshal ..."), so that a
  // task can go on with what it got.
  static void Decode(FieldReader& body, PatchInstallInfo& out);
};

// The outcome of a preliminary check (privilege, tool) and of the dependency check.
struct CmdReslut {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<Lines> Stdout;
  std::optional<Lines> Stderr;
};

// The outcome of one install or update run.
struct InstallData {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<Lines> StdOut;
  std::optional<Lines> StdErr;
  std::string TransactionID;
  std::optional<AlteredMap> AlteredPkgs;
};

// The result data of the patch install and patch update tasks.
struct InstallScanData {
  std::optional<Lines> StdOut;
  std::optional<Lines> StdErr;
  std::string TransactionID;
  std::optional<AlteredMap> AlteredPkgs;
  std::string Scan;
};

// What a patch handler computes before it builds its answer; never serialised itself.
struct PatchInstallData {
  std::int64_t Code = 0;
  std::string Content;
  tools::InstallScanData InstallScanData;
  // The package manager's transaction ran (to its end: the agent's stop never cuts it short),
  // so this outcome is what happened on the host, answered even when the agent stops meanwhile.
  bool TransactionRan = false;
};

void to_json(types::Json& j, const ReposInfo& v);
void to_json(types::Json& j, const PackagesInfo& v);
void to_json(types::Json& j, const PatchInstallInfo& v);
void to_json(types::Json& j, const CmdReslut& v);
void to_json(types::Json& j, const InstallData& v);
void to_json(types::Json& j, const InstallScanData& v);

// Decodes a patch install or update body (PatchInstallInfo::Decode).
struct DecodedPatchInstallInfo {
  PatchInstallInfo info;
  std::optional<base::Error> error;
};
DecodedPatchInstallInfo DecodePatchInstallInfo(std::string_view body);

// A set of texts without order.
class StringSet {
 public:
  void Add(std::string text) { items_.insert(std::move(text)); }
  bool Contains(std::string_view text) const { return items_.count(std::string(text)) > 0; }
  void Clear() { items_.clear(); }
  bool IsEmpty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  // The members in no particular order.
  std::vector<std::string> Elements() const { return {items_.begin(), items_.end()}; }

  // New sets; both operands stay as they are. A null `other` counts as the empty set.
  StringSet Union(const StringSet* other) const;
  StringSet Intersection(const StringSet* other) const;
  StringSet Difference(const StringSet* other) const;
  StringSet Union(const StringSet& other) const { return Union(&other); }
  StringSet Intersection(const StringSet& other) const { return Intersection(&other); }
  StringSet Difference(const StringSet& other) const { return Difference(&other); }

 private:
  std::unordered_set<std::string> items_;
};

inline StringSet NewStringSet() { return StringSet(); }

}  // namespace oska::event::tools

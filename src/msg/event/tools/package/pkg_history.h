// Which package-manager transaction a run made, and what it altered, read from the package
// manager's own history: the newest transaction whose recorded command line holds a key only
// that run used (the path of its repository file).
//
// Thread-safety: no state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "msg/event/tools/package/pkg_driver.h"
#include "msg/event/tools/package/pkg_records.h"

namespace oska::event::tools {

// The transaction a key names: its identifier (empty when none matched) and the lines of its
// "history info" output.
struct TransactionMatch {
  std::string id;
  Lines detail;
};

// Walks "<tool> history" newest first and asks "<tool> history info <id>" of each row until one
// records a command line containing `key`. Any failed command ends the search with its error.
base::Result<TransactionMatch> GetTransactionId(const PkgHost& host, std::string_view key);

// The transaction of `key` and the packages it altered; an empty id and no map when none matched.
struct HistoryAnalysis {
  std::string id;
  std::optional<AlteredMap> altered;
};
base::Result<HistoryAnalysis> AnalyzeHistory(const PkgHost& host, std::string_view key);

// The ten action words, each with its packages, from the "Packages Altered:" section of a
// "history info" output; the section ends at its first line of another shape.
AlteredMap ParseAlteredPackages(const Lines& detail);

}  // namespace oska::event::tools

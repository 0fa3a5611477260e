// The writers of the catalogue's file kinds: each rewrites a file's lines so that the requested
// settings hold, replacing a setting where the matching reader finds it and appending (or
// inserting) the ones it does not find. A setting name is the key the reader gives the same
// line.
//
// Lines keep their own "\n" (see Lines); every line a parser makes ends with "\n", and a last
// line without one gets it before anything is added after it. Values are written in their
// default text form (text::Render). Parsers never change the caller's settings. Pure functions
// except grubParser, which asks the host for the running kernel's release through the runner.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "msg/event/tools/configuration/catalogue.h"

namespace oska::event::tools {

using ParserFunc = base::Result<Lines> (*)(const Lines& lines, const Settings& settings,
                                           const ConfigHost& host);

// Parser kind to parser: common, limits, system_ini, equal, grub, profile, pam.
extern const std::map<std::string, ParserFunc> parserMap;

base::Result<Lines> limitsParser(const Lines& lines, const Settings& settings,
                                 const ConfigHost& host);
base::Result<Lines> systemIniParser(const Lines& lines, const Settings& settings,
                                    const ConfigHost& host);
base::Result<Lines> commonParser(const Lines& lines, const Settings& settings,
                                 const ConfigHost& host);
base::Result<Lines> equalParser(const Lines& lines, const Settings& settings,
                                const ConfigHost& host);
base::Result<Lines> profileParser(const Lines& lines, const Settings& settings,
                                  const ConfigHost& host);
base::Result<Lines> pamParser(const Lines& lines, const Settings& settings, const ConfigHost& host);
base::Result<Lines> grubParser(const Lines& lines, const Settings& settings,
                               const ConfigHost& host);

// The helpers rewrite `lines` in place and leave in `settings` what they did not place.
void limisConfig(Lines& lines, Settings& settings);
// Returns the index of the section header that closes [Manager], or -1.
long systemConfig(Lines& lines, Settings& settings);
// Requested texts as word lists; words a line did not take stay requested.
void commonConfig(Lines& lines, std::map<std::string, std::vector<std::string>>& settings);
// Only lines after `last` (the last line holding "done" or "fi"; -1 for none) are considered.
void profileConfig(Lines& lines, long last, Settings& settings);

}  // namespace oska::event::tools

// The vocabulary of message types: code, name, priority and which types may run side by side.
//
// Everything here is constant data and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oska::event {

inline constexpr std::int64_t CONFIG_DIFF = 2;
inline constexpr std::int64_t WRITECONFIG = 3;
inline constexpr std::int64_t PATCHINSTALL = 4;
inline constexpr std::int64_t PATCHUPDATE = 5;
inline constexpr std::int64_t SCRIPT = 6;
inline constexpr std::int64_t CONFIGREMIND = 7;
inline constexpr std::int64_t PATCHREMIND = 8;
inline constexpr std::int64_t AGENTUPDATE = 9;
inline constexpr std::int64_t AGENTUNINSTALL = 10;
inline constexpr std::int64_t PATCHROllBACK = 11;
inline constexpr std::int64_t REGISTER = 12;
inline constexpr std::int64_t SPUPGRADE = 13;
inline constexpr std::int64_t SCANISSUE = 14;
inline constexpr std::int64_t MONITORSCRIPT = 15;
inline constexpr std::int64_t REPOMIRROR = 16;
inline constexpr std::int64_t OSREGISTER = 23;
inline constexpr std::int64_t OSSWITCH = 31;
inline constexpr std::int64_t SECURITYREINFORCEINSTALL = 32;
inline constexpr std::int64_t SECURITYREINFORCEUNINSTALL = 33;
inline constexpr std::int64_t SECURITYREINFORCEUPDATE = 34;
inline constexpr std::int64_t SECURITYREINFORCESCAN = 35;
inline constexpr std::int64_t SECURITYREINFORCEEXEC = 36;
inline constexpr std::int64_t SECURITYREINFORCEUNDO = 37;

struct EventName {
  std::int64_t code;
  std::string_view name;
};

// Every supported type, in code order. A code that is not here has no name and no handler and is
// dropped by the dispatcher.
inline constexpr std::array<EventName, 23> kEventNames = {{
    {CONFIG_DIFF, "CONFIG_DIFF"},
    {WRITECONFIG, "WRITECONFIG"},
    {PATCHINSTALL, "PATCHINSTALL"},
    {PATCHUPDATE, "PATCHUPDATE"},
    {SCRIPT, "SCRIPT"},
    {CONFIGREMIND, "CONFIGREMIND"},
    {PATCHREMIND, "PATCHREMIND"},
    {AGENTUPDATE, "AGENTUPDATE"},
    {AGENTUNINSTALL, "AGENTUNINSTALL"},
    // Two lower-case l: the server and the logs know the type by this exact spelling.
    {PATCHROllBACK, "PATCHROllBACK"},
    {REGISTER, "REGISTER"},
    {SPUPGRADE, "SPUPGRADE"},
    {SCANISSUE, "SCANISSUE"},
    {MONITORSCRIPT, "MONITORSCRIPT"},
    {REPOMIRROR, "REPOMIRROR"},
    {OSREGISTER, "OSREGISTER"},
    {OSSWITCH, "OSSWITCH"},
    {SECURITYREINFORCEINSTALL, "SECURITYREINFORCEINSTALL"},
    {SECURITYREINFORCEUNINSTALL, "SECURITYREINFORCEUNINSTALL"},
    {SECURITYREINFORCEUPDATE, "SECURITYREINFORCEUPDATE"},
    {SECURITYREINFORCESCAN, "SECURITYREINFORCESCAN"},
    {SECURITYREINFORCEEXEC, "SECURITYREINFORCEEXEC"},
    {SECURITYREINFORCEUNDO, "SECURITYREINFORCEUNDO"},
}};

// The name of a supported type; nothing for any other code.
std::optional<std::string_view> GetEventName(std::int64_t code);

// The name of a supported type, the code in decimal for any other: for log lines.
std::string EventNameOrCode(std::int64_t code);

// True exactly for the codes of kEventNames.
bool IsSupportedType(std::int64_t code);

// Queue priority given to a message of this type when it is taken up: registration jumps the
// queue so that a new host becomes known to the server before any other work runs.
inline constexpr std::int64_t kRegisterPriority = 100;
std::int64_t GetPriority(std::int64_t code);

}  // namespace oska::event

// Small RPM packages built by a test with rpmbuild: one noarch package of a given name,
// version, release and optional epoch holding a single file, and a copy with its payload
// damaged.
//
//   testing::RpmBuilder rpms;
//   auto path = rpms.Build("security-reinforce", "1.1", "1");   // or Build(..., "2") for epoch 2
//   ASSERT_TRUE(path.ok()) << path.error().text();
//
// Packages carry no scriptlets, so installing them into a test installroot runs nothing. Not
// thread-safe: one test thread owns a builder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "support/scoped.h"
#include "utils/cmd.h"

namespace oska::testing {

class RpmBuilder {
 public:
  base::Result<std::filesystem::path> Build(const std::string& name, const std::string& version,
                                            const std::string& release,
                                            const std::string& epoch = "",
                                            const std::string& arch = "noarch") {
    namespace fs = std::filesystem;
    const fs::path top = dir_.path() / fmt::format("top-{}", ++count_);
    fs::create_directories(top);
    const fs::path recipe = top / (name + ".recipe");
    {
      std::ofstream out(recipe);
      out << "Name: " << name << "\nVersion: " << version << "\nRelease: " << release << "\n";
      if (!epoch.empty()) out << "Epoch: " << epoch << "\n";
      out << "Summary: test package " << name << "\nLicense: MIT\n";
      if (arch == "noarch") out << "BuildArch: noarch\n";
      out << "%description\nTest package " << name << " " << version << ".\n"
          << "%install\nmkdir -p %{buildroot}/usr/share/" << name << "\n"
          << "echo " << version << " > %{buildroot}/usr/share/" << name << "/version\n"
          << "%files\n/usr/share/" << name << "/version\n";
    }
    const std::string command =
        fmt::format("/usr/bin/rpmbuild --define {} --define '_build_id_links none'{} -bb {} 2>&1",
                    utils::ShellQuote("_topdir " + top.string()),
                    arch == "noarch" ? "" : " --target " + utils::ShellQuote(arch),
                    utils::ShellQuote(recipe.string()));
    utils::CmdResult r = utils::RunCmdSysctl(command, 120);
    if (r.error) return base::Error("rpmbuild failed (" + r.error->text() + "): " + r.std_out);
    const fs::path built =
        top / "RPMS" / arch / fmt::format("{}-{}-{}.{}.rpm", name, version, release, arch);
    if (!fs::exists(built)) return base::Error("rpmbuild made no " + built.string());
    return built;
  }

  // A copy of `rpm` with bytes near its end (in the payload) overwritten.
  base::Result<std::filesystem::path> Damaged(const std::filesystem::path& rpm) {
    namespace fs = std::filesystem;
    const fs::path copy = dir_.path() / ("damaged-" + rpm.filename().string());
    std::error_code ec;
    fs::copy_file(rpm, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Error("copy " + rpm.string() + ": " + ec.message());
    const auto size = fs::file_size(copy, ec);
    if (ec || size < 64) return base::Error("package too small to damage");
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 40));
    f.write("XXXXXXXX", 8);
    return copy;
  }

 private:
  TempDir dir_{"oska-rpms"};
  int count_ = 0;
};

}  // namespace oska::testing

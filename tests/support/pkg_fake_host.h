// A host for package handler tests that run against the recording runner: root, with dnf, and
// a release read from one of the recorded host roots (tests/fixtures/host_roots).
//
//   testing::HandlerKit kit;
//   testing::PkgFakeHost host(kit, "v10");       // id answers root, which finds dnf
//   kit.runner->AnswerOthers(...);                // the package commands themselves
//   auto handler = kit.Make<PatchInstall>(host.deps());
//
// The including target defines OSKA_FIXTURES_DIR. Belongs to the test thread.
#pragma once

#include <string>

#include "msg/event/handler.h"
#include "support/fake_runner.h"
#include "support/handler_kit.h"

#if !defined(OSKA_FIXTURES_DIR)
#error "define OSKA_FIXTURES_DIR for targets that use PkgFakeHost"
#endif

namespace oska::testing {

inline constexpr const char* kRootIdCommand = "LANG=en_US.UTF-8 id";
inline constexpr const char* kWhichDnfCommand = "which dnf";

class PkgFakeHost {
 public:
  PkgFakeHost(HandlerKit& kit, const std::string& release_root = "rhel8") : kit_(kit) {
    kit.runner->Answer(kRootIdCommand, FakeRunner::Ok("uid=0(root) gid=0(root) groups=0(root)\n"));
    kit.runner->Answer(kWhichDnfCommand, FakeRunner::Ok("/usr/bin/dnf\n"));
    host_root_ = std::string(OSKA_FIXTURES_DIR) + "/host_roots/" + release_root;
  }

  // The kit's dependencies with the recorded release below the host root.
  event::HandlerDeps deps() const {
    event::HandlerDeps d = kit_.Deps();
    d.host_root = host_root_;
    return d;
  }
  const std::string& host_root() const { return host_root_; }

 private:
  HandlerKit& kit_;
  std::string host_root_;
};

}  // namespace oska::testing

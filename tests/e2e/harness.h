#pragma once
// Runs the real `qx` binary (and other programs) as child processes for end-to-end tests,
// on the tests' shared support (platform/testsupport).
#include <map>
#include <string>
#include <vector>

#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace tests::e2e {

using platform::testsupport::Capture;
using platform::testsupport::Child;
using platform::testsupport::FreePort;
using platform::testsupport::ReadFile;
using platform::testsupport::RunResult;
using platform::testsupport::TempDir;

// The built qx binary (from QX_BUILD_DIR, set by ctest).
std::string QxBinary();

// Starts qx with "--home HOME" and `args`, the Envoy stand-in first on its PATH as "envoy"
// (a link in HOME/bin).
Child StartQxWithStandin(const TempDir& home, const std::vector<std::string>& args);

// Status line, headers and body of one curl request ("-i" and `args`), in lower case.
std::string Curl(const std::string& args);
// Repeats a Curl request until its answer holds `want` (the stand-in applies listeners as
// they are discovered), for up to 20 s; the last answer.
std::string CurlUntil(const std::string& args, const std::string& want);

// The body curl gets for `path` from the Envoy admin socket of the instance under `home`.
std::string EnvoyAdmin(const TempDir& home, const std::string& path);

// Runs qx to completion.
RunResult RunQx(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& unset = {});

// Stores the setting "ssh-port" in the instance under `home` (an import with -x), so that
// the SSH server of a later start listens on `port` plus the base id instead of the
// shared default 2200. Returns false when the import fails.
bool UseSshPort(const TempDir& home, int port, int base_id = 0);

}  // namespace tests::e2e

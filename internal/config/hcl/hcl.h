#pragma once
// Configuration files in HCL: reading text into a Config by the schema of the records in
// internal/config/config.h, and writing a Config as canonical HCL text.
//
// Reading fails on any diagnostic (syntax, unknown attribute or block type, missing
// required attribute, wrong label count, second at-most-one block, wrong value type); the
// error (kind kInvalidArgument) reads "<file:line,col-col>: <summary>; <detail>", followed
// by ", and N other diagnostic(s)" when there are more, and no partial Config is returned.
//
// Writing never fails (Write can fail on the file system). Texts are written in NFC; a
// multi-line text becomes a heredoc only where that reads back to the same text, so a
// written Config reads back to the same values, except where the writing rules drop a value
// (an `insecure` of false, a `local` of 0, an empty `key` or list, an empty public key).
//
// Stateless; safe on any number of threads at once.
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/base/error.h"

namespace qx::config::hcl {

// Reads the named file and decodes it.
platform::Result<Config> Read(const std::string& filename);
// Decodes `data`; `filename` only names the source in diagnostics.
platform::Result<Config> ReadBytes(std::string_view data, std::string_view filename);

// Writes WriteToBytes(config) to the file, created or truncated with mode 0600 (exported
// configuration holds secrets); fails with the file system's error.
platform::Status Write(const Config& config, const std::string& filename);
std::string WriteToBytes(const Config& config);

}  // namespace qx::config::hcl

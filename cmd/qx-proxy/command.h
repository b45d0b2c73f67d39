#pragma once
// The `qx` command: flags, the start-up sequence, the workers and the stop.
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qx::command {

struct Flags {
  bool interactive = false;
  int base_id = 0;
  std::vector<std::string> config;  // each value may hold several names separated by ","
  bool exit = false;
  bool version = false;
  std::string log_level = "info";
  std::string debug;
  std::string passphrase;
  std::string passphrase_file;  // a file holding the passphrase; excludes `passphrase`
  std::string home;
  std::vector<std::string> arguments;  // positional: accepted and ignored
};

// Parses the command line and runs; returns the process exit status.
int Main(int argc, char** argv);

// The start-up sequence, then waiting and stopping. Returns the command's error.
platform::Status Run(const Flags& flags);

}  // namespace qx::command

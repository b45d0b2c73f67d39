// Command-line parsing: kept in one translation unit because CLI11 is heavy.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd/qx-proxy/command.h"

namespace qx::command {

int Main(int argc, char** argv) {
  CLI::App app("\nQX is your friendly neighborhood network proxy.", "qx");
  app.allow_extras();  // positional arguments are accepted and ignored
  Flags f;
  app.add_flag("-i,--interactive", f.interactive, "run with a local interactive console");
  app.add_option("-b,--base-id", f.base_id, "set the base ID (0-99)")->default_val(0);
  app.add_option("-c,--config", f.config, "load config file (can be used multiple times)")
      ->expected(1)
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("-x,--exit", f.exit, "exit after importing config files");
  app.add_flag("-v,--version", f.version, "print version and exit");
  app.add_option("-l,--log-level", f.log_level, "log level (debug, info, warn, error, fatal)")->default_val("info");
  app.add_option("-d,--debug", f.debug, "debug options");
  app.add_option("-p,--passphrase", f.passphrase, "passphrase for database encryption");
  app.add_option("--home", f.home, "home directory (overrides $XDG_DATA_HOME and $XDG_CACHE_HOME)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // Empty names from "a,,b" or a trailing "," are not files.
  std::erase(f.config, std::string());
  if (auto ok = Run(f); !ok) {
    std::fprintf(stderr, "Error: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qx::command

// Command-line parsing: kept in one translation unit because CLI11 is heavy.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/qx-proxy/command.h"

namespace qx::command {
namespace {

// Short names of the flags that take no value; they may be grouped in front of one that
// does ("-xp s").
std::string ShortFlags(const CLI::App& app) {
  std::string names;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_items_expected_max() != 0) continue;
    for (const auto& name : o->get_snames()) names += name;
  }
  return names;
}

// Zeroes the passphrase's value in the process's argument memory, which other local users
// can read (/proc/<pid>/cmdline, ps). Handles "-p v", "-pv", "-xpv", "--passphrase v" and
// "--passphrase=v"; arguments after "--" are not flags.
void WipePassphraseArguments(const CLI::App& app, int argc, char** argv) {
  const std::string short_flags = ShortFlags(app);
  auto wipe = [](char* s) { ::explicit_bzero(s, std::strlen(s)); };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg == "--passphrase") {
      if (i + 1 < argc) wipe(argv[++i]);
    } else if (arg.starts_with("--passphrase=")) {
      wipe(argv[i] + std::strlen("--passphrase="));
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      for (size_t k = 1; k < arg.size(); ++k) {
        if (short_flags.find(arg[k]) != std::string::npos) continue;
        if (arg[k] == 'p') {
          if (k + 1 < arg.size()) {
            wipe(argv[i] + k + 1);
          } else if (i + 1 < argc) {
            wipe(argv[++i]);
          }
        }
        break;  // the rest of this argument is a value
      }
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app("\nQX is your friendly neighborhood network proxy.", "qx");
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
  auto* pass = app.add_option("-p,--passphrase", f.passphrase, "passphrase for database encryption");
  app.add_option("--passphrase-file", f.passphrase_file,
                 "read the passphrase for database encryption from this file (readable by its owner only)")
      ->excludes(pass);
  app.add_option("--home", f.home, "home directory (overrides $XDG_DATA_HOME and $XDG_CACHE_HOME)");
  app.add_option("arguments", f.arguments)->group("");
  app.footer(
      "Without -p or --passphrase-file, the passphrase is the environment variable "
      "QX_PASSPHRASE.\nThe operator's guide is docs/GUIDE.md in QX's source tree.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    WipePassphraseArguments(app, argc, argv);
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // Every other parse error (an unknown flag, a value that does not convert, a missing
    // value) is an error with the usage text. Unknown flags are named without the values
    // around them, which may be a misspelt flag's secret.
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      message = "unknown flag:";
      for (const auto& arg : app.remaining()) {
        if (arg.starts_with("-")) message += " " + arg.substr(0, arg.find('='));
      }
    }
    std::fprintf(stderr, "Error: %s\n%s", message.c_str(), app.help().c_str());
    return 1;
  }
  WipePassphraseArguments(app, argc, argv);
  // Empty names from "a,,b" or a trailing "," are not files.
  std::erase(f.config, std::string());
  if (auto ok = Run(f); !ok) {
    std::fprintf(stderr, "Error: %s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qx::command

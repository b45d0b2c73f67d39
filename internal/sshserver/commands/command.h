#pragma once
// A small command-line tree: subcommands, string and boolean flags, argument-count checks,
// help and usage texts, and the "Error:" report of a failed command.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/sshserver/commands/session.h"
#include "platform/base/error.h"

namespace qx::sshserver::commands {

class Command;
using Args = std::vector<std::string>;
using ArgsCheck = std::function<platform::Status(const Command&, const Args&)>;
using RunFunc = std::function<platform::Status(Command&, const Args&)>;

// Argument-count checks.
ArgsCheck NoArgs();
ArgsCheck ExactArgs(int n);
ArgsCheck MaximumNArgs(int n);
ArgsCheck ArbitraryArgs();

struct Flag {
  std::string name;
  char shorthand = 0;
  std::string help;
  bool is_bool = false;
  std::string value;  // "true"/"false" for a boolean flag
  std::string default_value;
};

class Command {
 public:
  Command(std::string use, std::string short_text, ArgsCheck args = {}, RunFunc run = {});

  Command& Add(std::unique_ptr<Command> child);
  void StringFlag(std::string name, char shorthand, std::string default_value, std::string help);
  void BoolFlag(std::string name, char shorthand, bool default_value, std::string help);
  const std::string& GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;

  // The first word of the usage line.
  std::string Name() const;
  // The names from the root down; the root shows as `display_name`.
  std::string CommandPath() const;
  void SetDisplayName(std::string name) { display_name_ = std::move(name); }

  // Finds the command the arguments name, parses its flags, checks its arguments and
  // runs it. A failure writes "Error: " and the message, then the usage text, to the
  // session and is returned.
  platform::Status Execute(Session& session, const Args& args);

  Session& session() const { return *session_; }
  platform::Status Print(std::string_view text) const { return session_->Write(text); }

 private:
  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);
  platform::Status ParseFlags(const Args& in, Args& positional, bool& help);
  std::string UsageText() const;
  std::string HelpText() const;

  std::string use_, short_;
  ArgsCheck args_;
  RunFunc run_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  Command* parent_ = nullptr;
  std::string display_name_;
  Session* session_ = nullptr;
};

}  // namespace qx::sshserver::commands

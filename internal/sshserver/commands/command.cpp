/*
 * Turns a list of words into one run of a node in a command tree. Execute walks from the root to
 * the deepest child the leading words name, lets ParseFlags store flag values in that node and
 * collect the positional words, then calls the argument check and the run function, which can read
 * the values back through GetString and GetBool. Flag values and the session pointer stay in the
 * node afterwards, so a second Execute on the same tree starts from what the first one left.
 */
#include "internal/sshserver/commands/command.h"

#include <algorithm>

#include "platform/base/format.h"

namespace qx::sshserver::commands {

using platform::Sprintf;
using platform::Status;

ArgsCheck NoArgs() {
  return [](const Command& c, const Args& a) -> Status {
    if (!a.empty()) return platform::Fail(Sprintf("unknown command %q for %q", a[0], c.CommandPath()));
    return {};
  };
}
// The returned check outlives this call, so it captures `n` by value.
ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const Args& a) -> Status {
    if (static_cast<int>(a.size()) != n) return platform::Fail(Sprintf("accepts %d arg(s), received %d", n, a.size()));
    return {};
  };
}
ArgsCheck MaximumNArgs(int n) {
  return [n](const Command&, const Args& a) -> Status {
    if (static_cast<int>(a.size()) > n) {
      return platform::Fail(Sprintf("accepts at most %d arg(s), received %d", n, a.size()));
    }
    return {};
  };
}
ArgsCheck ArbitraryArgs() {
  return [](const Command&, const Args&) -> Status { return {}; };
}

Command::Command(std::string use, std::string short_text, ArgsCheck args, RunFunc run)
    : use_(std::move(use)), short_(std::move(short_text)), args_(std::move(args)), run_(std::move(run)) {}

// The child keeps a plain pointer to this command, so the parent must stay at its address while
// the tree is in use. The returned reference survives later Add calls, because the vector holds
// pointers and not the commands themselves.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The default is stored twice: `value` starts as the default, so a flag that is not given reads as
// its default.
void Command::StringFlag(std::string name, char shorthand, std::string default_value, std::string help) {
  flags_.push_back({std::move(name), shorthand, std::move(help), false, default_value, default_value});
}

void Command::BoolFlag(std::string name, char shorthand, bool default_value, std::string help) {
  const std::string v = default_value ? "true" : "false";
  flags_.push_back({std::move(name), shorthand, std::move(help), true, v, v});
}

// An undeclared name yields an empty string and no error, just like a flag set to "". The static
// string keeps the returned reference valid.
const std::string& Command::GetString(const std::string& name) const {
  static const std::string kEmpty;
  for (const auto& f : flags_) {
    if (f.name == name) return f.value;
  }
  return kEmpty;
}

bool Command::GetBool(const std::string& name) const { return GetString(name) == "true"; }

std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  if (!parent_) return display_name_;
  const std::string up = parent_->CommandPath();
  // A root without a display name adds nothing, so the path starts with "get" and not with a
  // space.
  return up.empty() ? Name() : up + " " + Name();
}

Flag* Command::FindFlag(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  for (auto& f : flags_) {
    // A zero shorthand means the flag has none; the first test stops a NUL character in the input
    // from matching it.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

// "--name value", "--name=value", "-n value", "-nvalue", "--bool", "-b"; "--" ends flags.
Status Command::ParseFlags(const Args& in, Args& positional, bool& help) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--") {
      positional.insert(positional.end(), in.begin() + static_cast<long>(i) + 1, in.end());
      break;
    }
    // An empty word or a lone "-" counts as positional; past this point a[1] exists.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    Flag* f = nullptr;
    std::optional<std::string> inline_value;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        // The value is copied before resize cuts it off. "--format=json" splits at index 6 into
        // "format" and "json"; a second "=" stays in the value.
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "help") {
        // Parsing goes on after a help flag, so a bad flag later in the line still gives an error
        // instead of the help text.
        help = true;
        continue;
      }
      f = FindFlag(name);
      if (!f) return platform::Fail(Sprintf("unknown flag: --%s", name));
    } else {
      if (a[1] == 'h') {
        help = true;
        continue;
      }
      f = FindShorthand(a[1]);
      if (!f) return platform::Fail(Sprintf("unknown shorthand flag: '%c' in %s", a[1], a));
      // Both "-fname" and "-f=name" give "name".
      if (a.size() > 2) inline_value = a[2] == '=' ? a.substr(3) : a.substr(2);
    }
    if (f->is_bool) {
      f->value = inline_value.value_or("true");
      if (f->value != "true" && f->value != "false") {
        return platform::Fail(Sprintf("invalid argument %q for %q flag", f->value, "--" + f->name));
      }
      continue;
    }
    if (inline_value) {
      f->value = *inline_value;
    } else if (i + 1 < in.size()) {
      // The next word is taken even if it begins with "-"; advancing `i` keeps the loop from
      // reading it again.
      f->value = in[++i];
    } else {
      return platform::Fail(Sprintf("flag needs an argument: --%s", f->name));
    }
  }
  return {};
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  if (run_) out += "  " + (parent_ ? (parent_->CommandPath() + " " + use_) : CommandPath()) + " [flags]\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
    size_t width = 0;
    for (auto* c : sorted) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    // The longest name is followed by 3 spaces and shorter ones by more: with a width of 8, "get"
    // gets 8 - 3 + 3 = 8.
    for (auto* c : sorted) out += "  " + c->Name() + std::string(width - c->Name().size() + 3, ' ') + c->short_ + "\n";
  }
  out += "\nFlags:\n";
  for (const auto& f : flags_) {
    std::string left = f.shorthand ? Sprintf("  -%c, --%s", f.shorthand, f.name) : "      --" + f.name;
    if (!f.is_bool) left += " string";
    out += left + "   " + f.help + "\n";
  }
  out += "  -h, --help   help for " + (parent_ ? Name() : std::string("this command")) + "\n";
  if (!children_.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string Command::HelpText() const { return short_ + "\n\n" + UsageText(); }

Status Command::Execute(Session& session, const Args& args) {
  // 1. Walk down the tree along the leading words that name subcommands.
  Command* cur = this;
  size_t i = 0;
  // The walk ends at the first word with a dash, so a flag placed before a subcommand is parsed by
  // the parent.
  while (i < args.size() && !args[i].starts_with("-")) {
    auto it =
        std::find_if(cur->children_.begin(), cur->children_.end(), [&](const auto& c) { return c->Name() == args[i]; });
    if (it == cur->children_.end()) break;
    cur = it->get();
    ++i;
  }
  // Must come before the check and the run, because session() and Print dereference this pointer.
  cur->session_ = &session;
  auto report = [&](const platform::Error& e) -> Status {
    (void)session.Write("Error: " + e.message() + "\n" + cur->UsageText() + "\n");
    return std::unexpected(e);
  };
  // 2. Flags and positional arguments.
  Args positional;
  bool help = false;
  if (auto ok = cur->ParseFlags(Args(args.begin() + static_cast<long>(i), args.end()), positional, help); !ok) {
    return report(ok.error());
  }
  // Help is answered before the argument check, so it works with a wrong number of arguments too.
  if (help) return session.Write(cur->HelpText());
  // 3. A command that only groups others shows its help; the root refuses unknown words.
  if (!cur->run_) {
    if (!cur->parent_ && !positional.empty()) {
      return report(platform::Error(Sprintf("unknown command %q for %q", positional[0], cur->CommandPath())));
    }
    return session.Write(cur->HelpText());
  }
  // 4. Argument count, then the run.
  if (cur->args_) {
    if (auto ok = cur->args_(*cur, positional); !ok) return report(ok.error());
  }
  if (auto ok = cur->run_(*cur, positional); !ok) return report(ok.error());
  return {};
}

}  // namespace qx::sshserver::commands

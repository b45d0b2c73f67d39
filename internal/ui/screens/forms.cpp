// The forms that add and edit calling APIs, serving APIs, ingress hosts and API operations,
// and the three modes' settings forms. Each submit writes the configuration store on the UI
// loop, closes the form and hands back the commands that bring the rest up to date.
#include "internal/ui/screens/forms.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/form/form.h"
#include "internal/ui/components/labels/labels.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/base/context.h"
#include "platform/base/format.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace form = components::form;
using platform::Result;
using platform::Status;
using platform::tui::Cmd;
using platform::tui::TextInput;

const std::vector<std::string> kProtocols = {"", "http1", "http2", "default"};

std::string Verb(bool editing) { return editing ? "Edit" : "Add"; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The Id field of an API form: derived from the name (field 1) while adding, fixed while
// editing. Locked either way, so the form opens on "Name".
form::Field IdField(const std::optional<std::string>& id) {
  form::Field f{.Title = "Id",
                .Initial = id.value_or(""),
                .Placeholder = "(automatically derived from the name)",
                .Locked = true};
  if (!id) {
    f.Provider = [](const std::vector<TextInput>& in) {
      return components::labels::Sanitize(in.size() > 1 ? in[1].Value() : "");
    };
  }
  return f;
}

form::Field ProtocolField(std::string placeholder, const std::optional<std::string>& value) {
  return {
      .Title = "Protocol", .Initial = value.value_or(""), .Placeholder = std::move(placeholder), .Enum = kProtocols};
}

// Runs `write` in one read/write transaction labelled `label`. The transaction is
// committed whatever `write` returned (a failed second write keeps the first); a failed
// commit is the error when `write` succeeded, and is shown, never logged.
Status WriteInTransaction(std::string_view label, const std::function<Status(core::Tx&)>& write) {
  return core::WithTx(platform::Context::Background(), label, [&](core::Tx& tx) {
    Status written = write(tx);
    Status committed = tx.Commit();
    if (!written) return written;
    return committed;
  });
}

// Removes the form, then runs `before`, the uncovered screen's start-up and `after` in order.
Cmd CloseForm(Window& w, std::vector<Cmd> before, std::vector<Cmd> after) {
  Cmd uncovered = w.Pop();
  before.push_back(std::move(uncovered));
  for (auto& c : after) before.push_back(std::move(c));
  return platform::tui::Sequence(std::move(before));
}

// The entity forms' ending: the push to Envoy first, so the screen below and its reload
// see what Envoy was handed.
Cmd CloseEntityForm(Window& w) { return CloseForm(w, {commands::UpdateEnvoy()}, {commands::Reload}); }

std::unique_ptr<Model> FormScreen(Window& w, std::string summary, std::string description,
                                  std::vector<form::Field> fields, form::SubmitFunc submit) {
  return NewFormScreen(w,
                       form::NewForm(std::move(summary), std::move(description), std::move(fields), std::move(submit)));
}

// The operation forms of both API types: the operation named by "Name" is changed in place
// (the last of that id), or appended when the API has none of that id.
template <class Api>
std::unique_ptr<Model> OperationForm(Window& w, Api api, std::optional<config::ApiOperation> op, std::string label,
                                     Status (*validate)(const Api&), Status (*save)(core::Tx&, const Api&)) {
  const std::string verb = Verb(op.has_value());
  const config::ApiOperation o = op.value_or(config::ApiOperation{});
  std::vector<form::Field> fields = {
      {.Title = "Name", .Initial = o.Id},
      {.Title = "HTTPMethod", .Initial = o.Method},
      {.Title = "HTTPPath", .Initial = o.Path},
      {.Title = "Description", .Initial = o.Description.value_or("")},
  };
  auto submit = [&w, api = std::move(api), label = std::move(label), validate, save](form::Form& f) -> Result<Cmd> {
    if (auto ok = validate(api); !ok) return std::unexpected(ok.error());
    Api changed = api;
    config::ApiOperation* found = nullptr;
    for (auto& candidate : changed.Operations) {
      if (candidate.Id == f.FieldValue(0)) found = &candidate;
    }
    if (found == nullptr) {
      changed.Operations.push_back({.Id = f.FieldValue(0)});
      found = &changed.Operations.back();
    }
    found->Method = f.FieldValue(1);
    found->Path = f.FieldValue(2);
    found->Description = config::PointerToString(f.FieldValue(3));
    if (auto ok = WriteInTransaction(label, [&](core::Tx& tx) { return save(tx, changed); }); !ok) {
      return std::unexpected(ok.error());
    }
    return CloseForm(w, {}, {commands::Reload});
  };
  return FormScreen(w, platform::Sprintf("%s a New API operation", verb),
                    platform::Sprintf("You can use this screen to %s an  API operation.", Lower(verb)),
                    std::move(fields), std::move(submit));
}

// A settings form: each field's Label is the settings key its value is stored under, as
// typed. The constructor reads the fields' stored values in a read-only transaction; when
// that cannot be opened, the error screen stands in for the form.
std::unique_ptr<Model> SettingsForm(Window& w, std::string summary, std::string description,
                                    std::string_view read_label, std::string write_label,
                                    std::vector<form::Field> fields) {
  {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), read_label);
    if (!rx) return NewErrorScreen(w, rx.error());
    core::ReadOnlyScope scope(*rx);
    for (auto& f : fields) f.Initial = core::GetSetting(*rx, f.Label).value_or("");
  }
  auto submit = [&w, write_label = std::move(write_label)](form::Form& f) -> Result<Cmd> {
    auto ok = WriteInTransaction(write_label, [&](core::Tx& tx) -> Status {
      for (size_t i = 0; i < f.Fields.size(); ++i) {
        if (auto saved = core::SaveSetting(tx, f.Fields[i].Label, f.FieldValue(static_cast<int>(i))); !saved) {
          return saved;
        }
      }
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return CloseForm(w, {}, {commands::UpdateEnvoy()});
  };
  return FormScreen(w, std::move(summary), std::move(description), std::move(fields), std::move(submit));
}

}  // namespace

std::optional<uint32_t> Uint32ValuePtr(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // After a "+" only digits may follow; from_chars would take a second sign.
  if (digits.size() != text.size() && (digits.empty() || digits.front() == '-')) return 0;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(n));
}

std::unique_ptr<Model> NewCallingApiFormScreen(Window& w, std::optional<config::CallingApi> api) {
  const std::string verb = Verb(api.has_value());
  const config::CallingApi a = api.value_or(config::CallingApi{});
  std::vector<form::Field> fields = {
      IdField(api ? std::optional(a.Id) : std::nullopt),
      {.Title = "Name", .Initial = a.Name.value_or(""), .Placeholder = "a human-friendly name for the API"},
      {.Title = "Endpoint", .Initial = a.Target, .Placeholder = "the address of the API server that we'll be calling"},
      {.Title = "Port",
       .Initial = config::IntValueOrBlank(a.Port),
       .Placeholder = "the local port to use to call the API"},
      ProtocolField("the protocol to use to call the API ('http1', 'http2', or 'default')", a.Protocol),
      {.Title = "JWKS URL",
       .Initial = a.RequireJwt ? a.RequireJwt->JwksUrl.value_or("") : "",
       .Placeholder = "an optional URL used to verify JWTs sent in calls from clients"},
  };
  auto submit = [&w, record = a](form::Form& f) -> Result<Cmd> {
    config::CallingApi v = record;
    v.Id = f.FieldValue(0);
    v.Name = config::PointerToString(f.FieldValue(1));
    v.Target = f.FieldValue(2);
    v.Port = Uint32ValuePtr(f.FieldValue(3));
    v.Protocol = config::PointerToString(f.FieldValue(4));
    v.RequireJwt = config::JwtAuth{.JwksUrl = config::PointerToString(f.FieldValue(5))};
    if (auto ok = core::ValidateCallingApi(v); !ok) return std::unexpected(ok.error());
    auto ok = WriteInTransaction("screens calling api form", [&](core::Tx& tx) { return core::SaveCallingApi(tx, v); });
    if (!ok) return std::unexpected(ok.error());
    return CloseEntityForm(w);
  };
  return FormScreen(w, platform::Sprintf("%s a New API for Calling", verb),
                    platform::Sprintf("You can use this screen to %s a new api for calling.", Lower(verb)),
                    std::move(fields), std::move(submit));
}

std::unique_ptr<Model> NewServingApiFormScreen(Window& w, std::optional<config::ServingApi> api) {
  const std::string verb = Verb(api.has_value());
  const config::ServingApi a = api.value_or(config::ServingApi{});
  std::vector<form::Field> fields = {
      IdField(api ? std::optional(a.Id) : std::nullopt),
      {.Title = "Name", .Initial = a.Name.value_or(""), .Placeholder = "a human-friendly name for the API"},
      {.Title = "Port",
       .Initial = config::IntValueOrBlank(a.Port),
       .Placeholder = "the local port to use to serve the API"},
      {.Title = "Backend", .Initial = a.Backend, .Placeholder = "the local address of the API backend"},
      ProtocolField("the protocol used by the API backend ('http1', 'http2', or 'default')", a.Protocol),
  };
  auto submit = [&w, record = a](form::Form& f) -> Result<Cmd> {
    config::ServingApi v = record;
    v.Id = f.FieldValue(0);
    v.Name = config::PointerToString(f.FieldValue(1));
    v.Port = Uint32ValuePtr(f.FieldValue(2));
    v.Backend = f.FieldValue(3);
    v.Protocol = config::PointerToString(f.FieldValue(4));
    if (auto ok = core::ValidateServingApi(v); !ok) return std::unexpected(ok.error());
    auto ok = WriteInTransaction("screens serving api form", [&](core::Tx& tx) { return core::SaveServingApi(tx, v); });
    if (!ok) return std::unexpected(ok.error());
    return CloseEntityForm(w);
  };
  return FormScreen(w, platform::Sprintf("%s a New API for Serving", verb),
                    platform::Sprintf("You can use this screen to %s a new api for serving.", Lower(verb)),
                    std::move(fields), std::move(submit));
}

std::unique_ptr<Model> NewIngressHostFormScreen(Window& w, std::optional<config::IngressHost> host) {
  const std::string verb = Verb(host.has_value());
  const config::IngressHost h = host.value_or(config::IngressHost{});
  std::vector<form::Field> fields = {
      {.Title = "Host", .Initial = h.Id, .Placeholder = "the domain name for the ingress host"},
      {.Title = "Name", .Initial = h.Name.value_or(""), .Placeholder = "a human-friendly name for the ingress host"},
      {.Title = "Backend", .Initial = h.Backend, .Placeholder = "the local address of the ingress backend"},
      ProtocolField("the protocol of the ingress backend ('http1', 'http2', or 'default')", h.Protocol),
  };
  // A renamed host is stored under its new name; the record under the old one stays.
  auto submit = [&w, record = h](form::Form& f) -> Result<Cmd> {
    config::IngressHost v = record;
    v.Id = f.FieldValue(0);
    v.Name = config::PointerToString(f.FieldValue(1));
    v.Backend = f.FieldValue(2);
    v.Protocol = config::PointerToString(f.FieldValue(3));
    if (auto ok = core::ValidateIngressHost(v); !ok) return std::unexpected(ok.error());
    auto ok =
        WriteInTransaction("screen ingress host form", [&](core::Tx& tx) { return core::SaveIngressHost(tx, v); });
    if (!ok) return std::unexpected(ok.error());
    return CloseEntityForm(w);
  };
  return FormScreen(w, platform::Sprintf("%s an Ingress Host", verb),
                    platform::Sprintf("You can use this screen to %s an ingress host.", Lower(verb)), std::move(fields),
                    std::move(submit));
}

std::unique_ptr<Model> NewCallingApiOperationFormScreen(Window& w, config::CallingApi api,
                                                        std::optional<config::ApiOperation> operation) {
  return OperationForm<config::CallingApi>(w, std::move(api), std::move(operation),
                                           "screens calling api operation form", core::ValidateCallingApi,
                                           core::SaveCallingApi);
}

std::unique_ptr<Model> NewServingApiOperationFormScreen(Window& w, config::ServingApi api,
                                                        config::ApiOperation operation) {
  return OperationForm<config::ServingApi>(w, std::move(api), std::move(operation),
                                           "screens serving api operation form", core::ValidateServingApi,
                                           core::SaveServingApi);
}

std::unique_ptr<Model> NewCallingConfigScreen(Window& w) {
  return SettingsForm(w, "Calling Configuration",
                      "You are currently viewing high-level configuration of QX's Calling Mode.",
                      "screens calling config", "screens calling config edit", {});
}

std::unique_ptr<Model> NewServingConfigScreen(Window& w) {
  return SettingsForm(w, "Serving Configuration",
                      "You are currently viewing high-level configuration of QX's Serving Mode.",
                      "screens serving config", "screens serving config form", {});
}

// The ports are stored as typed; the ingress listeners use 80 and 443 for texts that are
// not numbers.
std::unique_ptr<Model> NewIngressConfigScreen(Window& w) {
  return SettingsForm(
      w, "Ingress Configuration", "You are currently viewing high-level configuration of QX's Ingress Mode.",
      "screen ingress config", "screen ingress config form",
      {{.Title = "HTTP Port", .Label = "http-port", .Placeholder = "the port for HTTP (defaults to 80)"},
       {.Title = "HTTPS Port", .Label = "https-port", .Placeholder = "the port for HTTPS (defaults to 443)"}});
}

}  // namespace qx::ui::screens

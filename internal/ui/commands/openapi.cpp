/*
 * Imports an OpenAPI description into a calling API in three stages. The JSON text is first
 * decoded into plain structs, with the types of the members it reads checked; the structs are then
 * laid over a copy of the API, so that parts the document lacks keep their old values, except the
 * operations, which are replaced as a whole. The command form reads the file, stores the result in
 * a transaction, and then updates Envoy and asks for a reload. A failure at reading, decoding or
 * storing ends the command with that error before Envoy is touched.
 */
#include "internal/ui/commands/openapi.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "platform/base/format.h"

namespace qx::ui::commands {
namespace {

using Json = nlohmann::json;
using platform::tui::Msg;

struct Operation {
  std::string OperationId;
  std::string Summary;
  // The document keys operations by path and method, so an operation knows neither and the caller
  // passes them in.
  config::ApiOperation internal(std::string method, std::string path) const {
    return {.Id = OperationId, .Method = std::move(method), .Path = std::move(path), .Description = Summary};
  }
};
// An empty slot means the path lacks that method; an operation given as {} fills its slot with
// empty texts and is still imported.
struct Path {
  std::optional<Operation> Get, Patch, Post, Put, Delete;
};
struct SecurityDefinition {
  std::string Type, Name, In;
};
// Both maps iterate in key order, not document order, which makes the outcome of Fill independent
// of how the file is arranged.
struct OpenAPIDocument {
  std::string Host;
  std::string Title;
  std::string BasePath;
  std::map<std::string, Path> Paths;
  std::map<std::string, SecurityDefinition> SecurityDefinitions;
  std::vector<std::string> ServerUrls;
};

// Member readers: a missing or null member leaves the field empty; another JSON type
// than the field's fails the decoding.
platform::Status TypeError(std::string_view member, const Json& v, std::string_view want) {
  // A numeric operationId gives "json: cannot unmarshal number into field operationId of type
  // string".
  return platform::Fail(
      platform::Sprintf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), member, want));
}

// The pointer refers into obj, so it must not outlive the parsed document. obj has to be a JSON
// object, which callers check first.
const Json* Member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

platform::Status Text(const Json& obj, const char* name, std::string& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(name, *v, "string");
  out = v->get<std::string>();
  return {};
}

// Success with out set to null means the member is absent, so callers test both the status and the
// pointer.
platform::Status Object(const Json& obj, const char* name, const Json*& out) {
  out = Member(obj, name);
  if (out != nullptr && !out->is_object()) return TypeError(name, *out, "object");
  return {};
}

platform::Status DecodeOperation(const Json& item, const char* method, std::optional<Operation>& out) {
  const Json* op = nullptr;
  if (auto ok = Object(item, method, op); !ok) return ok;
  if (op == nullptr) return {};
  // Built aside and moved into out at the end, so a failure leaves the slot empty.
  Operation o;
  if (auto ok = Text(*op, "operationId", o.OperationId); !ok) return ok;
  if (auto ok = Text(*op, "summary", o.Summary); !ok) return ok;
  out = std::move(o);
  return {};
}

platform::Result<OpenAPIDocument> Decode(std::string_view text) {
  // With exceptions turned off, bad input comes back as a discarded value, which the next line
  // turns into an ordinary error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::Fail("invalid character in OpenAPI document: not JSON");
  if (!j.is_object()) return std::unexpected(TypeError("document", j, "OpenAPIDocument").error());
  OpenAPIDocument d;
  if (auto ok = Text(j, "host", d.Host); !ok) return std::unexpected(ok.error());
  if (auto ok = Text(j, "basePath", d.BasePath); !ok) return std::unexpected(ok.error());
  const Json* info = nullptr;
  if (auto ok = Object(j, "info", info); !ok) return std::unexpected(ok.error());
  if (info != nullptr) {
    // Read for its type alone: "version": 1.0 is a number and fails the import, while the text
    // itself is dropped.
    std::string version;
    if (auto ok = Text(*info, "title", d.Title); !ok) return std::unexpected(ok.error());
    if (auto ok = Text(*info, "version", version); !ok) return std::unexpected(ok.error());
  }
  const Json* paths = nullptr;
  if (auto ok = Object(j, "paths", paths); !ok) return std::unexpected(ok.error());
  if (paths != nullptr) {
    for (const auto& [key, item] : paths->items()) {
      if (item.is_null()) {
        // Indexing creates a path with no methods, so a null item is accepted and yields no
        // operations.
        d.Paths[key];
        continue;
      }
      if (!item.is_object()) return std::unexpected(TypeError("paths", item, "Path").error());
      Path p;
      // Pairs each lower-case JSON key with its slot in p. Other keys of the item, such as
      // "parameters", are not looked at.
      for (auto [name, slot] :
           {std::pair{"get", &p.Get}, {"patch", &p.Patch}, {"post", &p.Post}, {"put", &p.Put}, {"delete", &p.Delete}}) {
        if (auto ok = DecodeOperation(item, name, *slot); !ok) return std::unexpected(ok.error());
      }
      d.Paths[key] = std::move(p);
    }
  }
  // Checked for shape and then dropped; the API key rule comes from securityDefinitions.
  if (const Json* security = Member(j, "security")) {
    if (!security->is_array()) return std::unexpected(TypeError("security", *security, "array").error());
    for (const auto& s : *security) {
      if (!s.is_object() && !s.is_null()) return std::unexpected(TypeError("security", s, "object").error());
    }
  }
  const Json* defs = nullptr;
  if (auto ok = Object(j, "securityDefinitions", defs); !ok) return std::unexpected(ok.error());
  if (defs != nullptr) {
    for (const auto& [name, def] : defs->items()) {
      SecurityDefinition sd;
      // A null definition is kept with empty fields; its type is not "apiKey", so Fill passes over
      // it.
      if (!def.is_null()) {
        if (!def.is_object())
          return std::unexpected(TypeError("securityDefinitions", def, "SecurityDefinition").error());
        if (auto ok = Text(def, "type", sd.Type); !ok) return std::unexpected(ok.error());
        if (auto ok = Text(def, "name", sd.Name); !ok) return std::unexpected(ok.error());
        if (auto ok = Text(def, "in", sd.In); !ok) return std::unexpected(ok.error());
      }
      d.SecurityDefinitions[name] = std::move(sd);
    }
  }
  if (const Json* servers = Member(j, "servers")) {
    if (!servers->is_array()) return std::unexpected(TypeError("servers", *servers, "array").error());
    for (const auto& s : *servers) {
      std::string url;
      if (!s.is_null()) {
        if (!s.is_object()) return std::unexpected(TypeError("servers", s, "Server").error());
        if (auto ok = Text(s, "url", url); !ok) return std::unexpected(ok.error());
      }
      // A server without a url adds an empty string, which Fill skips.
      d.ServerUrls.push_back(std::move(url));
    }
  }
  return d;
}

void Fill(config::CallingApi& api, const OpenAPIDocument& d) {
  for (const auto& [_, def] : d.SecurityDefinitions) {
    if (def.Type != "apiKey") continue;
    // Assigns a one-element list, so earlier rules of the API are replaced. With several query
    // keys the last by definition name wins; the same goes for headers.
    if (def.In == "query") api.ApplyQuery = {config::ApplyQuery{.Id = def.Name}};
    if (def.In == "header") api.ApplyHeader = {config::ApplyHeader{.Id = def.Name}};
  }
  if (!d.Host.empty()) api.Target = d.Host;
  if (!d.Title.empty()) api.Name = d.Title;
  std::string prefix = d.BasePath;
  for (const auto& url : d.ServerUrls) {
    if (url.empty()) continue;
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || parsed->path().empty()) continue;
    prefix = std::string(parsed->path());
  }
  // Cleared even if the document has no paths, so an import never mixes old and new operations.
  api.Operations.clear();
  for (const auto& [key, p] : d.Paths) {
    const std::string path = prefix + key;
    for (auto [method, op] :
         {std::pair{"GET", &p.Get}, {"PATCH", &p.Patch}, {"POST", &p.Post}, {"PUT", &p.Put}, {"DELETE", &p.Delete}}) {
      if (*op) api.Operations.push_back((*op)->internal(method, path));
    }
  }
  // Orders by path, then by method name, so DELETE /api/a comes before PATCH /api/a, and both
  // before GET /api/pets.
  std::sort(api.Operations.begin(), api.Operations.end(),
            [](const auto& a, const auto& b) { return a.Path != b.Path ? a.Path < b.Path : a.Method < b.Method; });
}

}  // namespace

// The API is taken by value and changed only once decoding has succeeded, so the caller's own
// object stays as it was.
platform::Result<config::CallingApi> FillFromOpenAPI(std::string_view text, config::CallingApi api) {
  auto doc = Decode(text);
  if (!doc) return std::unexpected(doc.error());
  Fill(api, *doc);
  return api;
}

platform::tui::Cmd ReadOpenAPI(std::string filename, config::CallingApi api) {
  return [filename = std::move(filename), api = std::move(api)]() mutable -> Msg {
    std::ifstream in(filename, std::ios::binary);
    if (!in)
      return platform::Error(platform::Sprintf("open %s: %s", filename, std::strerror(errno)),
                             platform::ErrorKind::kIo);
    std::ostringstream text;
    // Reads the whole file at once. An empty file gives an empty text, which Decode rejects as not
    // JSON.
    text << in.rdbuf();
    // Passes a copy of the captured API, so running the command again starts from the same values.
    auto filled = FillFromOpenAPI(text.str(), api);
    if (!filled) return filled.error();
    // A failed commit is the error, not a success.
    auto saved =
        storage::core::WithTx(platform::Context::Background(), "commands read openapi",
                              [&](storage::core::Tx& tx) { return storage::core::SaveCallingApi(tx, *filled); });
    if (!saved) return saved.error();
    // Runs in place, after the commit, so the new API is already stored by then. The message it
    // returns is not used.
    UpdateEnvoy()();
    return events::ReloadMsg{};
  };
}

}  // namespace qx::ui::commands

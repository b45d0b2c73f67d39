#include "internal/config/names/hashicorp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "platform/base/format.h"

namespace qx::config::names {
namespace {

using json = nlohmann::json;
using platform::ErrorKind;
using platform::Fail;
using platform::Sprintf;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

platform::Error DecodeError(std::string_view what, std::string_view detail) {
  return platform::Error(Sprintf("decoding %s: %s", what, detail), ErrorKind::kInvalidArgument);
}

platform::Result<json> Parse(std::string_view body, std::string_view what) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return std::unexpected(DecodeError(what, body.empty() ? "unexpected end of JSON input" : "invalid JSON"));
  }
  return j;
}

// Text members: null leaves the value as it is.
platform::Status Text(const json& v, std::string& out, std::string_view what, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(DecodeError(what, Sprintf("%s is not a string", field)));
  out = v.get<std::string>();
  return {};
}

platform::Status Integer(const json& v, int64_t& out, std::string_view what, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    out = v.get<int64_t>();
    return {};
  }
  return std::unexpected(DecodeError(what, Sprintf("%s is not an integer", field)));
}

// A JSON list of objects decoded element by element; null is the empty list.
template <class T, class Fill>
platform::Result<std::vector<T>> DecodeList(std::string_view body, std::string_view what, Fill fill) {
  auto j = Parse(body, what);
  if (!j) return std::unexpected(j.error());
  std::vector<T> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return std::unexpected(DecodeError(what, "not a list"));
  for (const auto& el : *j) {
    T item{};
    if (!el.is_null()) {
      if (!el.is_object()) return std::unexpected(DecodeError(what, "list element is not an object"));
      for (const auto& [k, v] : el.items()) {
        if (auto s = fill(item, k, v); !s) return std::unexpected(s.error());
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

platform::Result<std::string> GetBody(const platform::Context& ctx, const platform::curl::Client& client,
                                      std::string url, std::vector<platform::curl::Header> headers) {
  auto r = client.Get(ctx, std::move(url), std::move(headers));
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

}  // namespace

platform::Result<std::vector<NomadAllocation>> DecodeNomadAllocations(std::string_view body) {
  constexpr std::string_view kWhat = "nomad allocations";
  return DecodeList<NomadAllocation>(body, kWhat, [&](NomadAllocation& a, const std::string& k, const json& v) {
    return EqualFold(k, "id") ? Text(v, a.ID, kWhat, "ID") : platform::Status{};
  });
}

platform::Result<std::vector<NomadService>> DecodeNomadServices(std::string_view body) {
  constexpr std::string_view kWhat = "nomad services";
  return DecodeList<NomadService>(body, kWhat, [&](NomadService& s, const std::string& k, const json& v) {
    if (EqualFold(k, "Address")) return Text(v, s.Address, kWhat, "Address");
    if (EqualFold(k, "Port")) return Integer(v, s.Port, kWhat, "Port");
    if (EqualFold(k, "ServiceName")) return Text(v, s.ServiceName, kWhat, "ServiceName");
    return platform::Status{};
  });
}

platform::Result<GetVaultKVStoreEntryResponse> DecodeVaultEntry(std::string_view body) {
  constexpr std::string_view kWhat = "vault secret";
  auto j = Parse(body, kWhat);
  if (!j) return std::unexpected(j.error());
  GetVaultKVStoreEntryResponse out;
  // Finds the member named `name` (without case) of an object; null objects have none.
  auto member = [&](const json& obj, std::string_view name, std::string_view field) -> platform::Result<const json*> {
    if (obj.is_null()) return nullptr;
    if (!obj.is_object()) return std::unexpected(DecodeError(kWhat, Sprintf("%s is not an object", field)));
    const json* found = nullptr;
    for (const auto& [k, v] : obj.items()) {
      if (EqualFold(k, name)) found = &v;  // the last matching member wins
    }
    return found;
  };
  auto outer = member(*j, "data", "the answer");
  if (!outer) return std::unexpected(outer.error());
  if (*outer == nullptr) return out;
  auto inner = member(**outer, "data", "data");
  if (!inner) return std::unexpected(inner.error());
  if (*inner == nullptr || (*inner)->is_null()) return out;
  if (!(*inner)->is_object()) return std::unexpected(DecodeError(kWhat, "data.data is not an object"));
  for (const auto& [k, v] : (*inner)->items()) {
    std::string value;
    if (auto s = Text(v, value, kWhat, Sprintf("data.data.%s", k)); !s) return std::unexpected(s.error());
    out.Data.Data[k] = std::move(value);
  }
  return out;
}

platform::Result<NomadService> LookupNomadService(const platform::Context& ctx, const platform::curl::Client& client,
                                                  std::string_view base, std::string_view job,
                                                  std::string_view service) {
  const std::vector<platform::curl::Header> headers = {{"Content-Type", "application/json"}};
  const std::string filter = Sprintf("TaskGroup matches \"%s\" and ClientStatus matches \"running\"", job);
  auto list =
      GetBody(ctx, client, Sprintf("%s/v1/allocations?filter=%s", base, platform::curl::QueryEscape(filter)), headers);
  if (!list) return std::unexpected(list.error());
  auto allocations = DecodeNomadAllocations(*list);
  if (!allocations) return std::unexpected(allocations.error());
  if (allocations->empty()) return Fail(Sprintf("no allocation is found for job %s", job), ErrorKind::kNotFound);

  // The id comes from Nomad's answer: escaped so that it stays one path segment.
  const std::string id = platform::curl::PathEscape(allocations->front().ID);
  auto body = GetBody(ctx, client, Sprintf("%s/v1/allocation/%s/services", base, id), headers);
  if (!body) return std::unexpected(body.error());
  auto services = DecodeNomadServices(*body);
  if (!services) return std::unexpected(services.error());
  if (service.empty()) {
    if (services->empty()) return Fail(Sprintf("no service is found for job %s", job), ErrorKind::kNotFound);
    return services->front();
  }
  for (const auto& s : *services) {
    if (s.ServiceName == service) return s;
  }
  return Fail(Sprintf("no service %s is found for job %s", service, job), ErrorKind::kNotFound);
}

platform::Result<std::string> ReadVaultEntry(const platform::Context& ctx, const platform::curl::Client& client,
                                             std::string_view base, std::string_view token, std::string_view engine,
                                             std::string_view name, std::string_view key) {
  // Each segment stays one path segment; the engine keeps its own "/".
  std::string engine_path;
  for (size_t start = 0;;) {
    const size_t slash = engine.find('/', start);
    engine_path += platform::curl::PathEscape(engine.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    engine_path += '/';
    start = slash + 1;
  }
  const std::string url = Sprintf("%s/v1/%s/data/%s", base, engine_path, platform::curl::PathEscape(name));
  auto body = GetBody(ctx, client, url,
                      {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}});
  if (!body) return std::unexpected(body.error());
  auto entry = DecodeVaultEntry(*body);
  if (!entry) return std::unexpected(entry.error());
  const auto& data = entry->Data.Data;
  if (key.empty()) {
    if (data.empty()) return Fail("key not found in secret", ErrorKind::kNotFound);
    return data.begin()->second;
  }
  auto it = data.find(std::string(key));
  if (it == data.end()) return Fail("key not found in secret", ErrorKind::kNotFound);
  return it->second;
}

}  // namespace qx::config::names

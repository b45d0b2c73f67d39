#pragma once
// The Nomad and Vault HTTP exchanges of resolution and the decoding of their answers.
// Inside the names directory only.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/curl/client.h"

namespace qx::config::names {

// One element of Nomad's allocation list. JSON member names are matched without case, as
// are those of the records below; other members are ignored.
struct NomadAllocation {
  std::string ID;  // "id"
};

// One element of the service list of an allocation.
struct NomadService {
  std::string Address;      // "Address"
  int64_t Port = 0;         // "Port"
  std::string ServiceName;  // "ServiceName"
};

// Vault's answer to a KV version 2 read: {"data": {"data": {key: text, ...}}}.
struct GetVaultKVStoreEntryResponse {
  struct Inner {
    std::map<std::string, std::string> Data;  // "data"; every value must be text
  };
  Inner Data;  // "data"
};

// JSON lists and objects with the decoding rules above; "null" gives the empty value.
platform::Result<std::vector<NomadAllocation>> DecodeNomadAllocations(std::string_view body);
platform::Result<std::vector<NomadService>> DecodeNomadServices(std::string_view body);
platform::Result<GetVaultKVStoreEntryResponse> DecodeVaultEntry(std::string_view body);

// The service of the job's first running allocation: the one named `service`, or the
// first when `service` is empty. Two GETs on `base` with the caller's context; the HTTP
// status is not examined. Errors: transport and decoding errors, "no allocation is found
// for job %s", "no service %s is found for job %s", "no service is found for job %s".
platform::Result<NomadService> LookupNomadService(const platform::Context& ctx, const platform::curl::Client& client,
                                                  std::string_view base, std::string_view job,
                                                  std::string_view service);

// The entry `key` (any entry when empty) of secret `name` in KV version 2 engine `engine`.
// Errors: transport and decoding errors, "key not found in secret".
platform::Result<std::string> ReadVaultEntry(const platform::Context& ctx, const platform::curl::Client& client,
                                             std::string_view base, std::string_view token, std::string_view engine,
                                             std::string_view name, std::string_view key);

}  // namespace qx::config::names

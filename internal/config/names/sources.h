#pragma once
// What backend and secret resolution reads from the rest of the process: the configuration
// database (one labelled read-only transaction at a time), the process-wide address and
// secret caches, and the terminal UI's message bus. The storage layer implements these;
// tests use in-memory fakes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qx::config::names {

// One open read-only transaction of the configuration database: the operations of the
// configuration store bound to it. Destroying it closes the transaction (CloseReadOnly).
// Used by one thread at a time.
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // ListCallingApis / ListServingApis: every API in id order, or the first read error.
  virtual platform::Result<std::vector<config::CallingApi>> ListCallingApis() = 0;
  virtual platform::Result<std::vector<config::ServingApi>> ListServingApis() = 0;
  // GetCallingApi / GetSecret: a missing id is an error.
  virtual platform::Result<config::CallingApi> GetCallingApi(std::string_view id) = 0;
  virtual platform::Result<config::Secret> GetSecret(std::string_view id) = 0;
  // GetOAuthSessionSecret: the access token of the provider's credential in the session.
  virtual platform::Result<std::string> GetOAuthSessionSecret(std::string_view session_id,
                                                              std::string_view provider) = 0;
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // ReadOnlyConnection (context, label): the pool's error when no transaction can be had.
  virtual platform::Result<std::unique_ptr<ConfigReader>> ReadOnly(const platform::Context& ctx,
                                                                   std::string_view label) = 0;
};

// The address and secret caches: safe for concurrent use from any thread. A reader takes
// the Generation before it reads what it saves; a save with an older one stores nothing.
class ResolutionCache {
 public:
  virtual ~ResolutionCache() = default;
  virtual uint64_t Generation() = 0;
  virtual std::optional<std::string> GetAddress(std::string_view name) = 0;
  virtual void SaveAddress(std::string_view name, std::string value, uint64_t generation) = 0;
  virtual std::optional<std::string> GetSecret(std::string_view name) = 0;
  virtual void SaveSecret(std::string_view name, std::string value, uint64_t generation) = 0;
};

}  // namespace qx::config::names

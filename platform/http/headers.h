#pragma once
// Headers: a multi-valued map of HTTP header fields, kept in insertion order with keys in
// canonical capitalisation ("content-type" -> "Content-Type"). Used for request and
// response heads and for trailers. Not synchronised.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// "content-type" -> "Content-Type"; keys with characters outside a token are unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// The value as it may go on the wire: CR, LF and NUL become spaces, so a value taken
// from outside can neither end the field nor add fields of its own.
std::string WireHeaderValue(std::string_view value);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string_view key, std::string_view value);
  // Replaces every value of the key with one value.
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // The first value, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;  // keys canonical
};

}  // namespace platform::http

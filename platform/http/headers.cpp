/*
 * Keeps header fields in a vector searched from the front. Stored and looked-up keys both pass
 * through CanonicalHeaderKey, so plain string equality matches token names whatever their case.
 * Values are stored as given; WireHeaderValue is a separate step.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace platform::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A key with a space, say, keeps its case and so matches only that exact spelling.
  if (!std::all_of(key.begin(), key.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    // "x-REQUEST-id" becomes "X-Request-Id": a hyphen makes the next letter upper case.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string WireHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void Headers::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

// The field moves to the end. Neither view may point into entries_, as Del runs before Add copies
// them.
void Headers::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Headers::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == k; });
}

// An empty value looks the same as an absent key; Has tells them apart.
std::string Headers::Get(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  for (const auto& e : entries_) {
    if (e.first == k) return e.second;
  }
  return "";
}

bool Headers::Has(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == k; });
}

std::vector<std::string> Headers::Values(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.first == k) out.push_back(e.second);
  }
  return out;
}

}  // namespace platform::http

#pragma once
// Schema decoding: a BodySpec<T> lists the attributes and nested block types of one body
// and the fields of T they fill; Decode checks the body against it (unknown attributes and
// block types, required attributes, label counts, at-most-one blocks, value types) and
// reports every problem as a diagnostic. Field types: std::string, bool, integral types
// (range-checked), std::vector<std::string>, and std::optional of those (absent or null
// leaves the optional empty). Numbers, booleans and strings convert into one another where
// the text reads as the target type ("80" into a port, 5 into a text).
//
// Specs are immutable once built and may be shared between threads; a spec refers to the
// specs of its nested blocks by pointer, so those must outlive it.
//
//   BodySpec<Api> api;
//   api.Label("name", &Api::id).Attr("target", &Api::target, kRequired)
//      .Attr("port", &Api::port).Blocks("operation", &Api::operations, &operation_spec);
//   api_spec.Decode(file.body, out, diags);
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostics.h"

namespace platform::hcl {

inline constexpr bool kRequired = true;

// Value conversions behind the field decoders; false (with a diagnostic naming the
// attribute) when the value does not fit. A null value is an error here.
bool DecodeString(const Attribute& attr, std::string& out, Diagnostics& diags);
bool DecodeBool(const Attribute& attr, bool& out, Diagnostics& diags);
bool DecodeInteger(const Attribute& attr, int64_t min, int64_t max, int64_t& out, Diagnostics& diags);
bool DecodeStringList(const Attribute& attr, std::vector<std::string>& out, Diagnostics& diags);

namespace detail {

template <class F>
struct IsOptional : std::false_type {};
template <class F>
struct IsOptional<std::optional<F>> : std::true_type {};

template <class F>
bool DecodeField(const Attribute& attr, F& out, Diagnostics& diags) {
  if constexpr (IsOptional<F>::value) {
    if (attr.value.kind == Value::Kind::kNull) {
      out.reset();
      return true;
    }
    typename F::value_type v{};
    if (!DecodeField(attr, v, diags)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (std::same_as<F, std::string>) {
    return DecodeString(attr, out, diags);
  } else if constexpr (std::same_as<F, bool>) {
    return DecodeBool(attr, out, diags);
  } else if constexpr (std::integral<F>) {
    using L = std::numeric_limits<F>;
    constexpr int64_t kMax =
        static_cast<uint64_t>(L::max()) > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(L::max());
    int64_t v = 0;
    if (!DecodeInteger(attr, static_cast<int64_t>(L::min()), kMax, v, diags)) return false;
    out = static_cast<F>(v);
    return true;
  } else if constexpr (std::same_as<F, std::vector<std::string>>) {
    if (attr.value.kind == Value::Kind::kNull) {
      out.clear();
      return true;
    }
    return DecodeStringList(attr, out, diags);
  } else {
    static_assert(sizeof(F) == 0, "unsupported field type");
  }
}

// The schema-independent checks of one body; the typed parts come in as callbacks.
struct AttrRule {
  std::string name;
  bool required = false;
};
struct BlockRule {
  std::string type;
  bool at_most_one = false;
};
void CheckBody(const Body& body, const std::vector<AttrRule>& attrs, const std::vector<BlockRule>& blocks,
               Diagnostics& diags);
bool CheckLabels(const Block& block, const std::vector<std::string>& label_names, Diagnostics& diags);
const Attribute* FindAttribute(const Body& body, const std::string& name);

}  // namespace detail

template <class T>
class BodySpec {
 public:
  // The block's labels, in order, and the fields they fill.
  BodySpec& Label(std::string name, std::string T::*field) {
    label_names_.push_back(std::move(name));
    label_fields_.push_back(field);
    return *this;
  }

  template <class F>
  BodySpec& Attr(std::string name, F T::*field, bool required = false) {
    attr_rules_.push_back({name, required});
    attr_decoders_.push_back(
        [field](const Attribute& a, T& out, Diagnostics& d) { detail::DecodeField(a, out.*field, d); });
    return *this;
  }

  // Blocks of `type`, any number, appended in file order.
  template <class U>
  BodySpec& Blocks(std::string type, std::vector<U> T::*field, const BodySpec<U>* spec) {
    block_rules_.push_back({type, false});
    block_decoders_.push_back([field, spec](const Block& b, T& out, Diagnostics& d) {
      U item{};
      if (spec->DecodeBlock(b, item, d)) (out.*field).push_back(std::move(item));
    });
    return *this;
  }

  // At most one block of `type`.
  template <class U>
  BodySpec& OptionalBlock(std::string type, std::optional<U> T::*field, const BodySpec<U>* spec) {
    block_rules_.push_back({type, true});
    block_decoders_.push_back([field, spec](const Block& b, T& out, Diagnostics& d) {
      if ((out.*field).has_value()) return;  // the duplicate is already a diagnostic
      U item{};
      if (spec->DecodeBlock(b, item, d)) out.*field = std::move(item);
    });
    return *this;
  }

  // Decodes `body` into `out`; false when it added an error diagnostic.
  bool Decode(const Body& body, T& out, Diagnostics& diags) const {
    size_t before = diags.size();
    detail::CheckBody(body, attr_rules_, block_rules_, diags);
    for (size_t k = 0; k < attr_rules_.size(); ++k) {
      if (const Attribute* a = detail::FindAttribute(body, attr_rules_[k].name)) {
        attr_decoders_[k](*a, out, diags);
      }
    }
    for (const Block& b : body.blocks) {
      for (size_t k = 0; k < block_rules_.size(); ++k) {
        if (block_rules_[k].type == b.type) block_decoders_[k](b, out, diags);
      }
    }
    return diags.size() == before;
  }

  // Checks the labels, stores them, then decodes the body.
  bool DecodeBlock(const Block& block, T& out, Diagnostics& diags) const {
    if (!detail::CheckLabels(block, label_names_, diags)) return false;
    for (size_t k = 0; k < label_fields_.size(); ++k) out.*(label_fields_[k]) = block.labels[k];
    return Decode(block.body, out, diags);
  }

 private:
  std::vector<std::string> label_names_;
  std::vector<std::string T::*> label_fields_;
  std::vector<detail::AttrRule> attr_rules_;
  std::vector<std::function<void(const Attribute&, T&, Diagnostics&)>> attr_decoders_;
  std::vector<detail::BlockRule> block_rules_;
  std::vector<std::function<void(const Block&, T&, Diagnostics&)>> block_decoders_;
};

}  // namespace platform::hcl

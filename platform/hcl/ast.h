#pragma once
// The tree the HCL reader produces: a body of attributes and blocks whose attribute
// values are already evaluated (the reader knows no variables or functions, so every
// valid expression is a constant).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/hcl/diagnostics.h"

namespace platform::hcl {

// A number: exact when it is a whole number that fits in 64 bits, else a double.
struct Number {
  bool exact = true;
  int64_t integer = 0;
  double real = 0;

  static Number Int(int64_t v) { return Number{true, v, static_cast<double>(v)}; }
  static Number Real(double v);  // exact when v is whole and in range
  double AsDouble() const { return exact ? static_cast<double>(integer) : real; }
  // Decimal text: "42", "-7", "1.5".
  std::string String() const;
};

struct Value {
  enum class Kind { kInvalid, kNull, kBool, kNumber, kString, kTuple, kObject };

  Kind kind = Kind::kInvalid;  // kInvalid: the expression failed; a diagnostic says why
  bool boolean = false;
  Number number;
  std::string string;                                 // NFC text
  std::vector<Value> items;                           // tuple elements
  std::vector<std::pair<std::string, Value>> fields;  // object attributes, in source order
  Range range;
};

struct Attribute {
  std::string name;
  Value value;
  Range name_range;
  Range range;  // the whole "name = value"
};

struct Block;

// A body: a file's top level or the inside of a block's braces.
struct Body {
  std::vector<Attribute> attributes;  // in source order; names are unique
  std::vector<Block> blocks;          // in source order
  Range range;
  Range missing_item_range;  // where a diagnostic about a missing item points
};

struct Block {
  std::string type;
  std::vector<std::string> labels;
  std::vector<Range> label_ranges;
  Range type_range;
  Range open_brace_range;
  Body body;
  Range range;
};

struct File {
  Body body;
};

}  // namespace platform::hcl

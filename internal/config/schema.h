#pragma once
// The HCL and stored-JSON names of every configuration record, as data: one Record per
// record type with its fields in order (the order of HCL writing and of JSON keys). The HCL
// reader and writer use it to name attributes and blocks, to find required attributes,
// unknown names and block counts; config.h holds the same facts as comments.
//
//   const schema::Record& r = schema::kCallingApi;
//   for (const schema::Field& f : r.fields) ...   // "name", "target", "insecure", ...
#include <span>
#include <string_view>

namespace qx::config::schema {

enum class Kind {
  kAttribute,  // name = value
  kBlock,      // a nested block (its record is Field::record)
};

enum class Type {
  kText,      // std::string or std::optional<std::string>
  kPort,      // uint32_t (unsigned 32-bit)
  kInteger,   // int64_t (signed 64-bit)
  kFlag,      // bool
  kTextList,  // std::vector<std::string>, possibly optional
  kRecord,    // a block: one record, optional record, or a list of records
};

// When the HCL writer writes the field.
enum class Write {
  kAlways,    // always (a repeated block: one block per element)
  kPresent,   // when the optional value is present
  kNonEmpty,  // when present and not empty (text or list)
  kTrue,      // flag: when present and true
  kNonZero,   // integer: when present and not 0
};

// The stored JSON key's rule.
enum class Json {
  kNone,        // not stored (the Config's fields)
  kAlways,      // written even when empty
  kOmitAbsent,  // left out when the optional value is absent
  kOmitEmpty,   // left out when the text or list is empty
  kNullAbsent,  // null when the optional value is absent
};

struct Field {
  std::string_view name;  // member of the C++ record, e.g. "PublicKey"
  std::string_view hcl;   // attribute or block type, e.g. "public_key", "apply_header"
  Kind kind;
  Type type;
  bool required;            // attribute: must be present in HCL
  bool optional;            // absent differs from empty (a std::optional member)
  bool repeated;            // block: any number, read into a list in file order
  std::string_view record;  // block: the nested Record's name
  Write write;
  std::string_view json;  // stored key; empty for kNone
  Json json_rule;
};

struct Record {
  std::string_view name;     // "CallingApi"
  bool labelled;             // its block carries one label, the record's Id
  std::string_view id_json;  // JSON key of the Id ("id"); empty when unlabelled
  Json id_rule;              // kAlways, or kOmitEmpty for ApplyQuery
  std::span<const Field> fields;
};

extern const Record kConfig;  // the file body (no label)
extern const Record kUser;
extern const Record kCertificate;
extern const Record kACMEProvider;
extern const Record kSecret;
extern const Record kCallingApi;
extern const Record kApplyHeader;
extern const Record kApplyQuery;
extern const Record kJwtAuth;
extern const Record kApiOperation;
extern const Record kServingApi;
extern const Record kBasicAuth;
extern const Record kATProtoAuth;
extern const Record kAPIKeyAuth;
extern const Record kAPIKeyAuthority;
extern const Record kGrpcJsonTranscoder;
extern const Record kIngressHost;
extern const Record kOAuthClient;
extern const Record kOAuthClientParameter;
extern const Record kATProtoClient;
extern const Record kBlock;

// Every Record above, Config first.
std::span<const Record* const> All();
// The Record of that name, or null.
const Record* Find(std::string_view name);

}  // namespace qx::config::schema

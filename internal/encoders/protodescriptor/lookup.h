#pragma once
// Message types of recorded gRPC exchanges, found among the protobuf file descriptors that
// the operator stored in the configuration database (the descriptors table).
//
// Each call reads the stored rows through the reader it is given (one read-only
// transaction, labelled as below), builds a fresh registry and shares nothing with other
// calls; any thread. Database, registry and lookup errors are passed on unchanged.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace google::protobuf {
class Descriptor;
class DescriptorPool;
}  // namespace google::protobuf

namespace qx::encoders::protodescriptor {

// One row of the descriptors table: a file name and its serialized FileDescriptorProto.
struct DescriptorRow {
  std::string name;
  std::string value;
};

// Opens a read-only transaction of the configuration database labelled `label`, reads every
// row of the descriptors table ("SELECT name, value from descriptors order by name") and
// closes the transaction before returning. Supplied by the storage layer.
using DescriptorRowsReader = std::function<platform::Result<std::vector<DescriptorRow>>(std::string_view label)>;

// A registry of every message, enum, service and extension of the stored files, imports
// resolved among them. Keeps the descriptors it hands out alive.
using TypeRegistry = std::shared_ptr<const google::protobuf::DescriptorPool>;

struct MethodMessage {
  TypeRegistry registry;                                     // owns `descriptor`
  const google::protobuf::Descriptor* descriptor = nullptr;  // null: no stored method matches
  bool streaming = false;  // client streaming for "request", server streaming otherwise
};

// The input message ("request") or output message (any other direction) of the method
// whose gRPC path is `method_path` ("/" package "." service "/" method). A path that
// matches no stored method gives no descriptor and no error. Transaction label:
// "lookup proto descriptor". Errors: the reader's, the registry's (missing import,
// duplicate name or symbol, invalid descriptor), and "failed to find <type>".
platform::Result<MethodMessage> LookupDescriptor(const DescriptorRowsReader& rows, std::string_view method_path,
                                                 std::string_view direction);

// The registry over all stored files, for resolving Any payloads and extensions when a
// message is printed as JSON. Transaction label: "proto type resolver".
platform::Result<TypeRegistry> TypeResolver(const DescriptorRowsReader& rows);

}  // namespace qx::encoders::protodescriptor

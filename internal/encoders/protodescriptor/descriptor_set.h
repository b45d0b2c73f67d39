#pragma once
// Assembling stored descriptor rows into one FileDescriptorSet. Brings in the protobuf
// descriptor messages: include from .cpp files only.
#include <google/protobuf/descriptor.pb.h>

#include <vector>

#include "internal/encoders/protodescriptor/lookup.h"
#include "platform/base/error.h"

namespace qx::encoders::protodescriptor {

// Decodes each row's value as a FileDescriptorProto and appends it in name order (rows are
// sorted by name, bytewise, as the table's "order by name" gives them). A value that does
// not decode ends the operation with "proto: cannot parse descriptor <name>".
platform::Result<google::protobuf::FileDescriptorSet> GetDescriptorSet(std::vector<DescriptorRow> rows);

// Builds a registry from the set, resolving each file's imports among the set's files.
// Errors (kind kInvalidArgument): a duplicate file name, an import that is not in the
// set, or the first error the registry reports for a file (a duplicate symbol, say).
platform::Result<TypeRegistry> BuildRegistry(const google::protobuf::FileDescriptorSet& set);

}  // namespace qx::encoders::protodescriptor

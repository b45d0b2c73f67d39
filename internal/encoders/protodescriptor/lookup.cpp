/*
 * Turns stored descriptor rows into a protobuf descriptor pool and finds message types in it. Both
 * public lookups read the rows through the caller's reader, decode them into one set and build a
 * new pool from it. The method search walks the set itself, and only the type name it finds is
 * resolved in the pool. The descriptor handed back points into that pool, so the two are returned
 * together.
 */
#include "internal/encoders/protodescriptor/lookup.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/encoders/protodescriptor/descriptor_set.h"
#include "platform/base/format.h"

namespace qx::encoders::protodescriptor {
namespace {

namespace pb = google::protobuf;
using platform::ErrorKind;
using platform::Fail;

// Keeps the first error the pool reports while building a file.
class FirstError : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    if (!first_) first_ = platform::Sprintf("%s: %s: %s", filename, element_name, message);
  }
  const std::optional<std::string>& first() const { return first_; }

 private:
  std::optional<std::string> first_;
};

struct Recorded {
  std::string type_name;
  bool streaming = false;
};

// Walks files, services and methods in order and records the chosen direction of the one
// whose gRPC path equals `path`.
std::optional<Recorded> FindMethod(const pb::FileDescriptorSet& set, std::string_view path,
                                   std::string_view direction) {
  const bool request = direction == "request";
  for (const auto& file : set.file()) {
    // Package "shop.v1" gives "/shop.v1.", which leaves "Cart/Add" of "/shop.v1.Cart/Add". Several
    // files can share a package, and "/shop." also fits that path, so a file without the service
    // only passes the search on to the next.
    const std::string prefix = "/" + file.package() + ".";
    if (!path.starts_with(prefix)) continue;
    const std::string_view in_file = path.substr(prefix.size());
    for (const auto& service : file.service()) {
      const std::string service_prefix = service.name() + "/";
      if (!in_file.starts_with(service_prefix)) continue;
      const std::string_view method_name = in_file.substr(service_prefix.size());
      for (const auto& method : service.method()) {
        if (method.name() != method_name) continue;
        return Recorded{request ? method.input_type() : method.output_type(),
                        request ? method.client_streaming() : method.server_streaming()};
      }
    }
  }
  return std::nullopt;
}

platform::Result<pb::FileDescriptorSet> ReadSet(const DescriptorRowsReader& rows, std::string_view label) {
  // Calling an empty std::function would throw, so a missing reader becomes an ordinary error.
  if (!rows) return Fail("no descriptor store is set up");
  auto read = rows(label);
  if (!read) return std::unexpected(read.error());
  return GetDescriptorSet(std::move(*read));
}

}  // namespace

platform::Result<pb::FileDescriptorSet> GetDescriptorSet(std::vector<DescriptorRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  pb::FileDescriptorSet set;
  for (const auto& row : rows) {
    if (!set.add_file()->ParseFromString(row.value)) {
      return Fail(platform::Sprintf("proto: cannot parse descriptor %s", row.name), ErrorKind::kInvalidArgument);
    }
  }
  return set;
}

platform::Result<TypeRegistry> BuildRegistry(const pb::FileDescriptorSet& set) {
  // Serves twice: it finds duplicates now, by the name inside the descriptor and not by the row's
  // name, and later tells a missing import from a cycle.
  std::set<std::string> names;
  for (const auto& file : set.file()) {
    if (!names.insert(file.name()).second) {
      return Fail(platform::Sprintf("file %q is stored more than once", file.name()), ErrorKind::kInvalidArgument);
    }
  }
  // A file is built once all of its imports are; the set's order need not follow them.
  auto pool = std::make_shared<pb::DescriptorPool>();
  std::vector<const pb::FileDescriptorProto*> pending;
  for (const auto& file : set.file()) pending.push_back(&file);
  // Each round builds the files whose imports are in the pool and keeps the rest. For a set of a
  // (imports b), b and c, the first round builds b and c and the second builds a.
  while (!pending.empty()) {
    std::vector<const pb::FileDescriptorProto*> waiting;
    for (const auto* file : pending) {
      // A file without imports is ready at once. The pool holds nothing but the set's files, so
      // even google/protobuf/any.proto has to be among them when it is imported.
      const bool ready = std::all_of(file->dependency().begin(), file->dependency().end(),
                                     [&](const std::string& dep) { return pool->FindFileByName(dep) != nullptr; });
      if (!ready) {
        waiting.push_back(file);
        continue;
      }
      FirstError errors;
      if (pool->BuildFileCollectingErrors(*file, &errors) == nullptr) {
        return Fail(errors.first().value_or(platform::Sprintf("%s: invalid descriptor", file->name())),
                    ErrorKind::kInvalidArgument);
      }
    }
    // Without this check a round that builds nothing would repeat forever.
    if (waiting.size() == pending.size()) {
      // No progress: an import is missing from the set (or the imports form a cycle).
      for (const auto* file : waiting) {
        // All waiting files are searched: if a imports b and b imports a file that is not stored,
        // a waits only on b, and the error must name b's import.
        for (const auto& dep : file->dependency()) {
          if (!names.contains(dep)) {
            return Fail(platform::Sprintf("%s: import %q is not a stored descriptor", file->name(), dep),
                        ErrorKind::kInvalidArgument);
          }
        }
      }
      return Fail(platform::Sprintf("%s: imports form a cycle", waiting.front()->name()), ErrorKind::kInvalidArgument);
    }
    pending = std::move(waiting);
  }
  return TypeRegistry(std::move(pool));
}

platform::Result<MethodMessage> LookupDescriptor(const DescriptorRowsReader& rows, std::string_view method_path,
                                                 std::string_view direction) {
  auto set = ReadSet(rows, "lookup proto descriptor");
  if (!set) return std::unexpected(set.error());
  // The whole registry is built before the path is looked up, so one stored file that does not
  // build fails the lookup even for a path that matches nothing.
  auto registry = BuildRegistry(*set);
  if (!registry) return std::unexpected(registry.error());

  auto found = FindMethod(*set, method_path, direction);
  if (!found || found->type_name.empty()) return MethodMessage{};
  std::string_view name = found->type_name;
  // A fully qualified type name in a descriptor has a leading dot, as in ".shop.v1.Item", while
  // the pool looks names up without it.
  if (name.starts_with('.')) name.remove_prefix(1);
  const pb::Descriptor* message = (*registry)->FindMessageTypeByName(std::string(name));
  if (message == nullptr) return Fail(platform::Sprintf("failed to find %s", name), ErrorKind::kNotFound);
  // Moving the shared pointer leaves the pool where it is, so `message` stays valid.
  return MethodMessage{std::move(*registry), message, found->streaming};
}

platform::Result<TypeRegistry> TypeResolver(const DescriptorRowsReader& rows) {
  auto set = ReadSet(rows, "proto type resolver");
  if (!set) return std::unexpected(set.error());
  return BuildRegistry(*set);
}

}  // namespace qx::encoders::protodescriptor

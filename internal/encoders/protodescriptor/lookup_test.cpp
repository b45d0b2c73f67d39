/*
 * Runs descriptor lookup against rows held in memory: a compiled descriptor set is cut into one
 * row per file, a reader callback serves the rows, and LookupDescriptor, TypeResolver or
 * GetDescriptorSet must build the right answer from them. Valid rows come from SchemaRows, and the
 * refused sets are that same schema with a row added, removed or repeated. The tests keep two
 * outcomes apart: a path that matches no method succeeds with a null descriptor, while a set that
 * cannot be built is an error.
 */
#include "internal/encoders/protodescriptor/lookup.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/encoders/protodescriptor/descriptor_set.h"

namespace qx::encoders::protodescriptor {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;

// The rows protoc's set for testdata/lookup/v1/lookup.proto gives: the schema, its types
// file and the imported well-known timestamp file.
std::vector<DescriptorRow> SchemaRows() {
  // The path is a macro not defined here, so the build has to supply it. Binary mode keeps the
  // wire bytes from newline translation. Empty input also parses, as a set with no files, so the
  // row count asserted in the first test is what shows that the schema was really read.
  std::ifstream in(QX_LOOKUP_DESCRIPTOR_SET, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  pb::FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromString(buf.str()));
  std::vector<DescriptorRow> rows;
  // A row holds one file's descriptor under that file's name, so each file is serialized again by
  // itself.
  for (const auto& f : set.file()) rows.push_back({f.name(), f.SerializeAsString()});
  std::reverse(rows.begin(), rows.end());  // not in name order: the reader's order must not matter
  return rows;
}

// In-memory replacement for the descriptor table. The rows are read when the reader is called, not
// when it is made, so a test may change them between lookups; the labels pile up over all calls in
// order.
struct FakeTable {
  std::vector<DescriptorRow> rows;
  std::vector<std::string> labels;
  DescriptorRowsReader Reader() {
    // The callback holds a pointer to this object, so the table must stay in place for as long as
    // a reader made from it is used. Rows are returned as a copy.
    return [this](std::string_view label) -> platform::Result<std::vector<DescriptorRow>> {
      labels.emplace_back(label);
      return rows;
    };
  }
};

// Gives a default, empty descriptor when no row has the name. Should the name occur twice, the
// last row wins, because each parse first clears the message.
pb::FileDescriptorProto File(const std::vector<DescriptorRow>& rows, const std::string& name) {
  pb::FileDescriptorProto f;
  for (const auto& r : rows) {
    if (r.name == name) {
      EXPECT_TRUE(f.ParseFromString(r.value));
    }
  }
  return f;
}

// Each method path and direction of the schema gives its message and streaming flag;
// paths that only resemble a method give nothing.
TEST(LookupDescriptor, FindsMessagesOfStoredMethods) {
  FakeTable table{SchemaRows()};
  ASSERT_EQ(table.rows.size(), 3u);
  struct Case {
    std::string path, direction, message;  // message empty: no descriptor
    bool streaming;
  };
  // Watch streams only its response and Upload only its request, so a lookup that ignored the
  // direction would get one of their flags wrong. The near misses each change one thing, such as
  // the case of "get" or the package shortened to "lookup".
  const Case cases[] = {
      {"/lookup.v1.Lookup/Get", "request", "lookup.v1.GetRequest", false},
      {"/lookup.v1.Lookup/Get", "response", "lookup.v1.GetReply", false},
      {"/lookup.v1.Lookup/Watch", "request", "lookup.v1.GetRequest", false},
      {"/lookup.v1.Lookup/Watch", "response", "lookup.v1.Chunk", true},
      {"/lookup.v1.Lookup/Upload", "request", "lookup.v1.Chunk", true},
      {"/lookup.v1.Lookup/Upload", "response", "lookup.v1.GetReply", false},
      {"/lookup.v1.Lookup/Get/", "request", "", false},  // trailing "/"
      {"/lookup.v1.Lookup/get", "request", "", false},
      {"/lookup.v1.Lookup/", "request", "", false},
      {"/lookup.v1.Lookup", "request", "", false},
      {"lookup.v1.Lookup/Get", "request", "", false},
      {"/lookup.Lookup/Get", "request", "", false},
      {"/lookup.v1.Other/Get", "request", "", false},
      {"", "request", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.direction);
    auto r = LookupDescriptor(table.Reader(), c.path, c.direction);
    // Asserted before the descriptor is looked at, since a path without a match must still be a
    // success.
    ASSERT_TRUE(r) << r.error().message();
    if (c.message.empty()) {
      EXPECT_EQ(r->descriptor, nullptr);
    } else {
      ASSERT_NE(r->descriptor, nullptr);
      EXPECT_EQ(r->descriptor->full_name(), c.message);
    }
    EXPECT_EQ(r->streaming, c.streaming);
  }
  EXPECT_EQ(table.labels.front(), "lookup proto descriptor");

  // The descriptor outlives the call: the result keeps its registry.
  auto kept = LookupDescriptor(table.Reader(), "/lookup.v1.Lookup/Get", "response");
  ASSERT_TRUE(kept && kept->descriptor);
  // With the rows gone, the next line follows a field to a type from another file, so both files'
  // descriptors have to be alive through the result alone.
  table.rows.clear();
  EXPECT_EQ(kept->descriptor->FindFieldByName("updated")->message_type()->full_name(), "google.protobuf.Timestamp");
}

// No stored descriptors, or a file without a package, match nothing and fail nothing.
TEST(LookupDescriptor, EmptyTableAndEmptyPackageMatchNothing) {
  FakeTable empty;
  auto none = LookupDescriptor(empty.Reader(), "/lookup.v1.Lookup/Get", "request");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->descriptor, nullptr);

  // A complete file except for its package. The leading dot in ".Msg" makes the type name
  // absolute, so it resolves at the root, and the null descriptor below comes from the absent
  // package, not from a broken type.
  pb::FileDescriptorProto bare;
  bare.set_name("bare.proto");
  bare.set_syntax("proto3");
  bare.add_message_type()->set_name("Msg");
  auto* m = bare.add_service();
  m->set_name("Bare");
  auto* method = m->add_method();
  method->set_name("Get");
  method->set_input_type(".Msg");
  method->set_output_type(".Msg");
  FakeTable table{{{"bare.proto", bare.SerializeAsString()}}};
  auto r = LookupDescriptor(table.Reader(), "/Bare/Get", "request");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->descriptor, nullptr);
}

// A set the registry refuses makes every lookup fail with the registry's error; the
// reader's own error passes unchanged.
TEST(LookupDescriptor, RegistryAndReaderErrorsFailEveryLookup) {
  const auto schema = SchemaRows();
  auto copy = File(schema, "lookup/v1/lookup.proto");
  copy.set_name("lookup/v1/copy.proto");  // same package, same service
  // Without its enums the copy adds no enum clash of its own; the expected error names the
  // service.
  copy.clear_enum_type();
  auto without_types = schema;
  std::erase_if(without_types, [](const auto& r) { return r.name == "lookup/v1/types.proto"; });

  struct Case {
    const char* name;
    std::vector<DescriptorRow> rows;
    std::string error;
  };
  // Works on a copy of the schema rows, so one case's extra row does not leak into the next.
  auto with = [&](std::vector<DescriptorRow> extra) {
    auto rows = schema;
    rows.insert(rows.end(), extra.begin(), extra.end());
    return rows;
  };
  const Case cases[] = {
      {"same service twice", with({{copy.name(), copy.SerializeAsString()}}), "lookup.v1.Lookup"},
      {"import not stored", without_types, "import \"lookup/v1/types.proto\" is not a stored descriptor"},
      {"file stored twice", with({schema.front()}), "is stored more than once"},
      {"value not a descriptor", with({{"junk.proto", "\xff\xff\xff"}}), "proto: cannot parse descriptor junk.proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTable table{c.rows};
    // The second path belongs to no method and would give a null descriptor on a valid set. Its
    // failure here shows that a refused set is reported whatever path is asked for.
    for (const char* path : {"/lookup.v1.Lookup/Get", "/nothing.Here/X"}) {
      auto r = LookupDescriptor(table.Reader(), path, "request");
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
    EXPECT_FALSE(TypeResolver(table.Reader()));
  }

  DescriptorRowsReader broken = [](std::string_view) -> platform::Result<std::vector<DescriptorRow>> {
    return platform::Fail("database is locked", platform::ErrorKind::kSqlite, 5);
  };
  auto r = LookupDescriptor(broken, "/lookup.v1.Lookup/Get", "request");
  ASSERT_FALSE(r);
  // Compared for equality, not as a substring, so a prefix added around the reader's error would
  // fail the test.
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_EQ(r.error().code(), 5);
}

// A method whose type is unknown is refused, and the error names the type.
TEST(LookupDescriptor, UnknownMethodTypeFails) {
  pb::FileDescriptorProto f;
  f.set_name("x.proto");
  f.set_package("x");
  auto* s = f.add_service();
  s->set_name("S");
  auto* m = s->add_method();
  m->set_name("M");
  // No row defines this type. The expected text below leaves out the leading dot, so it matches
  // the name written either way.
  m->set_input_type(".x.Missing");
  m->set_output_type(".x.Missing");
  FakeTable table{{{"x.proto", f.SerializeAsString()}}};
  auto r = LookupDescriptor(table.Reader(), "/x.S/M", "request");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("x.Missing"));
}

// The type registry knows every message and enum of the stored files, imports included.
TEST(TypeResolver, RegistersEveryStoredType) {
  FakeTable table{SchemaRows()};
  auto registry = TypeResolver(table.Reader());
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_NE((*registry)->FindMessageTypeByName("lookup.v1.GetReply"), nullptr);
  EXPECT_NE((*registry)->FindMessageTypeByName("google.protobuf.Timestamp"), nullptr);
  EXPECT_NE((*registry)->FindEnumTypeByName("lookup.v1.Kind"), nullptr);
  EXPECT_NE((*registry)->FindServiceByName("lookup.v1.Lookup"), nullptr);
  // Comparing the whole vector also proves that the reader ran exactly once.
  EXPECT_EQ(table.labels, std::vector<std::string>{"proto type resolver"});
}

// Rows become one set in name order whatever order they come in.
TEST(GetDescriptorSet, AppendsRowsInNameOrder) {
  // The rows arrive in reverse, so the expected order can come only from sorting: "google/" before
  // "lookup/", then "lookup.proto" before "types.proto".
  auto set = GetDescriptorSet(SchemaRows());
  ASSERT_TRUE(set) << set.error().message();
  std::vector<std::string> names;
  for (const auto& f : set->file()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"google/protobuf/timestamp.proto", "lookup/v1/lookup.proto",
                                             "lookup/v1/types.proto"}));
  auto empty = GetDescriptorSet({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->file_size(), 0);
}

}  // namespace
}  // namespace qx::encoders::protodescriptor

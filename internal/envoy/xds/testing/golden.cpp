/*
 * Turns protobuf messages into JSON text and compares it with files, or rewrites the files when
 * the environment asks for it. ExpectMatchesGolden goes a step beyond the text comparison and
 * parses the file back into a message. ExpectAnyTypeUrls and CheckAny call each other, which is
 * how the check descends through Anys packed inside other Anys.
 */
#include "internal/envoy/xds/testing/golden.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace qx::envoy::xds::testing {

namespace pb = google::protobuf;

std::string GoldenJson(const pb::Message& message) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  // ASSERT works only in functions returning void, so a failure is recorded here and the function
  // still returns `out`.
  EXPECT_TRUE(status.ok()) << status.ToString();
  return out;
}

namespace {

bool Updating() {
  const char* update = std::getenv("QX_UPDATE_GOLDEN");
  return update && std::string(update) == "1";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` is found at every position, so the loop would keep inserting.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again: replacing "a" by "aa" in "a" gives "aa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void ExpectMatchesGoldenText(const std::string& got, const std::string& path) {
  if (Updating()) {
    std::ofstream(path) << got;
    return;
  }
  ASSERT_TRUE(std::ifstream(path).good()) << "missing golden file " << path;
  EXPECT_EQ(got, ReadFile(path)) << "golden file " << path;
}

std::string DiscoveryJson(const std::vector<pb::Any>& resources) {
  ::envoy::service::discovery::v3::DiscoveryResponse r;
  for (const auto& a : resources) *r.add_resources() = a;
  ExpectAnyTypeUrls(r);
  std::string text = GoldenJson(r);
  // The run directory goes first: should it lie inside the instance directory, the other order
  // would replace its leading part and "$RUN" would not appear.
  Replace(text, base::RunDirectory(), "$RUN");
  Replace(text, base::BaseDirectory(), "$INSTANCE");
  return text;
}

void ExpectMatchesGolden(const pb::Message& message, const std::string& path) {
  // A failed ASSERT leaves only the called function, so the steps below still run; a missing file
  // then reads as empty text and fails to parse.
  ExpectMatchesGoldenText(GoldenJson(message), path);
  if (Updating()) return;
  std::unique_ptr<pb::Message> back(message.New());
  auto status = pb::util::JsonStringToMessage(ReadFile(path), back.get());
  ASSERT_TRUE(status.ok()) << path << ": " << status.ToString();
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(message, *back)) << path << " does not parse back";
}

namespace {

void CheckAny(const pb::Any& any) {
  const std::string prefix = "type.googleapis.com/";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(any.type_url().rfind(prefix, 0), 0u) << any.type_url();
  const std::string name = any.type_url().substr(prefix.size());
  // The generated pool knows just the types whose generated code is linked into the binary, so a
  // type that is not linked is reported as unknown.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  ASSERT_NE(d, nullptr) << "unknown type " << name;
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<pb::Message> inner(proto->New());
  ASSERT_TRUE(inner->ParseFromString(any.value())) << name;
  ExpectAnyTypeUrls(*inner);
}

}  // namespace

void ExpectAnyTypeUrls(const pb::Message& message) {
  if (message.GetDescriptor()->full_name() == "google.protobuf.Any") {
    pb::Any any;
    any.CopyFrom(message);
    CheckAny(any);
    return;
  }
  const pb::Reflection* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists only fields that are set, so absent submessages are not visited. A map field counts as
  // repeated, and its values are reached through the entry messages.
  r->ListFields(message, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(message, f); ++i) ExpectAnyTypeUrls(r->GetRepeatedMessage(message, f, i));
    } else {
      ExpectAnyTypeUrls(r->GetMessage(message, f));
    }
  }
}

}  // namespace qx::envoy::xds::testing

#pragma once
// Test support for Envoy configuration: golden-file comparison in the protobuf JSON
// mapping and a check of every Any's type URL. GoogleTest assertions; test code only.
#include <string>

#include <vector>

namespace google::protobuf {
class Any;
class Message;
}  // namespace google::protobuf

namespace qx::envoy::xds::testing {

// The message as indented JSON with the published field names.
std::string GoldenJson(const google::protobuf::Message& message);

// Compares GoldenJson(message) with the file (relative to the test's working directory)
// and checks that the file parses back into an equal message. With QX_UPDATE_GOLDEN=1 in
// the environment the file is written instead.
void ExpectMatchesGolden(const google::protobuf::Message& message, const std::string& path);

// Compares the text with the file, or writes the file with QX_UPDATE_GOLDEN=1.
void ExpectMatchesGoldenText(const std::string& got, const std::string& path);

// The resources as one discovery response in indented JSON (every Any checked), with the
// run and instance directories replaced by "$RUN" and "$INSTANCE" so that the text is the
// same on every run. Requires base::Setup.
std::string DiscoveryJson(const std::vector<google::protobuf::Any>& resources);

// Every Any in the message (at any depth, also inside other Anys) carries
// "type.googleapis.com/" + the full name of a known type and decodes as that type.
void ExpectAnyTypeUrls(const google::protobuf::Message& message);

}  // namespace qx::envoy::xds::testing

#pragma once
// Syntax checks of ATProto identifiers: DIDs ("did:plc:…", "did:web:…") and handles (DNS
// names such as "alice.example.com").
//
// Both take the text as typed and return it unchanged on success: no trimming, no case
// folding (a caller strips a leading "@" first). Stateless apart from two patterns compiled
// once; any thread.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qx::auth::atproto::syntax {

// Error kind kInvalidArgument: "expected DID, got empty string", "DID is too long (2048
// chars max)", "DID syntax didn't validate via regex".
platform::Result<std::string> ParseDID(std::string_view text);

// Error kind kInvalidArgument: "expected handle, got empty string", "handle is too long
// (253 chars max)", "handle syntax didn't validate via regex: <text>".
platform::Result<std::string> ParseHandle(std::string_view text);

}  // namespace qx::auth::atproto::syntax

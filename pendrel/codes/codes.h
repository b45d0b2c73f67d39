#pragma once
// gRPC status codes and their names.
#include <cstdint>
#include <string>

namespace pendrel::codes {

using Code = uint32_t;

inline constexpr Code OK = 0;
inline constexpr Code Canceled = 1;
inline constexpr Code Unknown = 2;
inline constexpr Code InvalidArgument = 3;
inline constexpr Code DeadlineExceeded = 4;
inline constexpr Code NotFound = 5;
inline constexpr Code AlreadyExists = 6;
inline constexpr Code PermissionDenied = 7;
inline constexpr Code ResourceExhausted = 8;
inline constexpr Code FailedPrecondition = 9;
inline constexpr Code Aborted = 10;
inline constexpr Code OutOfRange = 11;
inline constexpr Code Unimplemented = 12;
inline constexpr Code Internal = 13;
inline constexpr Code Unavailable = 14;
inline constexpr Code DataLoss = 15;
inline constexpr Code Unauthenticated = 16;
// Stands for a status that is not a number.
inline constexpr Code MaxCode = 17;

// "OK", "Canceled", ... ; 17 and above give "Unknown".
std::string Name(Code code);

}  // namespace pendrel::codes

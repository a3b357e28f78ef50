#pragma once
// Whether this build runs under AddressSanitizer or ThreadSanitizer. Tests skip
// third-party plug-ins there: their code is not ours to check.

namespace orvane::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace orvane::test

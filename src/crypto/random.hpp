// Draws from OpenSSL's CSPRNG (RAND_bytes: its generators are per thread and
// reseeded in a child after fork), with rejection sampling, so every value is
// uniform.
#pragma once

#include <cstdint>
#include <string>

namespace keltra::crypto {

// Uniform in [low, high], both included. Throws Error(Value) if the CSPRNG fails
// or if low > high.
std::uint32_t random_between(std::uint32_t low, std::uint32_t high);

// `count` characters drawn uniformly from a-z, A-Z, 0-9.
std::string random_alphanumeric(std::size_t count);

}  // namespace keltra::crypto

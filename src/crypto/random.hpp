// Draws from the CSPRNG, through this thread's pool of random bytes
// (random_pool.hpp), with rejection sampling, so every value is uniform.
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

// One owning pointer for every C library handle: `Owned<T, free_function>`
// frees its object with that function on every exit path, a throw included.
#pragma once

#include <memory>

namespace keltra {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace keltra

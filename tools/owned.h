// Owning pointers for the library's create/destroy pairs.
#pragma once

#include <memory>

template <typename T, void (*Destroy)(T *)>
struct DestroyWith {
    void operator()(T * p) const { Destroy(p); }
};

// Releases the object with Destroy unless release() hands it on.
template <typename T, void (*Destroy)(T *)>
using Owned = std::unique_ptr<T, DestroyWith<T, Destroy>>;

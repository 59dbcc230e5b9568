// The dav1d decoding adapter, as the codec registry sees it.
#pragma once

#include "codec/codec.h"

// Gives a freshly created codec record the dav1d adapter's private state and operations.
// False when the state cannot be allocated.
kestBool kestDav1dCodecAttach(kestCodec * codec);

// Alpha premultiplication of interleaved RGB images: the accelerated hook the public
// operations offer the work to before running their own loops.
#pragma once

#include "kest/kest.h"

// Accelerated (un)premultiplication. KEST_RESULT_NOT_IMPLEMENTED means "not handled here, run
// the built-in loops"; any other answer is the operation's result. No backend is built in.
kestResult kestAcceleratedPremultiplyAlpha(kestRGBImage * rgb);
kestResult kestAcceleratedUnpremultiplyAlpha(kestRGBImage * rgb);

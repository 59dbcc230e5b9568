// `kest decode --headroom`: the rendition of an image with a gain map for a display of a given
// HDR headroom, as a 16-bit picture in the chosen transfer function.
#pragma once

#include <cstdint>

#include "kest/kest.h"
#include "picture.h"

struct HeadroomSettings {
    float headroom = 0.0f; // log2 of the display's peak over SDR white
    uint16_t transferCharacteristics = 16; // of the output (PQ unless asked otherwise)
    int threads = 1;
};

// Applies image's decoded gain map. The picture is 16-bit RGB (RGBA with alpha), in the alternate
// rendition's primaries when the gain map names them, else the base's; *colorPrimaries receives
// them. Fails with the library's result and reason in diag.
kestResult convertForHeadroom(const kestImage & image,
                              const HeadroomSettings & settings,
                              RgbPicture * picture,
                              uint16_t * colorPrimaries,
                              kestDiagnostics * diag);

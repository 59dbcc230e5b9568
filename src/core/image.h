// Internal image helpers shared by the decoder, encoder and pixel code.
#pragma once

#include <cstdint>

#include "kest/kest.h"

// Sets the image defaults on a record that lives elsewhere (inside another record or on the
// stack): all zero, full range, unspecified CICP.
void kestImageSetDefaults(kestImage * image);

// Copies the scalar description (size, depth, format, range, CICP, clli, transforms), nothing else.
void kestImageCopyProperties(kestImage * dstImage, const kestImage * srcImage);

// Copies rows of already allocated planes.
void kestImageCopySamples(kestImage * dstImage, const kestImage * srcImage, kestPlanesFlags planes);

kestResult kestImagePushProperty(kestImage * image,
                                 const uint8_t boxtype[4],
                                 const uint8_t usertype[16],
                                 const uint8_t * data,
                                 size_t dataSize);

// True for the box types the library itself interprets or writes.
kestBool kestIsKnownBoxType(const uint8_t boxtype[4]);

// True for an RFC 4122 UUID: variant bits 10 and a version of 1 to 8.
kestBool kestIsValidUUID(const uint8_t uuid[16]);

// True when width x height exceeds sizeLimit pixels or a side exceeds a non-zero dimensionLimit.
// Width and height are non-zero.
kestBool kestDimensionsTooLarge(uint32_t width, uint32_t height, uint32_t sizeLimit, uint32_t dimensionLimit);

// Frees every opaque property payload and the list itself.
void kestImageClearProperties(kestImage * image);

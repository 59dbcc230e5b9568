// Exif helpers internal to the library.
#pragma once

#include "kest/kest.h"

// Derives the image's 'irot' and 'imir' transforms from the orientation tag of its own Exif
// payload. An unparsable payload leaves the transforms as they are; a payload without an
// orientation entry clears them. Other transform flags are kept.
void kestImageExtractExifOrientationToIrotImir(kestImage * image);

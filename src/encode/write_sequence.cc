// The 'moov' box of an image sequence.
#include "encode/write_file.h"

kestResult kestEncoderWriteMovie(kestEncoder * encoder, kestRWStream * s, const kestEncoderTimes * times)
{
    (void)encoder;
    (void)s;
    (void)times;
    // Image sequences are not written yet.
    return KEST_RESULT_NOT_IMPLEMENTED;
}

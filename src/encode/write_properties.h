// Item properties as the encoder writes them: each property is composed in a scratch buffer and
// either shared with an identical one already in 'ipco' or appended there.
#pragma once

#include "container/write_stream.h"
#include "encode/encoder.h"

// The properties already in 'ipco' and the scratch buffer the next one is composed in.
class kestPropertyDeduplicator
{
public:
    kestPropertyDeduplicator() = default;
    ~kestPropertyDeduplicator();
    kestPropertyDeduplicator(const kestPropertyDeduplicator &) = delete;
    kestPropertyDeduplicator & operator=(const kestPropertyDeduplicator &) = delete;

    kestResult init();
    // An empty scratch stream to write the next property into.
    kestRWStream * begin();
    // Associates the property in the scratch buffer with item: an identical property already
    // written to output is reused, otherwise it is appended to output with the next index.
    kestResult add(kestRWStream * output, kestEncoderItem * item, kestBool essential);

private:
    struct Written {
        uint8_t index;
        size_t offset;
        size_t size;
    };
    kestArray written_ = {};
    kestRWData scratch_ = {};
    kestRWStream stream_ = {};
    uint8_t count_ = 0;
};

// The single-box writers, also used directly for sample entries.
kestResult kestEncoderWriteConfigBox(kestRWStream * stream, const char * name, const kestCodecConfigurationBox * av1C);
kestResult kestEncoderWriteIccColr(kestRWStream * stream, const kestRWData * icc);
kestResult kestEncoderWriteNclxColr(kestRWStream * stream, const kestImage * image);
kestResult kestEncoderWritePasp(kestRWStream * stream, const kestPixelAspectRatioBox * pasp);
kestResult kestEncoderWriteClli(kestRWStream * stream, const kestContentLightLevelInformationBox * clli);
kestResult kestEncoderWriteClap(kestRWStream * stream, const kestCleanApertureBox * clap);
kestResult kestEncoderWriteIrot(kestRWStream * stream, const kestImageRotation * irot);
kestResult kestEncoderWriteImir(kestRWStream * stream, const kestImageMirror * imir);

// Writes every item's properties into 'ipco' (output) and fills the items' association lists.
kestResult kestEncoderWriteItemProperties(kestEncoder * encoder, kestRWStream * output);
// The 'ipma' box of the associations filled by kestEncoderWriteItemProperties.
kestResult kestEncoderWriteIpma(const kestEncoderData * data, kestRWStream * output);

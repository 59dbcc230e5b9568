/* A small application using the installed header and library. */
#include <kest/kest.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    static const uint8_t bytes[4] = { 1, 2, 3, 4 };
    kestImage * image;
    kestIO * io;
    kestROData view;
    kestResult result;
    kestDecoder * decoder;
    kestFileDescription * description = NULL;

    char headerVersion[32];
    snprintf(headerVersion, sizeof(headerVersion), "%d.%d.%d", KEST_VERSION_MAJOR, KEST_VERSION_MINOR, KEST_VERSION_PATCH);
    if (strcmp(kestVersion(), headerVersion) != 0 || kestVersionNumber() != KEST_VERSION) {
        fprintf(stderr, "library version %s (%u) differs from the header's %s\n", kestVersion(), (unsigned)kestVersionNumber(),
                headerVersion);
        return 1;
    }
    image = kestImageCreate(16, 8, 8, KEST_PIXEL_FORMAT_YUV420);
    if (!image) {
        return 1;
    }
    result = kestImageAllocatePlanes(image, KEST_PLANES_ALL);
    kestImageDestroy(image);
    if (result != KEST_RESULT_OK) {
        fprintf(stderr, "%s\n", kestResultToString(result));
        return 1;
    }
    io = kestIOCreateMemoryReader(bytes, sizeof(bytes));
    if (!io) {
        return 1;
    }
    result = io->read(io, 0, 1, 10, &view);
    kestIODestroy(io);
    if (result != KEST_RESULT_OK || view.size != 3 || view.data[0] != 2) {
        return 1;
    }
    /* Nothing parsed yet: nothing to describe. */
    decoder = kestDecoderCreate();
    if (!decoder) {
        return 1;
    }
    result = kestDecoderDescribeFile(decoder, &description);
    kestDecoderDestroy(decoder);
    kestFileDescriptionDestroy(description);
    if (result != KEST_RESULT_NO_CONTENT) {
        return 1;
    }
    printf("libkest %s\n", kestVersion());
    return 0;
}

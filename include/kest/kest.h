/*
 * libkest: read and write AVIF images.
 *
 * This is the whole public interface of the library: a plain C99 header over a C++ core.
 * Every exported function is declared here with KEST_API; nothing else is exported.
 *
 * How the records grow without breaking applications built against an earlier 2.x header:
 * - Records the library allocates (kestImage, kestGainMap, kestDecoder, kestEncoder, and the
 *   kestIO of kestIOCreateMemoryReader/kestIOCreateFileReader) come only from their create
 *   functions; new fields are added at their end, so never declare them on the stack, copy them by
 *   value or use sizeof on them.
 * - Records the caller allocates and the library reads (kestRGBImage, a custom kestIO) end in
 *   reserved space. A new field takes reserved words of its own size at the start of that space,
 *   so the record's size and the offsets of its other fields never change within a major
 *   version. Zero-fill such a record before setting its fields (kestRGBImageSetDefaults does this
 *   for kestRGBImage): a zero in a field added later keeps the behaviour of the earlier version.
 * - The small value records (fractions, rectangles, kestImageTiming, kestExtent, kestIOStats,
 *   kestPixelFormatInfo, kestCleanApertureBox...) never change within a major version.
 * - Constants keep their values; new ones take unused values.
 * Any other change to the binary interface raises KEST_VERSION_MAJOR and with it the soname.
 */
#ifndef KEST_KEST_H
#define KEST_KEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(KEST_DLL)
#if defined(KEST_BUILDING_LIBRARY)
#define KEST_API __declspec(dllexport)
#else
#define KEST_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KEST_API __attribute__((visibility("default")))
#else
#define KEST_API
#endif

/* ------------------------------------------------------------------------------------------ */
/* Version                                                                                     */
/* ------------------------------------------------------------------------------------------ */

/* The library's version, written here and nowhere else: the build reads these three lines for
 * the package version and the soname. The major version changes whenever the binary interface
 * changes incompatibly. */
#define KEST_VERSION_MAJOR 2
#define KEST_VERSION_MINOR 1
#define KEST_VERSION_PATCH 0
/* The version as one number that grows with every release: 2.0.0 is 2000000, 2.1.3 is 2001003. */
#define KEST_VERSION (KEST_VERSION_MAJOR * 1000000 + KEST_VERSION_MINOR * 1000 + KEST_VERSION_PATCH)

/* ------------------------------------------------------------------------------------------ */
/* Results, booleans, diagnostics, memory and buffers                                          */
/* ------------------------------------------------------------------------------------------ */

typedef int32_t kestBool;
#define KEST_TRUE 1
#define KEST_FALSE 0

#define KEST_DIAGNOSTICS_ERROR_BUFFER_SIZE 256

typedef uint32_t kestResult;
enum {
    KEST_RESULT_OK = 0,
    KEST_RESULT_UNKNOWN_ERROR = 1,
    KEST_RESULT_INVALID_FTYP = 2,
    KEST_RESULT_NO_CONTENT = 3,
    KEST_RESULT_NO_YUV_FORMAT_SELECTED = 4,
    KEST_RESULT_REFORMAT_FAILED = 5,
    KEST_RESULT_UNSUPPORTED_DEPTH = 6,
    KEST_RESULT_ENCODE_COLOR_FAILED = 7,
    KEST_RESULT_ENCODE_ALPHA_FAILED = 8,
    KEST_RESULT_BMFF_PARSE_FAILED = 9,
    KEST_RESULT_MISSING_IMAGE_ITEM = 10,
    KEST_RESULT_DECODE_COLOR_FAILED = 11,
    KEST_RESULT_DECODE_ALPHA_FAILED = 12,
    KEST_RESULT_COLOR_ALPHA_SIZE_MISMATCH = 13,
    KEST_RESULT_ISPE_SIZE_MISMATCH = 14,
    KEST_RESULT_NO_CODEC_AVAILABLE = 15,
    KEST_RESULT_NO_IMAGES_REMAINING = 16,
    KEST_RESULT_INVALID_EXIF_PAYLOAD = 17,
    KEST_RESULT_INVALID_IMAGE_GRID = 18,
    KEST_RESULT_INVALID_CODEC_SPECIFIC_OPTION = 19,
    KEST_RESULT_TRUNCATED_DATA = 20,
    KEST_RESULT_IO_NOT_SET = 21,
    KEST_RESULT_IO_ERROR = 22,
    KEST_RESULT_WAITING_ON_IO = 23,
    KEST_RESULT_INVALID_ARGUMENT = 24,
    KEST_RESULT_NOT_IMPLEMENTED = 25,
    KEST_RESULT_OUT_OF_MEMORY = 26,
    KEST_RESULT_CANNOT_CHANGE_SETTING = 27,
    KEST_RESULT_INCOMPATIBLE_IMAGE = 28,
    KEST_RESULT_INTERNAL_ERROR = 29,
    KEST_RESULT_ENCODE_GAIN_MAP_FAILED = 30,
    KEST_RESULT_DECODE_GAIN_MAP_FAILED = 31,
    KEST_RESULT_INVALID_TONE_MAPPED_IMAGE = 32,
    KEST_RESULT_ENCODE_SAMPLE_TRANSFORM_FAILED = 33,
    KEST_RESULT_DECODE_SAMPLE_TRANSFORM_FAILED = 34
};

typedef uint32_t kestPixelFormat;
enum {
    KEST_PIXEL_FORMAT_NONE = 0,
    KEST_PIXEL_FORMAT_YUV444 = 1,
    KEST_PIXEL_FORMAT_YUV422 = 2,
    KEST_PIXEL_FORMAT_YUV420 = 3,
    KEST_PIXEL_FORMAT_YUV400 = 4
};

typedef struct kestPixelFormatInfo {
    kestBool monochrome;
    int32_t chromaShiftX;
    int32_t chromaShiftY;
} kestPixelFormatInfo;

typedef uint32_t kestProgressiveState;
enum {
    KEST_PROGRESSIVE_STATE_UNAVAILABLE = 0,
    KEST_PROGRESSIVE_STATE_AVAILABLE = 1,
    KEST_PROGRESSIVE_STATE_ACTIVE = 2
};

/* The first message recorded since the last clear; empty when none. */
typedef struct kestDiagnostics {
    char error[KEST_DIAGNOSTICS_ERROR_BUFFER_SIZE];
} kestDiagnostics;

/* Owned bytes: data is null exactly when size is 0. Release with kestRWDataFree. */
typedef struct kestRWData {
    uint8_t * data;
    uint64_t size;
} kestRWData;

/* Borrowed read-only bytes. */
typedef struct kestROData {
    const uint8_t * data;
    uint64_t size;
} kestROData;

/* The version of the library in use, as "major.minor.patch" and as a number comparable with
 * KEST_VERSION (which gives the version of the header an application was built with). */
KEST_API const char * kestVersion(void);
KEST_API uint32_t kestVersionNumber(void);
KEST_API const char * kestResultToString(kestResult result);
KEST_API const char * kestPixelFormatToString(kestPixelFormat format);
KEST_API const char * kestProgressiveStateToString(kestProgressiveState progressiveState);
KEST_API void kestGetPixelFormatInfo(kestPixelFormat format, kestPixelFormatInfo * info);
KEST_API void kestDiagnosticsClearError(kestDiagnostics * diag);

KEST_API void * kestAlloc(size_t size);
KEST_API void kestFree(void * p);

KEST_API kestResult kestRWDataRealloc(kestRWData * raw, size_t newSize);
KEST_API kestResult kestRWDataSet(kestRWData * raw, const uint8_t * data, size_t len);
KEST_API void kestRWDataFree(kestRWData * raw);

/* ------------------------------------------------------------------------------------------ */
/* Image record                                                                                */
/* ------------------------------------------------------------------------------------------ */

typedef uint32_t kestRange;
enum {
    KEST_RANGE_LIMITED = 0,
    KEST_RANGE_FULL = 1
};

typedef uint32_t kestChromaSamplePosition;
enum {
    KEST_CHROMA_SAMPLE_POSITION_UNKNOWN = 0,
    KEST_CHROMA_SAMPLE_POSITION_VERTICAL = 1,
    KEST_CHROMA_SAMPLE_POSITION_COLOCATED = 2,
    KEST_CHROMA_SAMPLE_POSITION_RESERVED = 3
};

typedef uint32_t kestPlanesFlags;
enum {
    KEST_PLANES_YUV = (1 << 0),
    KEST_PLANES_A = (1 << 1),
    KEST_PLANES_ALL = 0xFF
};

typedef uint32_t kestChannelIndex;
enum {
    KEST_CHAN_Y = 0,
    KEST_CHAN_U = 1,
    KEST_CHAN_V = 2,
    KEST_CHAN_A = 3
};

typedef uint32_t kestTransformFlags;
enum {
    KEST_TRANSFORM_NONE = 0,
    KEST_TRANSFORM_PASP = (1 << 0),
    KEST_TRANSFORM_CLAP = (1 << 1),
    KEST_TRANSFORM_IROT = (1 << 2),
    KEST_TRANSFORM_IMIR = (1 << 3)
};

/* ITU-T H.273 code points; 2 means unspecified. */
enum {
    KEST_COLOR_PRIMARIES_UNSPECIFIED = 2,
    KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED = 2,
    KEST_MATRIX_COEFFICIENTS_UNSPECIFIED = 2
};

typedef struct kestPixelAspectRatioBox {
    uint32_t hSpacing;
    uint32_t vSpacing;
} kestPixelAspectRatioBox;

typedef struct kestCleanApertureBox {
    uint32_t cleanApertureWidthN;
    uint32_t cleanApertureWidthD;
    uint32_t cleanApertureHeightN;
    uint32_t cleanApertureHeightD;
    uint32_t horizOffN;
    uint32_t horizOffD;
    uint32_t vertOffN;
    uint32_t vertOffD;
} kestCleanApertureBox;

/* Rotation by angle * 90 degrees anticlockwise, angle 0 to 3. */
typedef struct kestImageRotation {
    uint8_t angle;
} kestImageRotation;

typedef struct kestImageMirror {
    uint8_t axis;
} kestImageMirror;

typedef struct kestContentLightLevelInformationBox {
    uint16_t maxCLL;
    uint16_t maxPALL;
} kestContentLightLevelInformationBox;

typedef struct kestCropRect {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
} kestCropRect;

typedef struct kestSignedFraction {
    int32_t n;
    uint32_t d;
} kestSignedFraction;

typedef struct kestUnsignedFraction {
    uint32_t n;
    uint32_t d;
} kestUnsignedFraction;

/* An item property carried through decode and encode without interpretation. */
typedef struct kestImageItemProperty {
    uint8_t boxtype[4];
    uint8_t usertype[16];
    kestRWData boxPayload;
} kestImageItemProperty;

struct kestGainMap;

typedef struct kestImage {
    uint32_t width;
    uint32_t height;
    uint32_t depth;

    kestPixelFormat yuvFormat;
    kestRange yuvRange;
    kestChromaSamplePosition yuvChromaSamplePosition;
    uint8_t * yuvPlanes[3];
    uint32_t yuvRowBytes[3];
    kestBool imageOwnsYUVPlanes;

    uint8_t * alphaPlane;
    uint32_t alphaRowBytes;
    kestBool imageOwnsAlphaPlane;
    kestBool alphaPremultiplied;

    kestRWData icc;
    uint16_t colorPrimaries;
    uint16_t transferCharacteristics;
    uint16_t matrixCoefficients;

    kestContentLightLevelInformationBox clli;

    kestTransformFlags transformFlags;
    kestPixelAspectRatioBox pasp;
    kestCleanApertureBox clap;
    kestImageRotation irot;
    kestImageMirror imir;

    kestRWData exif;
    kestRWData xmp;

    kestImageItemProperty * properties;
    uint64_t numProperties;

    struct kestGainMap * gainMap;
} kestImage;

typedef struct kestGainMap {
    kestImage * image;

    kestSignedFraction gainMapMin[3];
    kestSignedFraction gainMapMax[3];
    kestUnsignedFraction gainMapGamma[3];
    kestSignedFraction baseOffset[3];
    kestSignedFraction alternateOffset[3];
    kestUnsignedFraction baseHdrHeadroom;
    kestUnsignedFraction alternateHdrHeadroom;
    kestBool useBaseColorSpace;

    kestRWData altICC;
    uint16_t altColorPrimaries;
    uint16_t altTransferCharacteristics;
    uint16_t altMatrixCoefficients;
    kestRange altYUVRange;
    uint32_t altDepth;
    uint32_t altPlaneCount;
    kestContentLightLevelInformationBox altCLLI;
} kestGainMap;

KEST_API kestImage * kestImageCreate(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat yuvFormat);
KEST_API kestImage * kestImageCreateEmpty(void);
KEST_API void kestImageDestroy(kestImage * image);

KEST_API kestBool kestImageUsesU16(const kestImage * image);
KEST_API uint32_t kestImagePlaneWidth(const kestImage * image, kestChannelIndex channel);
KEST_API uint32_t kestImagePlaneHeight(const kestImage * image, kestChannelIndex channel);
KEST_API uint8_t * kestImagePlane(const kestImage * image, kestChannelIndex channel);
KEST_API uint32_t kestImagePlaneRowBytes(const kestImage * image, kestChannelIndex channel);

KEST_API kestResult kestImageAllocatePlanes(kestImage * image, kestPlanesFlags planes);
KEST_API void kestImageFreePlanes(kestImage * image, kestPlanesFlags planes);
KEST_API kestResult kestImageCopy(kestImage * dstImage, const kestImage * srcImage, kestPlanesFlags planes);
KEST_API kestResult kestImageSetViewRect(kestImage * dstImage, const kestImage * srcImage, const kestCropRect * rect);
KEST_API void kestImageStealPlanes(kestImage * dstImage, kestImage * srcImage, kestPlanesFlags planes);
KEST_API kestBool kestImageIsOpaque(const kestImage * image);

KEST_API kestResult kestImageSetProfileICC(kestImage * image, const uint8_t * icc, size_t iccSize);
KEST_API kestResult kestImageSetMetadataXMP(kestImage * image, const uint8_t * xmp, size_t xmpSize);
KEST_API kestResult kestImageAddOpaqueProperty(kestImage * image,
                                               const uint8_t boxtype[4],
                                               const uint8_t * data,
                                               size_t dataSize);
KEST_API kestResult kestImageAddUUIDProperty(kestImage * image,
                                             const uint8_t uuid[16],
                                             const uint8_t * data,
                                             size_t dataSize);

KEST_API kestGainMap * kestGainMapCreate(void);
KEST_API void kestGainMapDestroy(kestGainMap * gainMap);

/* ------------------------------------------------------------------------------------------ */
/* RGB image record and pixel formats                                                          */
/* ------------------------------------------------------------------------------------------ */

typedef uint32_t kestRGBFormat;
enum {
    KEST_RGB_FORMAT_RGB = 0,
    KEST_RGB_FORMAT_RGBA = 1,
    KEST_RGB_FORMAT_ARGB = 2,
    KEST_RGB_FORMAT_BGR = 3,
    KEST_RGB_FORMAT_BGRA = 4,
    KEST_RGB_FORMAT_ABGR = 5,
    KEST_RGB_FORMAT_RGB_565 = 6,
    KEST_RGB_FORMAT_GRAY = 7,
    KEST_RGB_FORMAT_GRAYA = 8,
    KEST_RGB_FORMAT_AGRAY = 9,
    KEST_RGB_FORMAT_COUNT = 10
};

typedef uint32_t kestChromaUpsampling;
enum {
    KEST_CHROMA_UPSAMPLING_AUTOMATIC = 0,
    KEST_CHROMA_UPSAMPLING_FASTEST = 1,
    KEST_CHROMA_UPSAMPLING_BEST_QUALITY = 2,
    KEST_CHROMA_UPSAMPLING_NEAREST = 3,
    KEST_CHROMA_UPSAMPLING_BILINEAR = 4
};

typedef uint32_t kestChromaDownsampling;
enum {
    KEST_CHROMA_DOWNSAMPLING_AUTOMATIC = 0,
    KEST_CHROMA_DOWNSAMPLING_FASTEST = 1,
    KEST_CHROMA_DOWNSAMPLING_BEST_QUALITY = 2,
    KEST_CHROMA_DOWNSAMPLING_AVERAGE = 3,
    KEST_CHROMA_DOWNSAMPLING_SHARP_YUV = 4
};

typedef struct kestRGBImage {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    kestRGBFormat format;
    kestChromaUpsampling chromaUpsampling;
    kestChromaDownsampling chromaDownsampling;
    kestBool avoidAcceleratedPaths;
    kestBool ignoreAlpha;
    kestBool alphaPremultiplied;
    kestBool isFloat;
    int32_t maxThreads;

    uint8_t * pixels;
    uint32_t rowBytes;

    /* Zero; room for later settings (see the top of this header). */
    uint32_t reserved32[3];
    uint64_t reserved64[4];
} kestRGBImage;

KEST_API kestBool kestRGBFormatIsGray(kestRGBFormat format);
KEST_API kestBool kestRGBFormatHasAlpha(kestRGBFormat format);
KEST_API uint32_t kestRGBFormatChannelCount(kestRGBFormat format);
KEST_API uint32_t kestRGBImagePixelSize(const kestRGBImage * rgb);
KEST_API void kestRGBImageSetDefaults(kestRGBImage * rgb, const kestImage * image);
KEST_API kestResult kestRGBImageAllocatePixels(kestRGBImage * rgb);
KEST_API void kestRGBImageFreePixels(kestRGBImage * rgb);

/* ------------------------------------------------------------------------------------------ */
/* Input sources                                                                               */
/* ------------------------------------------------------------------------------------------ */

struct kestIO;

/* Releases the kestIO and everything it owns. */
typedef void (*kestIODestroyFunc)(struct kestIO * io);

/* Fetches up to size bytes at offset into out. The count may be smaller only where the source
 * ends. KEST_RESULT_WAITING_ON_IO means "not yet, ask again later". readFlags is always 0. */
typedef kestResult (*kestIOReadFunc)(struct kestIO * io, uint32_t readFlags, uint64_t offset, uint64_t size, kestROData * out);

/* Never set or called by the library; available to custom sources. */
typedef kestResult (*kestIOWriteFunc)(struct kestIO * io, uint32_t writeFlags, uint64_t offset, const uint8_t * data, size_t size);

typedef struct kestIO {
    kestIODestroyFunc destroy;
    kestIOReadFunc read;
    kestIOWriteFunc write;
    /* Expected total size in bytes; 0 when unknown. */
    uint64_t sizeHint;
    /* True when every view returned by read stays valid until the kestIO is destroyed. */
    kestBool persistent;
    void * data;

    /* Zero; room for later fields (see the top of this header). */
    uint64_t reserved[4];
} kestIO;

KEST_API kestIO * kestIOCreateMemoryReader(const uint8_t * data, size_t size);
KEST_API kestIO * kestIOCreateFileReader(const char * filename);
KEST_API void kestIODestroy(kestIO * io);

/* ------------------------------------------------------------------------------------------ */
/* Crop rectangle, clean aperture and fractions                                               */
/* ------------------------------------------------------------------------------------------ */

/* Exact conversions between a crop rectangle and a clean aperture of an imageW x imageH image.
 * They fail, with a "[Strict]" message in diag (cleared first, may be null), on any overflow,
 * negative or non-integer position, or rectangle outside the image. */
KEST_API kestBool kestCropRectFromCleanApertureBox(kestCropRect * cropRect,
                                                   const kestCleanApertureBox * clap,
                                                   uint32_t imageW,
                                                   uint32_t imageH,
                                                   kestDiagnostics * diag);
KEST_API kestBool kestCleanApertureBoxFromCropRect(kestCleanApertureBox * clap,
                                                   const kestCropRect * cropRect,
                                                   uint32_t imageW,
                                                   uint32_t imageH,
                                                   kestDiagnostics * diag);
/* True when the rectangle starts on a position that splits a subsampled chroma sample. */
KEST_API kestBool kestCropRectRequiresUpsampling(const kestCropRect * cropRect, kestPixelFormat yuvFormat);
/* As above, also refusing rectangles that would split chroma samples of yuvFormat. */
KEST_API kestBool kestCropRectConvertCleanApertureBox(kestCropRect * cropRect,
                                                      const kestCleanApertureBox * clap,
                                                      uint32_t imageW,
                                                      uint32_t imageH,
                                                      kestPixelFormat yuvFormat,
                                                      kestDiagnostics * diag);
KEST_API kestBool kestCleanApertureBoxConvertCropRect(kestCleanApertureBox * clap,
                                                      const kestCropRect * cropRect,
                                                      uint32_t imageW,
                                                      uint32_t imageH,
                                                      kestPixelFormat yuvFormat,
                                                      kestDiagnostics * diag);

/* Closest fraction by continued fractions; false for NaN or a value out of range (negative
 * values for the unsigned variant). */
KEST_API kestBool kestDoubleToSignedFraction(double v, kestSignedFraction * fraction);
KEST_API kestBool kestDoubleToUnsignedFraction(double v, kestUnsignedFraction * fraction);

/* ------------------------------------------------------------------------------------------ */
/* Exif metadata                                                                              */
/* ------------------------------------------------------------------------------------------ */

/* Offset of the TIFF header ("II*\0" or "MM\0*") within an Exif payload; the first match wins.
 * KEST_RESULT_INVALID_EXIF_PAYLOAD when there is none. */
KEST_API kestResult kestGetExifTiffHeaderOffset(const uint8_t * exif, size_t exifSize, uint64_t * offset);
/* Offset of the byte holding the orientation value (tag 274) of IFD0, or exifSize when the
 * payload has no valid orientation entry. KEST_RESULT_INVALID_EXIF_PAYLOAD when IFD0 cannot be
 * read. */
KEST_API kestResult kestGetExifOrientationOffset(const uint8_t * exif, size_t exifSize, uint64_t * offset);
/* Stores a copy of the payload in image->exif and sets the image's rotation and mirror from its
 * orientation. A payload whose orientation cannot be read is stored all the same and leaves the
 * transforms untouched. */
KEST_API kestResult kestImageSetMetadataExif(kestImage * image, const uint8_t * exif, size_t exifSize);

/* ------------------------------------------------------------------------------------------ */
/* Colour primaries, matrices and transfer functions                                          */
/* ------------------------------------------------------------------------------------------ */

/* ITU-T H.273 (CICP) code points, as held by the colorPrimaries, transferCharacteristics and
 * matrixCoefficients fields of kestImage. */
typedef uint16_t kestColorPrimaries;
typedef uint16_t kestTransferCharacteristics;
typedef uint16_t kestMatrixCoefficients;

/* Chromaticities rX, rY, gX, gY, bX, bY, wX, wY of cp; unknown codes give those of BT.709 (1). */
KEST_API void kestColorPrimariesGetValues(kestColorPrimaries cp, float outPrimaries[8]);
/* The first known code whose eight chromaticities all lie within 0.001 of inPrimaries, its name
 * stored through outName (may be null); 0 and a null name when none matches. */
KEST_API kestColorPrimaries kestColorPrimariesFind(const float inPrimaries[8], const char ** outName);
/* The exponent of the pure power-law transfer functions (4, 5 and 8); KEST_RESULT_NOT_IMPLEMENTED
 * for every other code, leaving *outGamma unchanged. */
KEST_API kestResult kestTransferCharacteristicsGetGamma(kestTransferCharacteristics tc, float * outGamma);
/* 4, 5 or 8 for a gamma within 0.001 of 2.2, 2.8 or 1.0; 0 otherwise. */
KEST_API kestTransferCharacteristics kestTransferCharacteristicsFindByGamma(float gamma);

/* ------------------------------------------------------------------------------------------ */
/* Alpha premultiplication and range conversion                                               */
/* ------------------------------------------------------------------------------------------ */

/* Convert an RGB image with alpha in place between straight and premultiplied colour. Alpha
 * samples never change; a fully transparent pixel becomes black either way. Samples deeper than
 * 8 bits are host-order 16-bit words and are treated as integers even when isFloat is set. */
KEST_API kestResult kestRGBImagePremultiplyAlpha(kestRGBImage * rgb);
KEST_API kestResult kestRGBImageUnpremultiplyAlpha(kestRGBImage * rgb);

/* One sample between limited (video) and full range at depth 8, 10 or 12; any other depth
 * returns v unchanged. Y uses the luma span [16, 235], UV the chroma span [16, 240] (scaled
 * by 2^(depth - 8)). Results are clamped to the destination range. */
KEST_API int32_t kestLimitedToFullY(uint32_t depth, int32_t v);
KEST_API int32_t kestLimitedToFullUV(uint32_t depth, int32_t v);
KEST_API int32_t kestFullToLimitedY(uint32_t depth, int32_t v);
KEST_API int32_t kestFullToLimitedUV(uint32_t depth, int32_t v);

/* ------------------------------------------------------------------------------------------ */
/* Image scaling                                                                              */
/* ------------------------------------------------------------------------------------------ */

/* Resizes every plane of image (Y, U, V and alpha, those present) to dstWidth x dstHeight with
 * a box filter; the image then owns new planes, and planes it did not own are left untouched.
 * The destination may hold at most 16384 x 16384 pixels and 32768 per side; the source at most
 * 16384 per side. Clears diag first and records the reason of a failure in it. */
KEST_API kestResult kestImageScale(kestImage * image, uint32_t dstWidth, uint32_t dstHeight, kestDiagnostics * diag);

/* ------------------------------------------------------------------------------------------ */
/* YUV to RGB and RGB to YUV conversion                                                       */
/* ------------------------------------------------------------------------------------------ */

/* Converts image (Y, U, V and optional alpha planes) into rgb's interleaved pixels. The caller
 * sets rgb's fields (kestRGBImageSetDefaults) and provides pixels and rowBytes for rgb's height;
 * rgb's width and height must equal the image's. With maxThreads above 1, rows may be split
 * over up to 8 threads, all joined before the call returns. Unless avoidAcceleratedPaths is set,
 * 8-bit conversions with BT.601, BT.709 or BT.2020 coefficients may run through libyuv, whose
 * results can differ from the built-in loops by a few levels. */
KEST_API kestResult kestImageYUVToRGB(const kestImage * image, kestRGBImage * rgb);

/* Fills image's planes (allocated here) from rgb's pixels. image's width, height, depth,
 * yuvFormat, yuvRange, matrixCoefficients and colorPrimaries choose the output; rgb must hold
 * at least the image's rows and columns. */
KEST_API kestResult kestImageRGBToYUV(kestImage * image, const kestRGBImage * rgb);

/* The version of the libyuv the library was built with; 0 without one. */
KEST_API unsigned int kestLibYUVVersion(void);

/* ------------------------------------------------------------------------------------------ */
/* HDR gain maps (ISO 21496-1)                                                                */
/* ------------------------------------------------------------------------------------------ */

/* The rendition of baseImage for a display whose HDR headroom is hdrHeadroom (log2 of its peak
 * over SDR white): the base itself at the base headroom, the alternate rendition at or beyond the
 * alternate headroom, a blend in the log domain between them. The caller sets toneMappedImage's
 * depth, format, isFloat and maxThreads (rows may be split over up to 8 threads); its size is set
 * and its pixels allocated here (and kept, partly written, on failure). clli (may be null)
 * receives the result's light levels whenever a gain is applied. Unless avoidAcceleratedPaths
 * is set on toneMappedImage, the output transfer is interpolated from a table, within 2 levels of
 * 65535 of the exact value. Clears diag first. */
KEST_API kestResult kestRGBImageApplyGainMap(const kestRGBImage * baseImage,
                                             kestColorPrimaries baseColorPrimaries,
                                             kestTransferCharacteristics baseTransferCharacteristics,
                                             const kestGainMap * gainMap,
                                             float hdrHeadroom,
                                             kestColorPrimaries outputColorPrimaries,
                                             kestTransferCharacteristics outputTransferCharacteristics,
                                             kestRGBImage * toneMappedImage,
                                             kestContentLightLevelInformationBox * clli,
                                             kestDiagnostics * diag);
/* The same for a YUV base image, converted to RGB first with its own colour description. */
KEST_API kestResult kestImageApplyGainMap(const kestImage * baseImage,
                                          const kestGainMap * gainMap,
                                          float hdrHeadroom,
                                          kestColorPrimaries outputColorPrimaries,
                                          kestTransferCharacteristics outputTransferCharacteristics,
                                          kestRGBImage * toneMappedImage,
                                          kestContentLightLevelInformationBox * clli,
                                          kestDiagnostics * diag);

/* Computes gainMap->image and gainMap's metadata so that applying them to the base rendition
 * gives the alternate one. The caller creates gainMap->image with the wanted width, height
 * (possibly smaller than the renditions), depth, yuvFormat (YUV400: one channel) and, as it
 * likes, yuvRange and matrixCoefficients. On failure gainMap->image has no planes. Clears diag
 * first. */
KEST_API kestResult kestRGBImageComputeGainMap(const kestRGBImage * baseRgbImage,
                                               kestColorPrimaries baseColorPrimaries,
                                               kestTransferCharacteristics baseTransferCharacteristics,
                                               const kestRGBImage * altRgbImage,
                                               kestColorPrimaries altColorPrimaries,
                                               kestTransferCharacteristics altTransferCharacteristics,
                                               kestGainMap * gainMap,
                                               kestDiagnostics * diag);
/* The same for two YUV images, which also records the alternate rendition's description
 * (CICP, depth, plane count, CLLI) in gainMap. */
KEST_API kestResult kestImageComputeGainMap(const kestImage * baseImage,
                                            const kestImage * altImage,
                                            kestGainMap * gainMap,
                                            kestDiagnostics * diag);

/* ------------------------------------------------------------------------------------------ */
/* Parsed model records                                                                       */
/* ------------------------------------------------------------------------------------------ */

/* One byte range of an item, from its 'iloc' entry: offset is base_offset + extent_offset, an
 * absolute file offset for construction method 0 or an offset into the 'idat' box for method 1. */
typedef struct kestExtent {
    uint64_t offset;
    uint64_t size;
} kestExtent;

/* ------------------------------------------------------------------------------------------ */
/* Codec choice                                                                               */
/* ------------------------------------------------------------------------------------------ */

/* AUTO decodes with dav1d and encodes with libaom; AOM does both with libaom; DAV1D only decodes.
   SVT only encodes, with SVT-AV1, which is built for speed on sequences: only 4:2:0 at 8 or 10
   bits, even sizes from 64x64 to 16384x8704, no lossless, no layers, settings fixed for a whole
   sequence (else KEST_RESULT_NOT_IMPLEMENTED with a message naming the limit). */
typedef uint32_t kestCodecChoice;
enum {
    KEST_CODEC_CHOICE_AUTO = 0,
    KEST_CODEC_CHOICE_AOM = 1,
    KEST_CODEC_CHOICE_DAV1D = 2,
    KEST_CODEC_CHOICE_SVT = 3
};

typedef uint32_t kestCodecFlags;
enum {
    KEST_CODEC_FLAG_CAN_DECODE = (1 << 0),
    KEST_CODEC_FLAG_CAN_ENCODE = (1 << 1)
};

/* The library a choice uses for the required flags ("dav1d", "aom" or "svt"); NULL for an unknown
   choice, unknown flags, or flags the chosen library cannot serve (dav1d cannot encode, SVT-AV1
   cannot decode). */
KEST_API const char * kestCodecName(kestCodecChoice choice, uint32_t requiredFlags);
/* KEST_CODEC_CHOICE_AOM for "aom", KEST_CODEC_CHOICE_DAV1D for "dav1d", KEST_CODEC_CHOICE_SVT for
   "svt" (case-sensitive), else KEST_CODEC_CHOICE_AUTO. */
KEST_API kestCodecChoice kestCodecChoiceFromName(const char * name);
/* Writes the codec libraries and their versions into a buffer of 256 characters:
   "dav1d [dec]:<version>, aom [enc/dec]:<version>, svt [enc]:<version>", cut to fit. */
KEST_API void kestCodecVersions(char outBuffer[256]);

/* ------------------------------------------------------------------------------------------ */
/* Decoder                                                                                    */
/* ------------------------------------------------------------------------------------------ */

typedef uint32_t kestDecoderSource;
enum {
    KEST_DECODER_SOURCE_AUTO = 0,
    KEST_DECODER_SOURCE_PRIMARY_ITEM = 1,
    KEST_DECODER_SOURCE_TRACKS = 2
};

typedef uint32_t kestStrictFlags;
enum {
    KEST_STRICT_DISABLED = 0,
    KEST_STRICT_PIXI_REQUIRED = (1 << 0),
    KEST_STRICT_CLAP_VALID = (1 << 1),
    KEST_STRICT_ALPHA_ISPE_REQUIRED = (1 << 2),
    /* Refuses three faults of early writers, which other readers accept. Cleared, each passes and
     * leaves a note ("[Relaxed] ...") in diag of the successful parse:
     * - several 'ipma' boxes in one 'iprp' with the same version and flags (one per item), as
     *   long as no item is listed twice;
     * - in a file with the 'avis' brand, an 'iref' of the 'meta' box naming item ID 0 (the
     *   reference is ignored: the tracks carry the image);
     * - an 'av1C' whose chroma subsampling or depth disagrees with the AV1 sequence header of
     *   the colour item's first sample: the image is described as the sequence header says. A
     *   parse reads that header only when no 'colr' describes the colour or this bit is cleared,
     *   so a default parse refuses the fault only in the first case. */
    KEST_STRICT_OLD_WRITER_FAULTS = (1 << 3),
    KEST_STRICT_ENABLED = KEST_STRICT_PIXI_REQUIRED | KEST_STRICT_CLAP_VALID | KEST_STRICT_ALPHA_ISPE_REQUIRED | KEST_STRICT_OLD_WRITER_FAULTS
};

typedef uint32_t kestImageContentTypeFlags;
enum {
    KEST_IMAGE_CONTENT_NONE = 0,
    KEST_IMAGE_CONTENT_COLOR_AND_ALPHA = (1 << 0) | (1 << 1),
    KEST_IMAGE_CONTENT_GAIN_MAP = (1 << 2),
    KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS = (1 << 3),
    KEST_IMAGE_CONTENT_ALL = KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_GAIN_MAP | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS
};

/* 16384 x 16384 */
#define KEST_DEFAULT_IMAGE_SIZE_LIMIT (16384 * 16384)
#define KEST_DEFAULT_IMAGE_DIMENSION_LIMIT 32768
/* One day of frames at 30 per second. */
#define KEST_DEFAULT_IMAGE_COUNT_LIMIT (30 * 24 * 60 * 60)

typedef struct kestImageTiming {
    uint64_t timescale;
    double pts; /* seconds */
    uint64_t ptsInTimescales;
    double duration; /* seconds */
    uint64_t durationInTimescales;
} kestImageTiming;

/* Byte totals of the coded samples of the colour and alpha inputs. */
typedef struct kestIOStats {
    size_t colorOBUSize;
    size_t alphaOBUSize;
} kestIOStats;

struct kestDecoderData;

/* Made by kestDecoderCreate only (it grows at its end; see the top of this header). */
typedef struct kestDecoder {
    /* Settings, set by the caller before parsing (requestedSource through kestDecoderSetSource). */
    kestCodecChoice codecChoice;
    int32_t maxThreads;
    kestDecoderSource requestedSource;
    kestBool allowProgressive;
    kestBool allowIncremental;
    kestBool ignoreExif;
    kestBool ignoreXMP;
    uint32_t imageSizeLimit;
    uint32_t imageDimensionLimit;
    uint32_t imageCountLimit;
    kestStrictFlags strictFlags;
    kestImageContentTypeFlags imageContentToDecode;

    /* Output, read by the caller. */
    kestImage * image;
    int32_t imageIndex;
    int32_t imageCount;
    kestProgressiveState progressiveState;
    kestImageTiming imageTiming;
    uint64_t timescale;
    double duration;
    uint64_t durationInTimescales;
    int32_t repetitionCount;
    kestBool alphaPresent;
    kestBool imageSequenceTrackPresent;
    kestIOStats ioStats;
    kestDiagnostics diag;

    /* Internal: the source (set through kestDecoderSetIO and its kin) and the decoder's private
     * state. Neither is for the caller to change. */
    kestIO * io;
    struct kestDecoderData * data;
} kestDecoder;

KEST_API kestDecoder * kestDecoderCreate(void);
KEST_API void kestDecoderDestroy(kestDecoder * decoder);

/* The decoder owns io from now on and destroys the source it replaces. */
KEST_API void kestDecoderSetIO(kestDecoder * decoder, kestIO * io);
KEST_API kestResult kestDecoderSetIOMemory(kestDecoder * decoder, const uint8_t * data, size_t size);
KEST_API kestResult kestDecoderSetIOFile(kestDecoder * decoder, const char * filename);
KEST_API kestResult kestDecoderSetSource(kestDecoder * decoder, kestDecoderSource source);

/* Reads the file's boxes and prepares decoding; decoder->image then describes the image. */
KEST_API kestResult kestDecoderParse(kestDecoder * decoder);
/* Chooses the source and inputs again from the parsed file and starts over. */
KEST_API kestResult kestDecoderReset(kestDecoder * decoder);

/* One-shot reads: parse, decode the first image and deep-copy it into image. */
KEST_API kestResult kestDecoderRead(kestDecoder * decoder, kestImage * image);
KEST_API kestResult kestDecoderReadMemory(kestDecoder * decoder, kestImage * image, const uint8_t * data, size_t size);
KEST_API kestResult kestDecoderReadFile(kestDecoder * decoder, kestImage * image, const char * filename);

/* Decodes the next image into decoder->image. With allowIncremental, KEST_RESULT_WAITING_ON_IO
 * means some cells are decoded and the call can be repeated once more data has arrived. */
KEST_API kestResult kestDecoderNextImage(kestDecoder * decoder);
/* Decodes image frameIndex, starting again from its nearest keyframe when needed. */
KEST_API kestResult kestDecoderNthImage(kestDecoder * decoder, uint32_t frameIndex);
KEST_API kestResult kestDecoderNthImageTiming(const kestDecoder * decoder, uint32_t frameIndex, kestImageTiming * outTiming);
KEST_API kestBool kestDecoderIsKeyframe(const kestDecoder * decoder, uint32_t frameIndex);
/* The largest keyframe index not above frameIndex; 0 when there is none. */
KEST_API uint32_t kestDecoderNearestKeyframe(const kestDecoder * decoder, uint32_t frameIndex);
/* The smallest byte range of the input holding every sample needed to decode image frameIndex
 * from its nearest keyframe. */
KEST_API kestResult kestDecoderNthImageMaxExtent(const kestDecoder * decoder, uint32_t frameIndex, kestExtent * outExtent);
/* Rows of decoder->image already decoded: its height once the image is complete, fewer while an
 * incremental decode of a grid is under way. */
KEST_API uint32_t kestDecoderDecodedRowCount(const kestDecoder * decoder);

/* True when input starts with a complete 'ftyp' box listing the 'avif' or 'avis' brand. */
KEST_API kestBool kestPeekCompatibleFileType(const kestROData * input);

/* ------------------------------------------------------------------------------------------ */
/* File description                                                                           */
/* ------------------------------------------------------------------------------------------ */

/* What a parsed file holds, as the container says it: the brands, the top-level boxes, the items
 * of the file-level 'meta' with their properties and references, the entity groups and the tracks.
 * kestDecoderDescribeFile builds it from what the decoder's last kestDecoderParse read (also when
 * that parse failed: the description then holds what was read before the failure) and hands it
 * to the caller, who owns it and releases it with kestFileDescriptionDestroy. It is a copy: it
 * stays valid and unchanged whatever happens to the decoder afterwards, its destruction included.
 *
 * Every record is made by the library and only read by the caller. Later versions may append
 * fields to the end of a record, never reorder them; so a caller never allocates, copies by value
 * or steps through an array of these records: lists of records are arrays of pointers (only the
 * fixed kestExtent comes as a plain array). Four-character codes are 4 bytes as in the file; text
 * fields are NUL-terminated and never null. */

/* One top-level box, as its header declares it. The walk ends at a header that cannot be read
 * (listed with unreadable set, type zero and the size of the rest of the file) or at a box that
 * runs past the end of the file (listed with truncated set); at most 10000 boxes are listed. */
typedef struct kestBoxDescription {
    uint8_t type[4];
    uint64_t offset;
    uint64_t size; /* header included */
    kestBool truncated;
    kestBool unreadable;
} kestBoxDescription;

/* An item or sample entry property. The library interprets the types listed in value; of any
 * other type (interpreted false) it keeps the box content in payload. */
typedef struct kestPropertyDescription {
    uint8_t type[4];
    uint8_t usertype[16]; /* the extended type of a 'uuid' property; zero otherwise */
    kestBool interpreted;
    kestBool essential; /* the item's association marks it essential; always 0 in sample entries */
    kestROData payload; /* uninterpreted properties only; empty otherwise */
    /* Selected by type, when interpreted. */
    union {
        struct {
            uint32_t width;
            uint32_t height;
        } ispe;
        struct {
            char auxType[64]; /* URN, cut to 63 characters */
        } auxC; /* 'auxC' of items, 'auxi' of sample entries */
        struct {
            kestBool hasICC;
            uint64_t iccOffset; /* file offset of the profile */
            uint64_t iccSize;
            kestBool hasNCLX;
            uint16_t colorPrimaries;
            uint16_t transferCharacteristics;
            uint16_t matrixCoefficients;
            kestRange range;
        } colr;
        struct {
            uint8_t seqProfile;
            uint8_t seqLevelIdx0;
            uint8_t seqTier0;
            uint8_t highBitdepth;
            uint8_t twelveBit;
            uint8_t monochrome;
            uint8_t chromaSubsamplingX;
            uint8_t chromaSubsamplingY;
            uint8_t chromaSamplePosition;
        } av1C;
        struct {
            uint8_t planeCount; /* 1 to 4 */
            uint8_t planeDepths[4];
        } pixi;
        kestPixelAspectRatioBox pasp;
        kestCleanApertureBox clap;
        kestImageRotation irot;
        kestImageMirror imir;
        kestContentLightLevelInformationBox clli;
        struct {
            uint8_t opIndex;
        } a1op;
        struct {
            uint16_t layerID; /* 0xFFFF: all layers */
        } lsel;
        struct {
            uint32_t layerSize[3];
        } a1lx;
    } value;
} kestPropertyDescription;

/* A reference from an item ('iref') or a track ('tref') of one type to others, in file order. For
 * 'dimg' the IDs are the derived image's inputs in order; for 'thmb', 'auxl', 'cdsc' and 'prem' of
 * items, and for the 'auxl' and 'prem' references of tracks, the one target the library uses. */
typedef struct kestReferenceDescription {
    uint8_t type[4];
    const uint32_t * toIDs;
    uint32_t toIDCount;
} kestReferenceDescription;

typedef struct kestItemDescription {
    uint32_t id;
    uint8_t type[4]; /* zero when no 'infe' names the item */
    const char * name; /* item_name, cut to 63 characters */
    const char * contentType; /* of a 'mime' item, cut to 63 characters; empty for other types */
    kestBool hidden; /* 'infe' flags: not meant to be shown on its own */
    uint64_t size; /* sum of the extent lengths */
    kestBool idatStored; /* extent offsets are into the 'idat' box, not the file */
    const kestExtent * extents;
    uint32_t extentCount;
    const kestPropertyDescription * const * properties; /* in 'ipma' order */
    uint32_t propertyCount;
    const kestReferenceDescription * const * references; /* 'thmb', 'auxl', 'cdsc', 'prem', 'dimg' */
    uint32_t referenceCount;
    /* A 'sato' item's expression in postfix form, as in "256 in1 * in2 |" (inN is the Nth 'dimg'
     * input, from 1), with its token count; empty, and sampleTransformError saying why, when the
     * payload cannot be read or parsed. Both empty for other items. */
    const char * sampleTransformExpression;
    uint32_t sampleTransformTokenCount;
    const char * sampleTransformError;
    /* A 'grid' item's layout from its payload (ISO/IEC 23008-12, 6.6.2.3): gridRows x gridColumns
     * cells, filled row by row from its 'dimg' inputs, cut to a picture of gridOutputWidth x
     * gridOutputHeight; all 0, and gridError saying why, when the payload cannot be read or breaks
     * the decoder's size limits. All 0 and gridError empty for other items. */
    uint32_t gridRows;
    uint32_t gridColumns;
    uint32_t gridOutputWidth;
    uint32_t gridOutputHeight;
    const char * gridError;
} kestItemDescription;

/* A group of 'grpl', such as 'altr'. */
typedef struct kestEntityGroupDescription {
    uint8_t groupingType[4];
    uint32_t groupID;
    const uint32_t * entityIDs;
    uint32_t entityIDCount;
} kestEntityGroupDescription;

/* One entry of a track's 'stsd'; the properties of an 'av01' entry, none for other formats. */
typedef struct kestSampleEntryDescription {
    uint8_t format[4];
    const kestPropertyDescription * const * properties;
    uint32_t propertyCount;
} kestSampleEntryDescription;

typedef struct kestTrackDescription {
    uint32_t id;
    uint8_t handlerType[4];
    uint32_t width;
    uint32_t height;
    uint32_t mediaTimescale;
    uint64_t mediaDuration; /* in mediaTimescale units */
    int32_t repetitionCount; /* KEST_REPETITION_COUNT_INFINITE, -2 unknown, or a count */
    /* Samples and keyframes as the decoder counts them from the sample table; samplesCounted is
     * 0 when the track has no sample table or the table cannot be used. */
    kestBool samplesCounted;
    uint32_t sampleCount;
    uint32_t keyframeCount;
    kestBool hasSampleTable;
    const kestSampleEntryDescription * const * sampleEntries;
    uint32_t sampleEntryCount;
    const kestReferenceDescription * const * references; /* 'auxl', 'prem' */
    uint32_t referenceCount;
} kestTrackDescription;

typedef struct kestFileDescription {
    /* From the file's 'ftyp' box; hasFileType 0 when none was read. */
    kestBool hasFileType;
    uint8_t majorBrand[4];
    uint32_t minorVersion; /* 0 when the box walk did not reach the 'ftyp' */
    const uint8_t * compatibleBrands; /* 4 bytes each */
    uint32_t compatibleBrandCount;
    const kestBoxDescription * const * boxes;
    uint32_t boxCount;
    uint32_t primaryItemID; /* 0 without 'pitm' */
    const kestItemDescription * const * items; /* in order of first mention */
    uint32_t itemCount;
    const kestEntityGroupDescription * const * entityGroups;
    uint32_t entityGroupCount;
    const kestTrackDescription * const * tracks;
    uint32_t trackCount;
    /* The source the decoder chose from this file (KEST_DECODER_SOURCE_PRIMARY_ITEM or
     * KEST_DECODER_SOURCE_TRACKS); KEST_DECODER_SOURCE_AUTO when parsing did not get that far. */
    kestDecoderSource source;
} kestFileDescription;

/* Describes the file as the decoder's parse read it into a new *description (null on failure).
 * KEST_RESULT_INVALID_ARGUMENT for a null argument; KEST_RESULT_NO_CONTENT when no parse has read
 * the file yet (a parse refused for its settings reads nothing); KEST_RESULT_IO_NOT_SET without an
 * input source; KEST_RESULT_OUT_OF_MEMORY. The top-level box headers and 'sato' payloads are read
 * again through the decoder's input source; the decoder itself is not changed. */
KEST_API kestResult kestDecoderDescribeFile(const kestDecoder * decoder, kestFileDescription ** description);
/* Accepts null. */
KEST_API void kestFileDescriptionDestroy(kestFileDescription * description);

/* ------------------------------------------------------------------------------------------ */
/* Encoder                                                                                    */
/* ------------------------------------------------------------------------------------------ */

#define KEST_SPEED_DEFAULT (-1)
#define KEST_SPEED_SLOWEST 0
#define KEST_SPEED_FASTEST 10
#define KEST_QUALITY_DEFAULT (-1)
#define KEST_QUALITY_WORST 0
#define KEST_QUALITY_BEST 100
#define KEST_QUALITY_LOSSLESS 100
#define KEST_QUANTIZER_LOSSLESS 0
#define KEST_QUANTIZER_BEST_QUALITY 0
#define KEST_QUANTIZER_WORST_QUALITY 63
#define KEST_REPETITION_COUNT_INFINITE (-1)
#define KEST_MAX_AV1_LAYER_COUNT 4

typedef uint32_t kestAddImageFlags;
enum {
    KEST_ADD_IMAGE_FLAG_NONE = 0,
    /* Encode this frame as a key frame. */
    KEST_ADD_IMAGE_FLAG_FORCE_KEYFRAME = (1 << 0),
    /* This is the only frame: a still image. No further frame may follow. */
    KEST_ADD_IMAGE_FLAG_SINGLE = (1 << 1)
};

/* 0 stores images as they are; 1 to 3 split 16-bit images into coded inputs of a
 * sample-transform ('sato') derived item: 1 as 8 + 8 bits, 2 as 12 + 4 bits, 3 as 12 bits plus an
 * 8-bit residual. */
typedef uint32_t kestSampleTransformRecipe;
enum {
    KEST_SAMPLE_TRANSFORM_RECIPE_NONE = 0,
    KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B = 1,
    KEST_SAMPLE_TRANSFORM_RECIPE_12B_4B = 2,
    KEST_SAMPLE_TRANSFORM_RECIPE_12B_8B_RESIDUAL = 3
};

typedef struct kestFraction {
    int32_t n;
    int32_t d;
} kestFraction;

/* Internal downscaling ratios of the AV1 encoder: 1/1, 1/2, 1/4, 1/8, 3/4, 3/5 or 4/5. */
typedef struct kestScalingMode {
    kestFraction horizontal;
    kestFraction vertical;
} kestScalingMode;

struct kestEncoderData;
struct kestCodecSpecificOptions;

/* Made by kestEncoderCreate only (it grows at its end; see the top of this header). */
typedef struct kestEncoder {
    /* Settings. codecChoice, maxThreads, speed, keyframeInterval, timescale, repetitionCount,
     * extraLayerCount and sampleTransformRecipe are fixed by the first added frame. */
    kestCodecChoice codecChoice;
    int32_t maxThreads;
    int32_t speed; /* KEST_SPEED_DEFAULT leaves the codec's default; else 0 (slowest) upward */
    int32_t keyframeInterval; /* 0 or less: the codec's default */
    uint64_t timescale; /* time units per second of every duration */
    int32_t repetitionCount; /* KEST_REPETITION_COUNT_INFINITE repeats forever */
    uint32_t extraLayerCount; /* progressive layers per image, 0 to 3 */
    kestSampleTransformRecipe sampleTransformRecipe;
    uint64_t creationTime; /* seconds since 1970 (UTC) for sequences; 0: the modification time */
    uint64_t modificationTime; /* 0: the time kestEncoderFinish runs */

    /* Qualities 0 (worst) to 100 (lossless); KEST_QUALITY_DEFAULT derives them from the
     * quantizers (0 to 63). These and the tiling may change from frame to frame. */
    int32_t quality;
    int32_t qualityAlpha;
    int32_t minQuantizer;
    int32_t maxQuantizer;
    int32_t minQuantizerAlpha;
    int32_t maxQuantizerAlpha;
    int32_t qualityGainMap; /* KEST_QUALITY_DEFAULT uses the colour quality */
    int32_t tileRowsLog2; /* 0 to 6 */
    int32_t tileColsLog2;
    kestBool autoTiling; /* tile counts from the image size; the two fields above are ignored */
    kestScalingMode scalingMode;

    /* Output of the last kestEncoderFinish: bytes of colour and alpha AV1 payload written. */
    kestIOStats ioStats;
    kestDiagnostics diag;

    /* Internal: the encoder's private state and its codec-specific options (set through
     * kestEncoderSetCodecSpecificOption). Neither is for the caller to change. */
    struct kestEncoderData * data;
    struct kestCodecSpecificOptions * csOptions;
} kestEncoder;

/* Null when an allocation fails. */
KEST_API kestEncoder * kestEncoderCreate(void);
KEST_API void kestEncoderDestroy(kestEncoder * encoder);

/* Adds one image: a still (with KEST_ADD_IMAGE_FLAG_SINGLE), a frame of a sequence or a layer of
 * a progressive image. It is AV1-encoded at once; the image is only read. */
KEST_API kestResult kestEncoderAddImage(kestEncoder * encoder,
                                        const kestImage * image,
                                        uint64_t durationInTimescales,
                                        kestAddImageFlags addImageFlags);
/* Adds an image made of gridCols x gridRows cells (1 to 256 each), given row by row. Cells of the
 * last column may be narrower and those of the last row lower than the others. */
KEST_API kestResult kestEncoderAddImageGrid(kestEncoder * encoder,
                                            uint32_t gridCols,
                                            uint32_t gridRows,
                                            const kestImage * const * cellImages,
                                            kestAddImageFlags addImageFlags);
/* Writes the AVIF file of every image added so far into output (overwritten from the start). */
KEST_API kestResult kestEncoderFinish(kestEncoder * encoder, kestRWData * output);
/* Adds image as a single still image and finishes. */
KEST_API kestResult kestEncoderWrite(kestEncoder * encoder, const kestImage * image, kestRWData * output);

/* Key/value options handed to the AV1 encoder with the next added frame ("c:" or "color:" and
 * "a:" or "alpha:" prefixes limit a key to colour or alpha). A null value removes the key. */
KEST_API kestResult kestEncoderSetCodecSpecificOption(kestEncoder * encoder, const char * key, const char * value);
/* Bytes of gain map AV1 payload written by the last kestEncoderFinish. */
KEST_API uint64_t kestEncoderGetGainMapSizeBytes(kestEncoder * encoder);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEST_KEST_H */

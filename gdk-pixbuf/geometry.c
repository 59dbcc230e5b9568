/* Maps the decoded picture onto the upright picture: clean aperture, rotation and mirror. */
#include "loader.h"

kestResult kestPixbufGeometryFromImage(KestPixbufGeometry * geometry, const kestImage * image, kestDiagnostics * diag)
{
    memset(geometry, 0, sizeof(*geometry));
    geometry->crop.width = image->width;
    geometry->crop.height = image->height;
    if ((image->transformFlags & KEST_TRANSFORM_CLAP) &&
        !kestCropRectFromCleanApertureBox(&geometry->crop, &image->clap, image->width, image->height, diag)) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    const int32_t w = (int32_t)geometry->crop.width;
    const int32_t h = (int32_t)geometry->crop.height;
    /* Rotation by angle x 90 degrees anticlockwise. */
    const uint32_t angle = (image->transformFlags & KEST_TRANSFORM_IROT) ? (image->irot.angle & 3u) : 0u;
    int32_t xx = 1, xy = 0, x0 = 0, yx = 0, yy = 1, y0 = 0;
    uint32_t ow = (uint32_t)w, oh = (uint32_t)h;
    switch (angle) {
        case 1: /* (x, y) -> (y, w-1-x) */
            xx = 0, xy = 1, x0 = 0, yx = -1, yy = 0, y0 = w - 1;
            ow = (uint32_t)h, oh = (uint32_t)w;
            break;
        case 2: /* (x, y) -> (w-1-x, h-1-y) */
            xx = -1, xy = 0, x0 = w - 1, yx = 0, yy = -1, y0 = h - 1;
            break;
        case 3: /* (x, y) -> (h-1-y, x) */
            xx = 0, xy = -1, x0 = h - 1, yx = 1, yy = 0, y0 = 0;
            ow = (uint32_t)h, oh = (uint32_t)w;
            break;
        default:
            break;
    }
    if (image->transformFlags & KEST_TRANSFORM_IMIR) {
        if (image->imir.axis == 0) {
            /* Axis 0 is the horizontal axis: top and bottom swap (Exif orientation 4). */
            yx = -yx, yy = -yy, y0 = (int32_t)oh - 1 - y0;
        } else {
            /* Axis 1 is the vertical axis: left and right swap (Exif orientation 2). */
            xx = -xx, xy = -xy, x0 = (int32_t)ow - 1 - x0;
        }
    }
    geometry->outputWidth = ow;
    geometry->outputHeight = oh;
    geometry->xx = xx, geometry->xy = xy, geometry->x0 = x0;
    geometry->yx = yx, geometry->yy = yy, geometry->y0 = y0;
    return KEST_RESULT_OK;
}

gboolean kestPixbufGeometryIsIdentity(const KestPixbufGeometry * g)
{
    return g->crop.x == 0 && g->crop.y == 0 && g->xx == 1 && g->xy == 0 && g->x0 == 0 && g->yx == 0 && g->yy == 1 &&
           g->y0 == 0;
}

gboolean kestPixbufGeometryRowsToRect(const KestPixbufGeometry * g, uint32_t firstRow, uint32_t endRow, KestPixbufArea * rect)
{
    const uint32_t top = MAX(firstRow, g->crop.y);
    const uint32_t bottom = MIN(endRow, g->crop.y + g->crop.height);
    if (top >= bottom || g->crop.width == 0) {
        return FALSE;
    }
    /* The crop-space rectangle's corners, mapped; their bounding box is the upright area. */
    const int32_t xs[2] = { 0, (int32_t)g->crop.width - 1 };
    const int32_t ys[2] = { (int32_t)(top - g->crop.y), (int32_t)(bottom - 1 - g->crop.y) };
    int32_t minX = G_MAXINT32, minY = G_MAXINT32, maxX = G_MININT32, maxY = G_MININT32;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const int32_t ox = g->xx * xs[i] + g->xy * ys[j] + g->x0;
            const int32_t oy = g->yx * xs[i] + g->yy * ys[j] + g->y0;
            minX = MIN(minX, ox), maxX = MAX(maxX, ox);
            minY = MIN(minY, oy), maxY = MAX(maxY, oy);
        }
    }
    rect->x = minX;
    rect->y = minY;
    rect->width = maxX - minX + 1;
    rect->height = maxY - minY + 1;
    return TRUE;
}

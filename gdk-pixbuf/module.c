/* The module's two entry points: what gdk-pixbuf calls to learn the format and its functions. */
#include "loader.h"

#define KEST_PIXBUF_EXPORT __attribute__((visibility("default")))

void kestPixbufFillLoadFunctions(GdkPixbufModule * module);

KEST_PIXBUF_EXPORT void fill_vtable(GdkPixbufModule * module);
KEST_PIXBUF_EXPORT void fill_info(GdkPixbufFormat * info);

void fill_vtable(GdkPixbufModule * module)
{
    kestPixbufFillLoadFunctions(module);
    module->save = kestPixbufSave;
    module->save_to_callback = kestPixbufSaveToCallback;
    module->is_save_option_supported = kestPixbufIsSaveOptionSupported;
}

void fill_info(GdkPixbufFormat * info)
{
    /* Bytes 4 to 11 of the file: 'ftyp' and the major brand; the box size before may be any. */
    static GdkPixbufModulePattern signature[] = {
        { "    ftypavif", "xxxx        ", 100 },
        { "    ftypavis", "xxxx        ", 100 },
        { NULL, NULL, 0 },
    };
    static gchar * mimeTypes[] = { "image/avif", NULL };
    static gchar * extensions[] = { "avif", NULL };

    info->name = "avif";
    info->signature = signature;
    info->description = "AVIF image (libkest)";
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "BSD-2-Clause";
}

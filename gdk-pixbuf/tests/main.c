/* The loader tests: gdk-pixbuf's public API with GDK_PIXBUF_MODULE_FILE naming the built
 * loader. Run one group with -p /group. */
#include "tests.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>

int main(int argc, char ** argv)
{
    g_test_init(&argc, &argv, NULL);
    if (!g_getenv("GDK_PIXBUF_MODULE_FILE")) {
        g_printerr("GDK_PIXBUF_MODULE_FILE must name the loader cache of the built module\n");
        return EXIT_FAILURE;
    }
    addLoadTests();
    addIncrementalTests();
    addErrorTests();
    addAnimationTests();
    addSaveTests();
    addDesktopTests();
    return g_test_run();
}

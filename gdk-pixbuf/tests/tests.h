/* The groups of loader tests, registered by main.c. */
#ifndef KEST_PIXBUF_TESTS_H
#define KEST_PIXBUF_TESTS_H

void addLoadTests(void);
void addIncrementalTests(void);
void addErrorTests(void);
void addAnimationTests(void);
void addSaveTests(void);
void addDesktopTests(void);

#endif

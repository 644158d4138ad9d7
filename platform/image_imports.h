/* Making the executable's library functions callable when another program
 * loads the executable with LoadLibrary. The system loader maps such an image
 * and relocates it, but does not bind the imports of an executable (only of
 * a DLL), so the first call of a runtime function would jump through an empty
 * import slot. QvtBindImageImports binds them once, by itself; it does
 * nothing in a normally started program (the loader bound them), on other
 * platforms, and on every later call. Call it first in each exported function,
 * before anything that may reach an imported function. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* 1 when the imports are bound (now or before), 0 when binding failed. */
int QvtBindImageImports(void);
#else
static inline int QvtBindImageImports(void) {
    return 1;
}
#endif

#ifdef __cplusplus
}
#endif

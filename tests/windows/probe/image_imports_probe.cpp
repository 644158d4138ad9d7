// A program whose exported function uses the C runtime and kernel32, for the
// test that loads it with LoadLibrary: it works only once its own imports
// are bound.
#include "platform/image_imports.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

extern "C" __declspec(dllexport) int __cdecl ProbeFormat(const char* text, char* out, int size) {
    if (!QvtBindImageImports()) return -1;
    snprintf(out, size, "[%s:%lu]", text, (unsigned long)GetCurrentProcessId());
    return (int)strlen(out);
}

int main() {
    char buf[64];
    return ProbeFormat("self", buf, sizeof buf) > 0 ? 0 : 1;
}

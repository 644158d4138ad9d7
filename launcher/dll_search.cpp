#include "launcher/dll_search.h"

#include <windows.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

bool RestrictDllSearchToSystem() {
    // Looked up at run time: older systems (and toolchains) lack both calls.
    HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
    if (!hKernel) return false;
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    typedef BOOL(WINAPI * SetDllDirectoryFn)(LPCSTR);
    auto pSetDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(::GetProcAddress(hKernel, "SetDefaultDllDirectories")));
    auto pSetDllDirectory = reinterpret_cast<SetDllDirectoryFn>(
        reinterpret_cast<void*>(::GetProcAddress(hKernel, "SetDllDirectoryA")));

    bool restricted = pSetDefault && pSetDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Also takes the current directory out of the classic search order.
    if (pSetDllDirectory) pSetDllDirectory("");
    return restricted;
}

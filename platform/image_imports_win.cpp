// Binds this image's imports when the loader did not (an executable loaded
// with LoadLibrary). Until the binding is done no imported function may be
// called, so this file finds LoadLibraryA, GetProcAddress and VirtualProtect
// in kernel32's export table by itself and calls nothing else: no C runtime,
// no compiler-generated library calls.
#include "platform/image_imports.h"

#include <windows.h>

namespace {

// The loader's module-name field.
struct ModuleName {
    USHORT Length;  // bytes
    USHORT MaximumLength;
    const wchar_t* Buffer;
};

typedef HMODULE(WINAPI* LoadLibraryFn)(LPCSTR);
typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);
typedef BOOL(WINAPI* VirtualProtectFn)(LPVOID, SIZE_T, DWORD, PDWORD);

volatile LONG g_bound = 0;

__attribute__((optimize("no-tree-loop-distribute-patterns"))) bool SameName(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// ASCII letters only, which is all a module name of interest holds.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) bool SameModuleName(const wchar_t* name,
                                                                                  unsigned length,
                                                                                  const char* want) {
    unsigned i = 0;
    for (; i < length && want[i]; i++) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
        if (c != (wchar_t)want[i]) return false;
    }
    return i == length && want[i] == 0;
}

const IMAGE_NT_HEADERS* NtHeaders(const BYTE* base) {
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// kernel32's base from the process's list of loaded modules.
const BYTE* FindKernel32() {
#if defined(_M_IX86) || defined(__i386__)
    const BYTE* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const BYTE* ldr = *(const BYTE* const*)(peb + 0x0C);
    const LIST_ENTRY* head = (const LIST_ENTRY*)(ldr + 0x14);  // in memory order
    const size_t linksOffset = 0x08, baseOffset = 0x18, nameOffset = 0x2C;
#else
    const BYTE* peb;
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
    const BYTE* ldr = *(const BYTE* const*)(peb + 0x18);
    const LIST_ENTRY* head = (const LIST_ENTRY*)(ldr + 0x20);
    const size_t linksOffset = 0x10, baseOffset = 0x30, nameOffset = 0x58;
#endif
    for (const LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
        const BYTE* entry = (const BYTE*)e - linksOffset;
        const ModuleName* name = (const ModuleName*)(entry + nameOffset);
        if (name->Buffer && SameModuleName(name->Buffer, name->Length / 2, "kernel32.dll"))
            return *(const BYTE* const*)(entry + baseOffset);
    }
    return nullptr;
}

void* FindExport(const BYTE* base, const char* wanted) {
    const IMAGE_NT_HEADERS* nt = NtHeaders(base);
    if (!nt) return nullptr;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!dir.VirtualAddress) return nullptr;
    const IMAGE_EXPORT_DIRECTORY* exp = (const IMAGE_EXPORT_DIRECTORY*)(base + dir.VirtualAddress);
    const DWORD* names = (const DWORD*)(base + exp->AddressOfNames);
    const WORD* ordinals = (const WORD*)(base + exp->AddressOfNameOrdinals);
    const DWORD* functions = (const DWORD*)(base + exp->AddressOfFunctions);
    for (DWORD i = 0; i < exp->NumberOfNames; i++) {
        if (!SameName((const char*)(base + names[i]), wanted)) continue;
        DWORD rva = functions[ordinals[i]];
        // A forwarded export points back into the export directory; the
        // three functions needed here are never forwarded by kernel32 in a
        // way GetProcAddress could not follow, so leave those to it.
        if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) return nullptr;
        return (void*)(base + rva);
    }
    return nullptr;
}

// The base of the image that holds this code. The linker's image-base symbol
// is not relocated when the image is loaded elsewhere, but code addresses
// are; images start on a 64 KiB boundary at or below their code.
const BYTE* OwnImageBase() {
    ULONG_PTR here = (ULONG_PTR)&OwnImageBase;
    for (ULONG_PTR base = here & ~(ULONG_PTR)0xFFFF; base; base -= 0x10000) {
        const IMAGE_NT_HEADERS* nt = NtHeaders((const BYTE*)base);
        if (nt && base + nt->OptionalHeader.SizeOfImage > here) return (const BYTE*)base;
    }
    return nullptr;
}

}  // namespace

extern "C" int QvtBindImageImports(void) {
    if (g_bound) return 1;
    const BYTE* image = OwnImageBase();
    const IMAGE_NT_HEADERS* nt = image ? NtHeaders(image) : nullptr;
    if (!nt) return 0;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR* first =
        dir.VirtualAddress ? (const IMAGE_IMPORT_DESCRIPTOR*)(image + dir.VirtualAddress) : nullptr;
    if (!first || !first->Name) {
        g_bound = 1;
        return 1;
    }

    // Bound already (a started program, or an earlier call): the address
    // slots no longer hold what the name table holds.
    const IMAGE_THUNK_DATA* firstNames =
        (const IMAGE_THUNK_DATA*)(image + (first->OriginalFirstThunk ? first->OriginalFirstThunk
                                                                     : first->FirstThunk));
    const IMAGE_THUNK_DATA* firstSlots = (const IMAGE_THUNK_DATA*)(image + first->FirstThunk);
    if (first->OriginalFirstThunk && firstSlots->u1.Function != 0 &&
        firstSlots->u1.Function != firstNames->u1.AddressOfData) {
        g_bound = 1;
        return 1;
    }

    const BYTE* kernel = FindKernel32();
    if (!kernel) return 0;
    LoadLibraryFn pLoadLibrary = (LoadLibraryFn)FindExport(kernel, "LoadLibraryA");
    GetProcAddressFn pGetProcAddress = (GetProcAddressFn)FindExport(kernel, "GetProcAddress");
    VirtualProtectFn pVirtualProtect = (VirtualProtectFn)FindExport(kernel, "VirtualProtect");
    if (!pLoadLibrary || !pGetProcAddress || !pVirtualProtect) return 0;

    for (const IMAGE_IMPORT_DESCRIPTOR* d = first; d->Name; d++) {
        HMODULE module = pLoadLibrary((const char*)(image + d->Name));
        if (!module) return 0;
        const IMAGE_THUNK_DATA* names =
            (const IMAGE_THUNK_DATA*)(image +
                                      (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(image + d->FirstThunk);
        for (; names->u1.AddressOfData; names++, slots++) {
            FARPROC proc;
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                proc = pGetProcAddress(module, (LPCSTR)(ULONG_PTR)IMAGE_ORDINAL(names->u1.Ordinal));
            } else {
                const IMAGE_IMPORT_BY_NAME* byName =
                    (const IMAGE_IMPORT_BY_NAME*)(image + names->u1.AddressOfData);
                proc = pGetProcAddress(module, (LPCSTR)byName->Name);
            }
            if (!proc) return 0;
            DWORD old;
            if (!pVirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old))
                return 0;
            slots->u1.Function = (ULONG_PTR)proc;
            pVirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
        }
    }
    g_bound = 1;
    return 1;
}

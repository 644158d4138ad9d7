#include "platform/image_imports.h"

#include "test_support.h"

#include <string>

using namespace launcher_test;

typedef int(__cdecl* ProbeFormatFn)(const char*, char*, int);

// A normally started program has its imports bound by the loader: nothing to do.
TEST(ImageImports, StartedProgramIsAlreadyBound) {
    EXPECT_EQ(QvtBindImageImports(), 1);
    EXPECT_EQ(QvtBindImageImports(), 1);
}

// An executable loaded by another program: the loader leaves its imports
// unbound, and its exported function works through the binding.
TEST(ImageImports, LoadedExecutableBindsItsImportsOnFirstCall) {
    std::string path = HostPathToWindows(DRAVONEL_IMAGE_IMPORTS_PROBE);
    HMODULE probe = LoadLibraryA(path.c_str());
    ASSERT_NE(probe, nullptr) << path << " error " << GetLastError();
    auto format =
        reinterpret_cast<ProbeFormatFn>(reinterpret_cast<void*>(GetProcAddress(probe, "ProbeFormat")));
    ASSERT_NE(format, nullptr);
    char out[64] = {0};
    std::string expected = "[abc:" + std::to_string(GetCurrentProcessId()) + "]";
    EXPECT_EQ(format("abc", out, sizeof out), (int)expected.size());
    EXPECT_EQ(std::string(out), expected);
    // Later calls find the binding done.
    EXPECT_EQ(format("x", out, sizeof out), (int)expected.size() - 2);
    FreeLibrary(probe);
}

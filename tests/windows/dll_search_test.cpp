#include "launcher/dll_search.h"

#include "test_support.h"

#include <string>

using namespace launcher_test;

// A library planted in the program's own directory is found by the classic
// search order, and no longer once the search is restricted to the system
// directory. The plant is the sample installer under a DLL name: a valid
// image, never run (an executable's entry point is not called on a load).
TEST(DllSearch, PlantedLibraryBesideTheProgramIsNotLoaded) {
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    dir.resize(dir.rfind('\\') + 1);
    char name[64];
    snprintf(name, sizeof name, "planted_probe_%lu.dll", (unsigned long)GetCurrentProcessId());
    std::string planted = dir + name;
    ASSERT_TRUE(CopyFileA(HostPathToWindows(DRAVONEL_SAMPLE_INSTALLER).c_str(), planted.c_str(), FALSE));

    HMODULE before = LoadLibraryA(name);
    EXPECT_NE(before, nullptr) << "the plant must be loadable before the restriction";
    if (before) FreeLibrary(before);

    ASSERT_TRUE(RestrictDllSearchToSystem());
    HMODULE after = LoadLibraryA(name);
    EXPECT_EQ(after, nullptr);
    if (after) FreeLibrary(after);
    // System libraries are still found.
    HMODULE system = LoadLibraryA("version.dll");
    EXPECT_NE(system, nullptr);
    if (system) FreeLibrary(system);

    DeleteFileA(planted.c_str());
}

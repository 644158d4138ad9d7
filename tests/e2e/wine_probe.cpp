// Checks that a cross-compiled program runs under the test session's Wine:
// the temporary directory exists and is writable, and the exit status reaches
// CTest unchanged (run with "--exit N" to end with status N).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--exit") == 0) {
        return std::atoi(argv[2]);
    }
    char temp[MAX_PATH + 1] = {};
    DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    DWORD attributes = GetFileAttributesA(temp);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        std::fprintf(stderr, "temporary directory %s does not exist\n", temp);
        return 1;
    }
    char name[MAX_PATH] = {};
    if (GetTempFileNameA(temp, "WPR", 0, name) == 0) {
        std::fprintf(stderr, "cannot create a file in %s\n", temp);
        return 1;
    }
    if (!DeleteFileA(name)) {
        std::fprintf(stderr, "cannot delete %s\n", name);
        return 1;
    }
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    std::printf("temp=%s windows=%lu.%lu pointer=%u bits\n", temp, version.dwMajorVersion,
                version.dwMinorVersion, static_cast<unsigned>(sizeof(void*) * 8));
    return sizeof(void*) == 4 ? 0 : 1;
}

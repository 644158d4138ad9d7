// Stands in for the compiled-help viewer during end-to-end tests: registered
// as the "open" command of .chm files, it appends the request it got to a log
// instead of showing anything.
//   chm_handler.exe LOG FILE
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    char cwd[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    FILE* log = std::fopen(argv[1], "ab");
    if (!log) return 1;
    std::fprintf(log, "file=%s\r\ncwd=%s\r\nargc=%d\r\nend\r\n", argv[2], cwd, argc);
    std::fclose(log);
    return 0;
}

/* Sample installer packed into the default build in place of a real driver
 * installer. It installs nothing: it appends a record of how it was started
 * to VELTA_launch.txt in the temporary directory, so tests can check the
 * command line and the working directory that the launcher gave it.
 *
 * Record (one per start, lines ending in CRLF):
 *   [launch]
 *   cmdline=<the raw command line>
 *   cwd=<the working directory>
 *   argc=<n>
 *   argv[0]=... up to argv[n-1]=...
 *   end
 *
 * Started with the single argument _Hold_ it also stays running until the
 * named event "VeltaSampleInstallerRelease" is signalled (or five minutes have
 * passed), so tests can have a process of this name running. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void record_launch(int argc, char** argv) {
    char dir[MAX_PATH + 1] = {0};
    char path[MAX_PATH + 32];
    char cwd[MAX_PATH + 1] = {0};
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return;
    snprintf(path, sizeof path, "%sVELTA_launch.txt", dir);
    GetCurrentDirectoryA(sizeof cwd, cwd);

    FILE* f = fopen(path, "ab");
    if (!f) return;
    fprintf(f, "[launch]\r\ncmdline=%s\r\ncwd=%s\r\nargc=%d\r\n", GetCommandLineA(), cwd, argc);
    for (int i = 0; i < argc; i++) fprintf(f, "argv[%d]=%s\r\n", i, argv[i]);
    fprintf(f, "end\r\n");
    fclose(f);
}

int main(int argc, char** argv) {
    record_launch(argc, argv);
    if (argc == 2 && strcmp(argv[1], "_Hold_") == 0) {
        HANDLE release = CreateEventA(NULL, TRUE, FALSE, "VeltaSampleInstallerRelease");
        if (release) {
            WaitForSingleObject(release, 5 * 60 * 1000);
            CloseHandle(release);
        }
    }
    return 0;
}

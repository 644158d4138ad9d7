// Entry point of Dravonel.exe and its one application object.
#include "launcher/dll_search.h"
#include "launcher/launcher_app.h"

CLauncherApp theApp;

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow) {
    // Before anything can load a library on the program's behalf.
    RestrictDllSearchToSystem();
    return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}

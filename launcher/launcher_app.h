// The launcher's application object: runs the main dialog once and ends.
#pragma once

#include "framework/framework.h"

class CLauncherApp : public CWinApp {
public:
    CLauncherApp() : CWinApp(nullptr) {}

    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};

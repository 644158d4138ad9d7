// The About box, reached from the main dialog's system menu.
#pragma once

#include "framework/framework.h"
#include "resources/resource_ids.h"

class CAboutBox : public CDialog {
public:
    CAboutBox() : CDialog(IDD_ABOUTBOX, nullptr) {}

    enum { IDD = IDD_ABOUTBOX };

protected:
    void DoDataExchange(CDataExchange*) override {}

    DECLARE_MESSAGE_MAP()
};

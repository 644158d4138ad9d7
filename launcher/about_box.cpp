/*
 * Gives CAboutBox a message map without entries, chained to CDialog's.
 */
#include "launcher/about_box.h"

BEGIN_MESSAGE_MAP(CAboutBox, CDialog)
END_MESSAGE_MAP()

// The project's small class layer over Win32: application, windows with
// message maps, dialogs with data exchange, buttons, strings, device contexts
// and GDI objects.
#pragma once

#include "framework/app.h"
#include "framework/button.h"
#include "framework/cmd_target.h"
#include "framework/dialog.h"
#include "framework/fw_string.h"
#include "framework/gdi.h"
#include "framework/geometry.h"
#include "framework/message_map.h"
#include "framework/wnd.h"

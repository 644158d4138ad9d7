/* Resource ids shared by the resource script and the launcher's code. */
#ifndef DRAVONEL_RESOURCE_IDS_H
#define DRAVONEL_RESOURCE_IDS_H

#ifndef IDC_STATIC
/* Windows headers may define it already, hence the guard. */
#define IDC_STATIC              (-1)
#endif

#define IDD_ABOUTBOX            100
#define IDD_LAUNCHER_DIALOG     102

/* String ids are looked up separately from dialogs, so IDS_USERMANUAL and IDD_LAUNCHER_DIALOG can
   both be 102; an id has to be unique only within its resource type. */
#define IDS_ABOUTBOX            101
#define IDS_USERMANUAL          102
#define IDS_CAPTION_SETUP       103
#define IDS_EXIT                104
#define IDS_EXTRACT_INSTALLER_FAILED 105
#define IDS_ERROR_CAPTION       106
#define IDS_START_INSTALLER_FAILED 107
#define IDS_EXTRACT_GUIDE_FAILED 108
#define IDS_INSTALLER_RUNNING   109
#define IDS_INSTALLER_RUNNING_CAPTION 110

#define IDR_MAINFRAME           128
#define IDB_BACKGROUND          129
#define IDR_WINDOW_REGION       130
/* Button bitmaps come in consecutive threes, normal, hover and pressed: 131 to 133, 136 to 138 and
   139 to 141. */
#define IDB_USERMANUAL_NORMAL   131
#define IDB_USERMANUAL_HOVER    132
#define IDB_USERMANUAL_PRESSED  133
#define IDC_SKIN_CURSOR         134
#define IDB_SETUP_NORMAL        136
#define IDB_SETUP_HOVER         137
#define IDB_SETUP_PRESSED       138
#define IDB_EXIT_NORMAL         139
#define IDB_EXIT_HOVER          140
#define IDB_EXIT_PRESSED        141
#define IDR_INSTALLER_ARCHIVE   144
#define IDR_GUIDE_ARCHIVE       145

/* A control's id arrives in the low word of WM_COMMAND's wParam, so controls of one dialog need
   different values. */
#define IDC_SETUP               1000
#define IDC_USERMANUAL          1001
#define IDC_EXIT                1002

/* System menu command of the About entry. */
#define IDM_ABOUTBOX            0x0010

#endif

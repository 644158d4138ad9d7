// File names of the launcher: the temporary directory, joining, unique
// temporary names, the directory of a path and existence. Searches for "\"
// step over double-byte characters, whose second byte may equal "\".
#pragma once

#include "framework/framework.h"

class CPathHelper {
public:
    CPathHelper() {}
    virtual ~CPathHelper() {}

    // The system's temporary directory as it reports it (normally with a
    // trailing backslash); empty when it reports none.
    CString GetTempDirectory();
    // dir and name joined by exactly one backslash; name alone when dir is empty.
    CString JoinPath(CString strDir, CString strName);
    // Full path of a new empty file in the temporary directory named from
    // the first three characters of strPrefix, a hexadecimal number and
    // ".tmp"; empty when none can be made.
    CString MakeTempFileName(CString strPrefix);
    // The directory part of a path without its trailing backslash.
    CString GetDirectoryOfPath(CString strPath);
    // TRUE for an existing file or directory.
    BOOL FileExists(CString strPath);
};

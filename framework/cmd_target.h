// Base of every object that receives commands through a message map.
#pragma once

#include <windows.h>

#include "framework/message_map.h"

// Framework exceptions are thrown by pointer and released with Delete.
class CException {
public:
    virtual ~CException() {}
    virtual void Delete() { delete this; }
};

class CCmdTarget {
public:
    CCmdTarget() {}
    virtual ~CCmdTarget() {}

    // Runs the handler of command nID with notification nCode from this
    // object's map chain; FALSE when no entry matches.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

    // Wait cursor for the length of a command; calls nest.
    void BeginWaitCursor();
    void EndWaitCursor();
    void RestoreWaitCursor();

protected:
    static const FwMessageMap* GetThisMessageMap();
    virtual const FwMessageMap* GetMessageMap() const;

    // Finds the first entry for nMessage (and, for commands, nCode and nID)
    // in the chain starting at pMap.
    static const FwMessageMapEntry* FindEntry(const FwMessageMap* pMap, UINT nMessage, UINT nCode, UINT nID);
};

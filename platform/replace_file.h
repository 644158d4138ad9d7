// A file written under a temporary name beside its destination and put in
// place by a rename, so that the destination holds the old file or the whole
// new one, never a part of it. Modes and times are set on the open file, so a
// name swapped for a link meanwhile cannot redirect them.
#pragma once

#include <cstdint>
#include <cstdio>

// Creates a new empty file, readable by its owner only, in the directory of
// destination under a name no other file has. Returns the stream opened for
// binary writing with the name in *tempPath (heap, released with free()), or
// nullptr with errno set.
FILE* RuntimeCreateBeside(const char* destination, char** tempPath);

// The permission bits a file created with the nine bits of mode gets here:
// POSIX masks them with the process's file creation mask, as an ordinary
// user's tar does, and never keeps set-id or sticky bits.
uint16_t RuntimeCreationMode(uint16_t mode);

// Flushes the stream, then sets on the open file the permission bits
// RuntimeCreationMode(mode) (on Windows: read-only when the owner-write bit is
// clear) and both time stamps to `time`. 0, or -1 with errno set.
int RuntimeSetModeAndTimes(FILE* stream, uint16_t mode, int64_t time);

// Creates a directory with the permission bits RuntimeCreationMode(mode)
// (Windows ignores them). 0, or -1 with errno set.
int RuntimeMkdirMode(const char* path, uint16_t mode);

// Test hook: when set, called after an entry has been decoded into its
// temporary file and before that file is put in place.
extern void (*RuntimeBeforeReplaceHook)(const char* destination);

// The list text: escaping and the growing buffer in the operation record.
#pragma once

#include <cstddef>

// Bytes EscapeXml writes for text, without the NUL.
size_t EscapedLength(const char* text);
// Writes text with "<", ">" and "&" escaped, and a NUL, into buffer, which
// must hold EscapedLength(text) + 1 bytes.
void EscapeXml(const char* text, char* buffer);
// Appends piece to the operation record's list text; returns the text, or
// null with ArchiveError set to -1 when it cannot grow.
char* AppendListText(const char* piece);

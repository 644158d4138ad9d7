// Whether two open streams refer to the same file (same device and file id),
// whatever paths they were opened by.
#pragma once

#include <cstdio>

bool RuntimeSameFile(FILE* first, FILE* second);

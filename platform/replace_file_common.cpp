/*
 * Holds the single definition of the replacement hook, null until set.
 */
#include "platform/replace_file.h"

void (*RuntimeBeforeReplaceHook)(const char* destination) = nullptr;

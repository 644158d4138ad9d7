// Restricts the libraries this process loads at run time to the system
// directory, so that a DLL planted beside the executable (a download
// folder) or in the temporary directory is never picked up.
#pragma once

// TRUE when the system supports the restriction and it is now in force.
bool RestrictDllSearchToSystem();

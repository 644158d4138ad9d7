// Shared by the archive fuzz targets: each input is a whole archive file,
// written to a scratch file of this process before the library reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archivefuzz {

// Path of the scratch archive, rewritten with the input's bytes.
const std::string& WriteArchive(const uint8_t* data, size_t size);
// A scratch destination for extractions, removed again by Clean().
const std::string& Destination();
void CleanDestination();
// Live entry names from the list text, at most `limit`.
std::vector<std::string> ListedNames(const std::string& archive, size_t limit);
// Stops the run with a message: a broken promise of the library.
[[noreturn]] void Violation(const char* what);

}  // namespace archivefuzz

// Byte-level helpers for the add and check tests: read an archive file into
// its records (walking the header's count, and the block records inside each
// record), build records from stored blocks, and scratch directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rawarchive {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
uint32_t U32(const Bytes& b, size_t at);
uint16_t U16(const Bytes& b, size_t at);
void PutU32(Bytes& b, size_t at, uint32_t v);

struct Record {
    size_t offset = 0;  // of the marker
    std::string name;
    int32_t time = 0;
    uint16_t mode = 0;
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint16_t blockCount = 0;
    uint32_t deleted = 0;
    std::vector<uint32_t> blockLengths;  // lengths of the block records, in order
    size_t HeaderLength() const { return 48 + name.size(); }
    size_t Length() const { return HeaderLength() + storedSize; }
};

struct Archive {
    bool ok = false;  // header read and every counted record parsed
    uint32_t entryCount = 0;
    uint32_t deletedSize = 0;
    std::vector<Record> records;
    size_t end = 0;  // offset behind the last parsed record
};

// Parses the header and the records it counts; ok is false when a record does
// not parse or its blocks do not fill its payload exactly.
Archive Parse(const Bytes& bytes);

// Record builders: a header with a given count, then records whose payload
// is one or more stored block records (flags 0x8000) of the given contents.
Bytes Header(uint32_t entryCount, uint32_t deletedSize = 0);
Bytes StoredBlock(const Bytes& data, const std::string& password = "");
Bytes FileRecord(const std::string& name, const std::vector<Bytes>& blocks, uint32_t fileSize,
                 uint32_t deleted = 0, int32_t time = 1600000000, uint16_t mode = 0x81A4);
Bytes DirectoryRecord(const std::string& name, int32_t time = 1600000000);
void Append(Bytes& to, const Bytes& more);

// Deterministic data: text-like words, and noise that does not compress.
Bytes Words(size_t length, uint32_t seed);
Bytes Noise(size_t length, uint32_t seed);

// A fresh directory under the system's temporary directory, removed with its
// contents by the destructor.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const;
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

// Sets a file's modification time and permission bits, so that records are
// reproducible.
void Pin(const std::string& path, int64_t time, int mode = 0644);

}  // namespace rawarchive

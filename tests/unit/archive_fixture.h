// A small writer and reader of archive bytes for tests: builds archives from
// a list of records (stored block payloads, deleted flags, arbitrary bytes),
// independently of the library, and parses them back for checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kFileMode = 0x81A4;       // regular, rw-r--r--
constexpr uint16_t kReadOnlyMode = 0x8124;   // regular, r--r--r--
constexpr uint16_t kDirectoryMode = 0x41ED;  // directory, rwxr-xr-x

// The block checksum: seed 0xFFFFFFFF, h = (h >> 8) ^ (((h ^ b) & 0xFF) << 24).
uint32_t BlockChecksum(const uint8_t* data, size_t length);
// XORs data with the password, restarting at its first byte.
void Scramble(Bytes& data, const std::string& password);
// One stored block record: sizeHint, checksum, flags 0x8000, length, payload.
Bytes StoredBlock(const Bytes& data, const std::string& password = "");

struct Record {
    std::string name;
    int32_t time = 1700000000;
    uint16_t mode = kFileMode;
    uint32_t fileSize = 0;
    uint16_t blockCount = 0;
    uint32_t deletedFlag = 0;
    Bytes payload;                            // block records, back to back
    std::optional<uint32_t> storedSizeField;  // default: payload size
    std::optional<uint32_t> nameLengthField;  // default: name size
};

// A file record as the add writes it: content cut into stored blocks of
// blockSize bytes, plus one empty block when the size is a multiple of it
// (an empty file has one empty block).
Record FileRecord(const std::string& name, const Bytes& content, const std::string& password = "",
                  uint32_t blockSize = 0x100000);
Record DirectoryRecord(const std::string& name, int32_t time = 1700000000);

struct Header {
    std::string magic = "QV";
    uint8_t version = 1;
    std::optional<uint32_t> entryCount;   // default: number of records
    std::optional<uint32_t> deletedSize;  // default: stored sizes of deleted records
    Bytes etText;                         // raw field bytes, zero-padded to 73
    Bytes ptText;                         // raw field bytes, zero-padded to 41
};

Bytes EncodeHeader(const Header& header, const std::vector<Record>& records);
Bytes EncodeRecord(const Record& record);
// Header, records, then `trailing` bytes behind the last record.
Bytes BuildArchive(const std::vector<Record>& records, const Header& header = Header(),
                   const Bytes& trailing = Bytes());

// What a reader of the bytes finds: at most entryCount records, fewer when
// it meets one it cannot read.
struct ParsedRecord {
    uint64_t offset = 0;
    std::string name;
    int32_t time = 0;
    uint16_t mode = 0;
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint16_t blockCount = 0;
    uint32_t deletedFlag = 0;
    uint64_t length = 0;  // 48 + name + stored size
};
struct ParsedArchive {
    bool headerOk = false;
    uint32_t entryCount = 0;
    uint32_t deletedSize = 0;
    std::string etText;
    std::string ptText;
    std::vector<ParsedRecord> records;
    uint64_t end = 0;  // offset behind the last record read (bytes behind it are stray)
};
ParsedArchive ParseArchive(const Bytes& bytes);

Bytes ToBytes(const std::string& text);
Bytes Pattern(size_t length, uint32_t seed = 1);  // deterministic varied bytes

void WriteFileBytes(const std::string& path, const Bytes& bytes);
Bytes ReadFileBytes(const std::string& path);
bool PathExists(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its
// contents (read-only files included) at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string Join(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace fixture

/*
 * Builds archive bytes in memory from Record and Header values and reads such bytes back into a
 * ParsedArchive. FileRecord cuts content into stored blocks, EncodeRecord puts marker, name and
 * fields around them, and BuildArchive joins a 125-byte header with the encoded records.
 * ParseArchive walks the same layout, so a layout change has to be made on both sides. Integers
 * are little-endian. The rest serves tests that need real files: byte-exact reading and writing,
 * and a temporary directory that cleans up after itself.
 */
#include "archive_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace fixture {

namespace fs = std::filesystem;

namespace {

// Shared by EncodeRecord and ParseArchive, so a round trip between the two cannot notice a wrong
// byte here.
const uint8_t kMarker[24] = {0x12, 0, 0, 0, 0xF6, 0, 0, 0, 0x66, 0, 0, 0,
                             0x93, 0, 0, 0, 0x77, 0, 0, 0, 0x02, 0, 0, 0};

void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t Get32(const Bytes& b, size_t at) {
    // The casts come before the shifts because a byte promoted to int would overflow at << 24 once
    // it is 0x80 or more. The caller makes sure that four bytes exist at this offset.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
std::string FieldText(const Bytes& b, size_t at, size_t size) {
    std::string text;
    // Stops at the first zero or at the field's end, so a field without a terminator gives exactly
    // `size` characters.
    for (size_t i = 0; i < size && b[at + i] != 0; ++i) text.push_back(static_cast<char>(b[at + i]));
    return text;
}

}  // namespace

uint32_t BlockChecksum(const uint8_t* data, size_t length) {
    uint32_t h = 0xFFFFFFFFu;
    // Amounts to rotating h right by 8 bits and XORing the byte into the top. From the seed, the
    // single byte 0x01 gives 0x00FFFFFF ^ 0xFE000000 = 0xFEFFFFFF; empty data returns the seed.
    for (size_t i = 0; i < length; ++i) h = (h >> 8) ^ (((h ^ data[i]) & 0xFFu) << 24);
    return h;
}

void Scramble(Bytes& data, const std::string& password) {
    // Also keeps the modulo below from dividing by zero. XOR is its own inverse, so a second call
    // with the same password restores the data.
    if (password.empty()) return;
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<uint8_t>(password[i % password.size()]);
}

Bytes StoredBlock(const Bytes& data, const std::string& password) {
    Bytes out;
    Put32(out, static_cast<uint32_t>(data.size() + 32));
    // Taken over the plain bytes, before scrambling, so unscrambling with a wrong password shows
    // up as a checksum mismatch. The prefix is 4 + 4 + 2 + 4 = 14 bytes.
    Put32(out, BlockChecksum(data.data(), data.size()));
    Put16(out, 0x8000);
    Put32(out, static_cast<uint32_t>(data.size()));
    Bytes payload = data;
    Scramble(payload, password);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Record FileRecord(const std::string& name, const Bytes& content, const std::string& password,
                  uint32_t blockSize) {
    Record record;
    record.name = name;
    record.fileSize = static_cast<uint32_t>(content.size());
    size_t at = 0;
    uint16_t blocks = 0;
    // With blockSize 4, 10 bytes give blocks of 4, 4 and 2, while 8 bytes give 4, 4 and 0.
    // blockSize must be at least 1: with 0 no block is ever shorter than it and the loop would not
    // end.
    do {
        size_t take = content.size() - at < blockSize ? content.size() - at : blockSize;
        Bytes block(content.begin() + at, content.begin() + at + take);
        Bytes encoded = StoredBlock(block, password);
        record.payload.insert(record.payload.end(), encoded.begin(), encoded.end());
        ++blocks;
        at += take;
        if (take < blockSize) break;
    } while (true);
    record.blockCount = blocks;
    return record;
}

Record DirectoryRecord(const std::string& name, int32_t time) {
    Record record;
    record.name = name;
    record.time = time;
    record.mode = kDirectoryMode;
    record.fileSize = 4096;
    return record;
}

Bytes EncodeRecord(const Record& record) {
    Bytes out(kMarker, kMarker + 24);
    // An override changes only the number written, not the name bytes behind it; this is how tests
    // make a damaged record. The same goes for the stored size below.
    Put32(out, record.nameLengthField.value_or(static_cast<uint32_t>(record.name.size())));
    out.insert(out.end(), record.name.begin(), record.name.end());
    Put32(out, static_cast<uint32_t>(record.time));
    Put16(out, record.mode);
    Put32(out, record.storedSizeField.value_or(static_cast<uint32_t>(record.payload.size())));
    Put32(out, record.fileSize);
    Put16(out, record.blockCount);
    Put32(out, record.deletedFlag);
    out.insert(out.end(), record.payload.begin(), record.payload.end());
    return out;
}

Bytes EncodeHeader(const Header& header, const std::vector<Record>& records) {
    Bytes out;
    // A shorter magic is filled with zeros and a longer one is cut, so the later offsets hold.
    for (size_t i = 0; i < 2; ++i) out.push_back(i < header.magic.size() ? header.magic[i] : 0);
    out.push_back(header.version);
    uint32_t deleted = 0;
    for (const Record& r : records)
        if (r.deletedFlag) deleted += r.storedSizeField.value_or(static_cast<uint32_t>(r.payload.size()));
    Put32(out, header.entryCount.value_or(static_cast<uint32_t>(records.size())));
    Put32(out, header.deletedSize.value_or(deleted));
    Bytes et = header.etText;
    // resize also cuts longer input, which keeps the texts at offsets 11 and 84 and the header at
    // 125 bytes.
    et.resize(73, 0);
    Bytes pt = header.ptText;
    pt.resize(41, 0);
    out.insert(out.end(), et.begin(), et.end());
    out.insert(out.end(), pt.begin(), pt.end());
    return out;
}

Bytes BuildArchive(const std::vector<Record>& records, const Header& header, const Bytes& trailing) {
    Bytes out = EncodeHeader(header, records);
    for (const Record& r : records) {
        Bytes encoded = EncodeRecord(r);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
}

ParsedArchive ParseArchive(const Bytes& bytes) {
    ParsedArchive parsed;
    if (bytes.size() < 125 || bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 1) return parsed;
    parsed.headerOk = true;
    parsed.entryCount = Get32(bytes, 3);
    parsed.deletedSize = Get32(bytes, 7);
    parsed.etText = FieldText(bytes, 11, 73);
    parsed.ptText = FieldText(bytes, 84, 41);
    size_t at = 125;
    parsed.end = at;
    // The 48 bytes cover a record's fixed part with an empty name, so the marker and the name
    // length can be read without passing the end.
    while (parsed.records.size() < parsed.entryCount && at + 48 <= bytes.size() &&
           std::memcmp(bytes.data() + at, kMarker, 24) == 0) {
        ParsedRecord r;
        r.offset = at;
        uint32_t n = Get32(bytes, at + 24);
        // Checked before the name is read. It also covers the fields behind the name, which shift
        // by n.
        if (n > 2068 || at + 48 + n > bytes.size()) break;
        r.name.assign(reinterpret_cast<const char*>(bytes.data() + at + 28), n);
        size_t f = at + 28 + n;
        r.time = static_cast<int32_t>(Get32(bytes, f));
        r.mode = Get16(bytes, f + 4);
        r.storedSize = Get32(bytes, f + 6);
        r.fileSize = Get32(bytes, f + 10);
        r.blockCount = Get16(bytes, f + 14);
        r.deletedFlag = Get32(bytes, f + 16);
        // The 64-bit constant keeps the sum from wrapping when the stored size is close to
        // 0xFFFFFFFF.
        r.length = 48ull + n + r.storedSize;
        // A record with a cut payload is dropped whole, and `end` stays behind the one before it.
        if (at + r.length > bytes.size()) break;
        parsed.records.push_back(r);
        at += r.length;
        parsed.end = at;
    }
    return parsed;
}

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Pattern(size_t length, uint32_t seed) {
    // The standard fixes this engine's output, so a seed gives the same bytes on every platform.
    std::mt19937 engine(seed);
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(engine() >> 13);
    return out;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool PathExists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

TempDir::TempDir() {
    static unsigned counter = 0;
    std::random_device device;
    for (;;) {
        fs::path candidate = fs::temp_directory_path() /
                             ("qvt_test_" + std::to_string(device()) + "_" + std::to_string(++counter));
        std::error_code ec;
        // Returns true only if this call made the directory, so a name already taken leads to
        // another try instead of a shared directory.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and directories left by tests must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

}  // namespace fixture

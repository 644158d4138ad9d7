/*
 * Reads and writes the archive layout byte by byte: a 125-byte header, then records back to back,
 * each made of a marker, a name with its length in front, 20 bytes of fixed fields and a payload
 * of block records. Parse walks that layout, while the builders go the other way: StoredBlock
 * feeds FileRecord, whose result is appended behind Header. Both sides share kMarker and the
 * little-endian order, so a change of the layout has to be made in Parse and in the builders
 * together. The remaining helpers supply repeatable input data, scratch paths and fixed file
 * times.
 */
#include "raw_archive.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "codec/checksum.h"

#if defined(_WIN32)
#include <sys/utime.h>
#else
#include <sys/stat.h>
#include <utime.h>
#endif

namespace fs = std::filesystem;

namespace rawarchive {

namespace {
const uint8_t kMarker[24] = {0x12, 0, 0, 0, 0xF6, 0, 0, 0, 0x66, 0, 0, 0,
                             0x93, 0, 0, 0, 0x77, 0, 0, 0, 0x02, 0, 0, 0};
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes ReadBytes(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

uint32_t U32(const Bytes& b, size_t at) {
    // The top byte needs the cast because 0x80 << 24 does not fit in a promoted int, while 0xFF <<
    // 16 does. The index is not checked, so callers test the length first.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t U16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
static void AppendU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
static void AppendU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Archive Parse(const Bytes& bytes) {
    // An early return leaves ok false and keeps the records parsed up to that point.
    Archive a;
    if (bytes.size() < 125 || bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 1) return a;
    a.entryCount = U32(bytes, 3);
    a.deletedSize = U32(bytes, 7);
    size_t at = 125;
    for (uint32_t i = 0; i < a.entryCount; ++i) {
        if (at + 28 > bytes.size() || std::memcmp(bytes.data() + at, kMarker, 24) != 0) return a;
        Record r;
        r.offset = at;
        uint32_t n = U32(bytes, at + 24);
        // Bounding n first keeps the sum small. The 48 is 24 marker + 4 length + 20 fixed bytes,
        // so with a name of 8 bytes the payload starts 56 bytes into the record.
        if (n > 2068 || at + 48 + n > bytes.size()) return a;
        r.name.assign(reinterpret_cast<const char*>(bytes.data() + at + 28), n);
        size_t p = at + 28 + n;
        r.time = static_cast<int32_t>(U32(bytes, p));
        r.mode = U16(bytes, p + 4);
        r.storedSize = U32(bytes, p + 6);
        r.fileSize = U32(bytes, p + 10);
        r.blockCount = U16(bytes, p + 14);
        r.deleted = U32(bytes, p + 16);
        size_t payload = at + r.HeaderLength();
        size_t end = payload + r.storedSize;
        if (end > bytes.size()) return a;
        size_t b = payload;
        for (uint32_t k = 0; k < r.blockCount; ++k) {
            if (b + 14 > end) return a;
            uint16_t flags = U16(bytes, b + 8);
            uint64_t len;
            if (flags & 0x8000) {
                len = 14ull + U32(bytes, b + 10);
            } else {
                // Without flag 0x8000 a block has two lengths: one at offset 23, and a second
                // behind the side bytes that the first one counts. With 5 side bytes and a second
                // length of 100 the block takes 31 + 5 + 100 = 136 bytes. Each check comes before
                // the read it covers.
                if (b + 31 > end) return a;
                uint64_t side = U32(bytes, b + 23);
                if (b + 27 + side + 4 > end) return a;
                len = 31ull + side + U32(bytes, b + 27 + side);
            }
            if (b + len > end) return a;
            r.blockLengths.push_back(static_cast<uint32_t>(len));
            b += len;
        }
        // A record without blocks, such as a directory, skips this test.
        if (r.blockCount > 0 && b != end) return a;
        a.records.push_back(r);
        at = end;
    }
    // Bytes behind the last counted record are not an error; end tells the caller where they would
    // begin.
    a.end = at;
    a.ok = true;
    return a;
}

Bytes Header(uint32_t entryCount, uint32_t deletedSize) {
    Bytes h(125, 0);
    h[0] = 'Q';
    h[1] = 'V';
    h[2] = 1;
    PutU32(h, 3, entryCount);
    PutU32(h, 7, deletedSize);
    return h;
}

Bytes StoredBlock(const Bytes& data, const std::string& password) {
    Bytes b;
    AppendU32(b, static_cast<uint32_t>(data.size()) + 32);
    // The checksum covers the plain data, before the password is applied to the copy below. For 2
    // data bytes the block is 4 + 4 + 2 + 4 + 2 = 16 bytes long, which Parse computes as 14 + 2.
    AppendU32(b, UpdateChecksum(data.data(), data.data() + data.size(), 0xFFFFFFFFu));
    AppendU16(b, 0x8000);
    AppendU32(b, static_cast<uint32_t>(data.size()));
    Bytes payload = data;
    XorWithPassword(password.c_str(), payload.data(), static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

static Bytes RecordHeader(const std::string& name, int32_t time, uint16_t mode, uint32_t stored,
                          uint32_t size, uint16_t blocks, uint32_t deleted) {
    Bytes r(kMarker, kMarker + 24);
    AppendU32(r, static_cast<uint32_t>(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    AppendU32(r, static_cast<uint32_t>(time));
    AppendU16(r, mode);
    AppendU32(r, stored);
    AppendU32(r, size);
    AppendU16(r, blocks);
    AppendU32(r, deleted);
    return r;
}

Bytes FileRecord(const std::string& name, const std::vector<Bytes>& blocks, uint32_t fileSize,
                 uint32_t deleted, int32_t time, uint16_t mode) {
    uint32_t stored = 0;
    // Summing the blocks keeps the stored size in step with the payload, while fileSize is written
    // just as the caller gives it.
    for (const Bytes& b : blocks) stored += static_cast<uint32_t>(b.size());
    Bytes r = RecordHeader(name, time, mode, stored, fileSize, static_cast<uint16_t>(blocks.size()), deleted);
    for (const Bytes& b : blocks) r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes DirectoryRecord(const std::string& name, int32_t time) {
    // 0x41ED is octal 040755, a directory with rwxr-xr-x. With no stored bytes the next record
    // follows this header at once.
    return RecordHeader(name, time, 0x41ED, 0, 4096, 0, 0);
}

void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

Bytes Words(size_t length, uint32_t seed) {
    static const char* const kWords[] = {"archive ", "block ",   "record ",    "the ",     "of ",
                                         "entry ",   "sorting ", "transform ", "header\n", "and ",
                                         "a ",       "stream ",  "marker, ",   "file "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
        // mt19937 gives one fixed sequence per seed on every platform. A plain remainder keeps
        // that, where a standard distribution may differ between libraries. The last word is cut
        // so that the length is met exactly.
        const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        for (const char* p = w; *p && out.size() < length; ++p) out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

Bytes Noise(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(length);
    for (auto& b : out) b = static_cast<uint8_t>(rng() >> 13);
    return out;
}

ScratchDir::ScratchDir() {
    static int counter = 0;
    std::random_device rd;
    for (;;) {
        // create_directory returns false for a name that already exists, so a clash leads to
        // another try. The counter separates directories within one process, and the random part
        // makes a clash between processes unlikely.
        fs::path p = fs::temp_directory_path() /
                     ("qvt_a2_" + std::to_string(rd() % 1000000) + "_" + std::to_string(++counter));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            root_ = p.string();
            break;
        }
    }
}

ScratchDir::~ScratchDir() {
    // The error_code overloads keep a file system failure from throwing out of the destructor.
    std::error_code ec;
    // Entries extracted read-only must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

std::string ScratchDir::Path(const std::string& name) const {
    return (fs::path(root_) / name).string();
}

// Access and modification time both get the value. The mode is applied outside Windows only.
void Pin(const std::string& path, int64_t time, int mode) {
#if defined(_WIN32)
    _utimbuf times{static_cast<time_t>(time), static_cast<time_t>(time)};
    _utime(path.c_str(), &times);
    (void)mode;
#else
    utimbuf times{static_cast<time_t>(time), static_cast<time_t>(time)};
    utime(path.c_str(), &times);
    chmod(path.c_str(), static_cast<mode_t>(mode));
#endif
}

}  // namespace rawarchive

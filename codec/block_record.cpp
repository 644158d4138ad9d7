/*
 * Turns a block record into its archive bytes and back. The stored bit in flags picks the layout
 * for sizing and writing alike; reading goes in pieces, head first, because its flags tell whether
 * the counts follow.
 */
#include "codec/block_record.h"

#include <cstring>

#include "codec/byte_order.h"

uint32_t BlockRecordSize(const BlockRecordView& record) {
    if (IsStoredRecord(record)) return kStoredRecordOverhead + record.payloadLength;
    // The overhead of 31 covers both length fields: 5 side bytes and 100 payload bytes give 136.
    return kCodedRecordOverhead + record.sideLength + record.payloadLength;
}

uint32_t WriteRecordHead(const BlockRecordView& record, uint8_t* out) {
    Store32(out, record.sizeHint);
    Store32(out + 4, record.checksum);
    Store16(out + 8, record.flags);
    if (IsStoredRecord(record)) return kRecordHeadSize;
    Store32(out + 10, record.symbolCount);
    Store32(out + 14, record.sideCount);
    Store32(out + 18, static_cast<uint32_t>(record.primaryIndex));
    out[22] = record.maxSymbol;
    Store32(out + kSideLengthOffset, record.sideLength);
    return kCodedHeadSize;
}

void SerializeBlockRecord(const BlockRecordView& record, uint8_t* out) {
    uint8_t* p = out + WriteRecordHead(record, out);
    if (!IsStoredRecord(record)) {
        // memcpy must not get a null pointer even for zero bytes, so an empty stream's pointer is
        // left unused.
        if (record.sideLength != 0) memcpy(p, record.side, record.sideLength);
        p += record.sideLength;
    }
    Store32(p, record.payloadLength);
    if (record.payloadLength != 0) memcpy(p + kLengthFieldSize, record.payload, record.payloadLength);
}

void ParseRecordHead(const uint8_t* head, BlockRecordView* record) {
    record->sizeHint = Load32(head);
    record->checksum = Load32(head + 4);
    record->flags = Load16(head + 8);
}

// counts points at byte 10 of a coded record, so counts + 8 matches out + 18 in WriteRecordHead.
void ParseCodedCounts(const uint8_t* counts, BlockRecordView* record) {
    record->symbolCount = Load32(counts);
    record->sideCount = Load32(counts + 4);
    record->primaryIndex = static_cast<int32_t>(Load32(counts + 8));
    record->maxSymbol = counts[12];
}

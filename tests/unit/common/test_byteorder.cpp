// Byte-order helpers: the exact bytes each width writes in each order, at every alignment, and
// that a put touches nothing beyond its field.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mvbyteorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table: the field width in bytes, the byte order, the value, and the bytes the
// field must hold in memory order after a put, which also drive the get.
struct Case {
    const char* name;
    int width;       // bytes
    bool big;
    uint64_t value;
    Bytes bytes;     // what the field holds
};

// The top-bit row checks that bit 63 of a little-endian value lands in the last byte, and the
// all-ones row checks that every bit of a big-endian field is kept.
const Case kCases[] = {
    {"LE16", 2, false, 0x1234, {0x34, 0x12}},
    {"LE32", 4, false, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    {"LE64", 8, false, 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"LE64 top bit", 8, false, 0x8000000000000001ull, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {"BE16", 2, true, 0x1234, {0x12, 0x34}},
    {"BE32", 4, true, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    {"BE64", 8, true, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"BE32 all ones", 4, true, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
};

void Put(const Case& c, uint8_t* p) {
    // Multiplying the width by -1 for big-endian gives one switch key per width and order. For
    // example, LE32 is 4 and BE32 is -4. A width other than 2, 4 or 8 matches no case, and nothing
    // is written.
    switch (c.width * (c.big ? -1 : 1)) {
    case 2: MvPutLE16(p, static_cast<uint16_t>(c.value)); break;
    case 4: MvPutLE32(p, static_cast<uint32_t>(c.value)); break;
    case 8: MvPutLE64(p, c.value); break;
    case -2: MvPutBE16(p, static_cast<uint16_t>(c.value)); break;
    case -4: MvPutBE32(p, static_cast<uint32_t>(c.value)); break;
    case -8: MvPutBE64(p, c.value); break;
    }
}

uint64_t Get(const Case& c, const uint8_t* p) {
    // Uses the same key as Put, so a row is read back with the getter of the width and order it
    // was written with.
    switch (c.width * (c.big ? -1 : 1)) {
    case 2: return MvGetLE16(p);
    case 4: return MvGetLE32(p);
    case 8: return MvGetLE64(p);
    case -2: return MvGetBE16(p);
    case -4: return MvGetBE32(p);
    case -8: return MvGetBE64(p);
    }
    // Reached only for a width outside 2, 4 and 8.
    return 0;
}

}  // namespace

TEST(ByteOrder, FieldsAtEveryAlignment) {
    for (const Case& c : kCases) {
        // Eight successive start offsets put each field at every position modulo 8 relative to the
        // buffer's start.
        for (size_t at = 0; at < 8; ++at) {
            SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(at));
            // 24 filler bytes are enough for an 8-byte field at offset 7, which ends at byte 14.
            // Any byte outside [at, at + width) that no longer holds 0xEE was written by the put.
            Bytes buf(24, 0xEE);
            Put(c, buf.data() + at);
            for (size_t i = 0; i < buf.size(); ++i) {
                // Inside the field, byte i is checked against the row's byte i - at. For example,
                // LE32 at offset 3 must leave 78 56 34 12 in bytes 3 to 6.
                if (i >= at && i < at + static_cast<size_t>(c.width))
                    EXPECT_EQ(buf[i], c.bytes[i - at]) << i;
                else
                    EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " outside the field was written";
            }
            // Reading back at the same offset must give the row's value, so each getter undoes its
            // putter.
            EXPECT_EQ(Get(c, buf.data() + at), c.value);
        }
    }
}

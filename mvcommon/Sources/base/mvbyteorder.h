// Fixed-width integers at byte pointers in an explicit byte order, for every on-wire and
// on-media field. They sit on per-packet paths: each is one unaligned load or store (the memcpy
// below) plus a byte swap where the host order differs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace mvbyteorder_detail {

template <typename T>
inline T Load(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T>
inline void Store(uint8_t* p, T v) {
    memcpy(p, &v, sizeof(v));
}

inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T FromLE(T v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    else return Swap(v);
}

template <typename T>
inline T FromBE(T v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    else return Swap(v);
}

}  // namespace mvbyteorder_detail

// Little-endian.
inline uint16_t MvGetLE16(const uint8_t* p) {
    return mvbyteorder_detail::FromLE(mvbyteorder_detail::Load<uint16_t>(p));
}
inline uint32_t MvGetLE32(const uint8_t* p) {
    return mvbyteorder_detail::FromLE(mvbyteorder_detail::Load<uint32_t>(p));
}
inline uint64_t MvGetLE64(const uint8_t* p) {
    return mvbyteorder_detail::FromLE(mvbyteorder_detail::Load<uint64_t>(p));
}
inline void MvPutLE16(uint8_t* p, uint16_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromLE(v)); }
inline void MvPutLE32(uint8_t* p, uint32_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromLE(v)); }
inline void MvPutLE64(uint8_t* p, uint64_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromLE(v)); }

// Big-endian (network order: RTP headers, MPEG-2 sections).
inline uint16_t MvGetBE16(const uint8_t* p) {
    return mvbyteorder_detail::FromBE(mvbyteorder_detail::Load<uint16_t>(p));
}
inline uint32_t MvGetBE32(const uint8_t* p) {
    return mvbyteorder_detail::FromBE(mvbyteorder_detail::Load<uint32_t>(p));
}
inline uint64_t MvGetBE64(const uint8_t* p) {
    return mvbyteorder_detail::FromBE(mvbyteorder_detail::Load<uint64_t>(p));
}
inline void MvPutBE16(uint8_t* p, uint16_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromBE(v)); }
inline void MvPutBE32(uint8_t* p, uint32_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromBE(v)); }
inline void MvPutBE64(uint8_t* p, uint64_t v) { mvbyteorder_detail::Store(p, mvbyteorder_detail::FromBE(v)); }

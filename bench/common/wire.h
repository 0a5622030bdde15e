// Wire bytes of one tq_get_int("net", 1, "mtu") exchange (cookie 0x1234) and
// of one notification of net[1].mtu, spelled out so that the raw limit does
// not depend on the codec.
#pragma once

#include <cstdint>

namespace tqbench {

inline constexpr uint8_t kGetReq[] = {'G',  'T', 0, 3, 'n', 'e', 't', 'C', 0,   2,   0x12,
                                      0x34, 'X', 0, 1, 1,   'F', 0,   3,   'm', 't', 'u'};
inline constexpr uint8_t kGetRsp[] = {
    'g', 'R', 0, 1, 0,   'T', 0,   3,   'n', 'e', 't', 'C', 0, 2, 0x12, 0x34, 'X', 0, 1,
    1,   'F', 0, 3, 'm', 't', 'u', 'Y', 0,   1,   1,   'V', 0, 4, 0xdc, 0x05, 0,   0};
inline constexpr uint8_t kNotify[] = {'N', 'T', 0,   3, 'n', 'e', 't', 'X', 0,
                                      1,   1,   'F', 0, 3,   'm', 't', 'u'};

// The raw peer answers a packet that starts with kFloodReq followed by a
// 64-bit count (host order) with that many kNotify packets.
inline constexpr uint8_t kFloodReq = 'Z';

}  // namespace tqbench

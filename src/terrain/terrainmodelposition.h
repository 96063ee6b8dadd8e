// The key of a model placed in a terrain: the block of its origin plus a layer (the "model
// selector" of the packets). Every placed-model map, override map and packet uses the order
// below; files and packets carry it as 24 big-endian bytes in the order x, layer, y, z.
// A plain value; kept apart from terrain.h so that the packet catalogue can carry it cheaply.
#pragma once

#include <cstdint>

#include "common/serialization.h"

struct TerrainModelPosition_t
{
    int64_t x = 0;
    int64_t z = 0;
    int32_t y = 0;
    uint32_t layer = 0;

    // All ones: no model (packets that may name none).
    static constexpr TerrainModelPosition_t None() { return {-1, -1, -1, ~0u}; }
    bool operator==(TerrainModelPosition_t const&) const = default;
};

// x, then y (signed), then z, then the layer (unsigned).
inline bool operator<(TerrainModelPosition_t const& a, TerrainModelPosition_t const& b)
{
    if (a.x != b.x)
        return a.x < b.x;
    if (a.y != b.y)
        return a.y < b.y;
    if (a.z != b.z)
        return a.z < b.z;
    return a.layer < b.layer;
}

namespace Network
{
template<>
struct Serializer<TerrainModelPosition_t>
{
    static constexpr uint64_t MinSize = 24;
    static uint64_t Size(TerrainModelPosition_t const&) { return 24; }
    static bool Write(Buffer_t& c, TerrainModelPosition_t const& v)
    {
        if (c.m_Size < 24)
            return false;
        detail::StoreBig(c.m_Data, v.x);
        detail::StoreBig(c.m_Data + 8, v.layer);
        detail::StoreBig(c.m_Data + 12, v.y);
        detail::StoreBig(c.m_Data + 16, v.z);
        detail::Advance(c, 24);
        return true;
    }
    // All or nothing: a short buffer leaves value and cursor alone.
    static bool Read(CBuffer_t& c, TerrainModelPosition_t& v)
    {
        if (c.m_Size < 24)
            return false;
        v.x = detail::LoadBig<int64_t>(c.m_Data);
        v.layer = detail::LoadBig<uint32_t>(c.m_Data + 8);
        v.y = detail::LoadBig<int32_t>(c.m_Data + 12);
        v.z = detail::LoadBig<int64_t>(c.m_Data + 16);
        detail::Advance(c, 24);
        return true;
    }
};
} // namespace Network

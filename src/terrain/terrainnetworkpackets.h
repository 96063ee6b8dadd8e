// Packets of the terrain that the catalogue leaves to it, and the reply that tells a player what a
// block really is when an edit was refused.
//
// Packets are filled by one thread before they are queued; `UpdateBlockRefusal_t` belongs to the
// edit that fills it and sends at most one packet.
#pragma once

#include <array>
#include <cstdint>

#include "common/math.h"
#include "network/networkpackets_catalogue.h"

class Terrain;

// Types 19 (a block changed) and 114 (a temporary change), to clients. Fixed part: the terrain
// address (32 bytes); each element the block position (3 x i64) and its value (u32).
class NetworkPacketUpdateBlockSend : public NetworkMultiPacketSendOnly
{
public:
    static constexpr NP_Type TYPE_PERMANENT = 19;
    static constexpr NP_Type TYPE_TEMPORARY = 114;
    struct Element_t
    {
        std::array<int64_t, 3> Position{};
        uint32_t Value = 0;
    };
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketUpdateBlockSend, NetworkMultiPacketSendOnly)
    NetworkPacketUpdateBlockSend(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                                 uint32_t count)
        : NetworkMultiPacketSendOnly(id, player, type, count, 0xFFFFFFFFu, nullptr)
    {
    }
    VS_MULTI_PACKET_WIRE();
    TerrainAddress_t m_Terrain{};
};

// What an edit read at the position before it was refused; sent to the acting player.
struct UpdateBlockRefusal_t
{
    SharedPointer<Player_t> m_Player;
    uint32_t m_ReadValue = 0;
    bool m_HasReadValue = false;
    Terrain const* m_Terrain = nullptr;
    bool m_Temporary = false;
    VECTOR3<long, long, long> m_Position;

    // The one-element packet of the reply (type 114 for a temporary edit, else 19).
    static SharedPointer<NetworkPacketUpdateBlockSend> MakePacket(Terrain const& terrain, bool temporary,
                                                                  VECTOR3<long, long, long> const& position,
                                                                  uint32_t value, SharedPointer<Player_t> const& player);
    // Sends the reply at network priority 3; nothing without a player, terrain or value read.
    void Send() const;
};

// Moves the server decides for a player: the forced movement steps, a move to a new place
// (teleports, portals, scenarios, leaving an instance), the used-item list and the look-up of
// cached terrains.
#include <cmath>

#include "characters/characterbuff.h"
#include "characters/party.h"
#include "characters/player.h"
#include "characters/playermovement.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"
#include "universe/spaceobject.h"

namespace
{
constexpr double Pi = 3.141592653589793;
constexpr double TwoPi = 6.283185307179586;

// Flags byte of a server move.
constexpr uint8_t MOVE_RELOAD = 0x08;
constexpr uint8_t MOVE_CHARACTER_CHANGED = 0x10;
constexpr uint8_t MOVE_SCENARIO = 0x20;
} // namespace

bool PlayerMovement::GetMovement(Terrain const* terrain, VECTOR3<double, double, double> const& position,
                                 VECTOR3<double, double, double> const& rotation,
                                 VECTOR3<double, double, double>& movement,
                                 VECTOR3<double, double, double>& newRotation, bool& towardsTarget, bool& lastFlag1,
                                 bool& lastFlag3)
{
    if (m_RemainingSteps == 0)
        return false;
    if (m_CaptureStartRotation)
    {
        // Start from where the character looks now and turn the short way.
        auto const shortWay = [](double start, double target) {
            if (start - target > Pi)
                start -= TwoPi;
            if (start - target < -Pi)
                start += TwoPi;
            return start;
        };
        m_StartRotation = VECTOR3<double, double, double>(shortWay(rotation.x, m_TargetRotation.x),
                                                          shortWay(rotation.y, m_TargetRotation.y),
                                                          shortWay(rotation.z, m_TargetRotation.z));
    }
    towardsTarget = false;
    if (m_Flags & FLAG_TO_TARGET)
    {
        VECTOR3<double, double, double> const d =
            terrain != nullptr ? terrain->GetVectorBetweenPositions(position, m_Target) : m_Target - position;
        double const n = double(m_RemainingSteps);
        movement = VECTOR3<double, double, double>(d.x / n, d.y / n, d.z / n);
        towardsTarget = true;
        double const t = double(m_RemainingSteps - 1) / double(m_TotalSteps);
        newRotation = m_TargetRotation + t * (m_StartRotation - m_TargetRotation);
    }
    else
    {
        movement = m_Target;
        double const step = double(m_TotalSteps - m_RemainingSteps + 1);
        double const turnSteps = double(std::min<uint64_t>(m_TotalSteps, 4));
        double const t = std::min(1.0, step / turnSteps);
        newRotation = m_StartRotation + t * (m_TargetRotation - m_StartRotation);
    }
    --m_RemainingSteps;
    lastFlag1 = m_RemainingSteps == 0 && (m_Flags & FLAG_LAND) != 0;
    lastFlag3 = m_RemainingSteps == 0 && (m_Flags & FLAG_STOP) != 0;
    m_CaptureStartRotation = 0;
    return true;
}

void Player_t::RemoveUsedItem(std::function<bool(UsedItem_t const&)> const& predicate)
{
    std::erase_if(m_UsedItems, predicate);
}

SharedPointer<Terrain> Player_t::GetCachedTerrain(VECTOR3<long, long, long> const& sector, uint64_t objectId) const
{
    for (SharedPointer<Terrain> const& cached : m_CachedTerrains)
        if (cached->GetSector() == sector && cached->GetObjectID() == objectId)
            return cached;
    return SharedPointer<Terrain>();
}

void Player_t::SwitchToOwnCharacter()
{
    m_AbilitiesAndTalents.ResetToMain();
    m_Inventory.ResetToMain();
    m_Appearance.ResetToMain();
    m_Professions.ResetToMain();
    m_Level.ResetToMain();
    m_Stats.ResetToMain();
    m_Reputation.ResetToMain();
    m_QuestData.ResetToMain();
    m_Name.ResetToMain();
    if (m_Buffs.IsScenario())
        Destruct(*m_Buffs.Current);
    m_Buffs.ResetToMain();
    // The substitute's position record goes; the move below writes the own record.
    m_Position.ResetToMain();
    m_SendLoginDataPending = 1;
    m_CharacterMode = 0;
}

void Player_t::Move(SharedPointer<Player_t> const& player, VECTOR3<double, double, double> const& position,
                    VECTOR3<float, float, float> const& rotation, uint64_t instanceID, bool teleport,
                    bool characterChanged)
{
    if (!player || !player->IsOnline())
        return;
    SharedPointer<Terrain> terrain;
    std::set<uint64_t> oldPhases;
    std::set<uint64_t> newPhases;
    uint64_t oldInstance = 0;
    VECTOR2<long, long> oldColumn;
    VECTOR2<long, long> newColumn;
    SharedPointer<NetworkPacketCharacterPositionEx> positionPacket;
    {
        LOCK lock(*player->GetDefaultMutex());
        Player_t& p = *player;
        terrain = p.m_Position->m_Terrain;
        if (!terrain)
            return;
        oldPhases = p.m_QuestData->m_CurrentPhases;
        // A player in a vehicle moves with the vehicle.
        if (p.m_Position->m_VehicleID != ~0ul)
            return;
        oldInstance = p.m_Position->m_InstanceID;
        if (oldInstance != instanceID && instanceID == Terrain::INVALID_INSTANCE_ID && p.m_CharacterMode == 1)
        {
            p.SwitchToOwnCharacter();
            characterChanged = true;
        }
        newPhases = p.m_QuestData->m_CurrentPhases;
        Position_t& record = *p.m_Position;
        record.m_InstanceID = instanceID;
        record.m_Position = position;
        record.m_Rotation = rotation;
        record.m_ActualMovement = VECTOR3<float, float, float>();
        record.m_CarriedSpeed = 0.0f;
        record.m_VerticalSpeed = 0.0f;
        bool const reload = oldInstance != instanceID || teleport || characterChanged;
        uint8_t const flags = uint8_t((reload ? MOVE_RELOAD : 0) | (characterChanged ? MOVE_CHARACTER_CHANGED : 0) |
                                      (p.m_CharacterMode != 0 ? MOVE_SCENARIO : 0));
        ++p.m_MovementSequence;
        TerrainAddress_t const address(terrain->GetSector(), terrain->GetObjectID());
        SharedPointer<NetworkPacketPlayerMovement> const movement =
            MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(player, ~0ul), player, 0));
        movement->m_Terrain = address;
        movement->m_Position = {position.x, position.y, position.z};
        movement->m_Rotation = {rotation.x, rotation.y, rotation.z};
        movement->m_MovementSequence = p.m_MovementSequence;
        movement->m_MovementFlags = flags;
        movement->m_InstanceID = instanceID;
        if (reload)
            EnterLoadingScreen(player, false);

        positionPacket = MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(player, ~0ul), player, 1));
        positionPacket->m_Terrain = address;
        positionPacket->m_TerrainDetail = instanceID;
        positionPacket->m_Element.EntityID = p.m_CharacterID;
        positionPacket->m_Element.Position = {position.x, position.y, position.z};
        positionPacket->m_Element.Rotation = {rotation.x, rotation.y, rotation.z};
        positionPacket->m_Element.MovementSequence = p.m_PositionUpdateCounter++;
        bool const flying = p.m_GameMode == 2 || p.m_GameMode == 4 || p.m_GameMode == 5;
        positionPacket->m_Element.StateWord = uint16_t(1024 + (flying ? 0 : 1));
        positionPacket->Write();
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(movement), ENetworkPriority_0);

        newColumn = terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z));
        oldColumn = record.m_ChunkPosition;
        record.m_ChunkPosition = newColumn;
    }
    std::vector<SharedPointer<TerrainEffect>> effects;
    Terrain::MovePlayer(terrain, oldColumn, oldInstance, newColumn, instanceID, player, positionPacket, true, position,
                        player->GetHalfWidthsInternal(), oldPhases, newPhases, effects);
    SendToPartyOnTerrain(player, *terrain, SharedPointer<NetworkPacket>(positionPacket));
}

void Player_t::SendToPartyOnTerrain(SharedPointer<Player_t> const& player, Terrain const& terrain,
                                    SharedPointer<NetworkPacket> const& packet)
{
    SharedPointer<Party> party;
    {
        SHAREDLOCK lock(*player->GetDefaultMutex());
        party = player->m_Party;
    }
    if (!party)
        return;
    std::vector<SharedPointer<Player_t>> members;
    {
        LOCK lock(Party::GetMutex(party->m_ID));
        for (auto const& [id, member] : party->m_Members)
            if (member.m_Player && member.m_Player != player)
                members.push_back(member.m_Player);
    }
    for (SharedPointer<Player_t> const& member : members)
    {
        SHAREDLOCK lock(*member->GetDefaultMutex());
        // A member on another terrain sees this one only when it keeps it cached.
        bool const sees = member->m_Position->m_Terrain.Get() == &terrain ||
                          member->GetCachedTerrain(terrain.GetSector(), terrain.GetObjectID()).Get() == &terrain;
        if (sees)
            NetworkClass::SendPacketToClient(packet, member, ENetworkPriority_0);
    }
}

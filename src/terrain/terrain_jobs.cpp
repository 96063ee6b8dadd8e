#include "terrain/terrain_jobs.h"

#include "characters/party.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/teleportoperation.h"
#include "terrain/specialterrains.h"
#include "universe/universe.h"
#include "universe/spaceobject.h"

GenerateChunkAndSendNPCsJob::GenerateChunkAndSendNPCsJob(SharedPointer<Terrain> const& terrain,
                                                         VECTOR2<long, long> const& column,
                                                         SharedPointer<Player_t> const& player, uint64_t instance,
                                                         std::set<uint64_t> phases)
    : m_Terrain(terrain), m_Column(column), m_Player(player), m_Instance(instance), m_Phases(std::move(phases))
{
}
GenerateChunkAndSendNPCsJob::~GenerateChunkAndSendNPCsJob() = default;

void GenerateChunkAndSendNPCsJob::DoJob()
{
    if (m_Terrain)
        m_Terrain->GenerateChunkAndSendNPCs(m_Column, m_Player, true, m_Instance, m_Phases);
}

GenerateChunkJob::GenerateChunkJob(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& block,
                                   uint64_t instance)
    : m_Terrain(terrain), m_Block(block), m_Instance(instance)
{
}
GenerateChunkJob::~GenerateChunkJob() = default;

void GenerateChunkJob::DoJob()
{
    if (m_Terrain)
        m_Terrain->GetChunkContainerByBlockPosition(m_Block, true, true, nullptr, Terrain::EChunkContainerLock::BothShared,
                                                    m_Instance);
}

ProcessModelVariationQueueJob::ProcessModelVariationQueueJob(SharedPointer<Terrain> const& terrain,
                                                             VECTOR2<long, long> const& column, uint64_t instance)
    : m_Terrain(terrain), m_Column(column), m_Instance(instance)
{
}
ProcessModelVariationQueueJob::~ProcessModelVariationQueueJob() = default;

void ProcessModelVariationQueueJob::DoJob()
{
    if (m_Terrain)
        m_Terrain->ProcessModelVariationUpdate(std::make_pair(m_Column, m_Instance));
}

void GenerateBigChunkJob::DoJob()
{
    LOCK lock(*m_Mutex, INFINITE);
    m_Terrain->GenerateBigChunkContainer(m_BigChunk, *QueueThreadMemory_t::Get(), m_Step);
}

// ---- The end of a teleport ----------------------------------------------------------------------

FinishTeleportationJob::FinishTeleportationJob(SharedPointer<Terrain> const& target,
                                               SharedPointer<Player_t> const& player,
                                               SharedPointer<TeleportOperation> const& operation,
                                               uint64_t previousInstance)
    : m_Target(target), m_Player(player), m_Operation(operation), m_PreviousInstance(previousInstance)
{
}
FinishTeleportationJob::~FinishTeleportationJob() = default;

namespace
{
// Where a player's record keeps it: aboard a ship, or at the object of its terrain.
constexpr int32_t PLACE_AT_OBJECT = 0;
constexpr int32_t PLACE_ABOARD_SHIP = 1;

void SendEvent(SharedPointer<Player_t> const& player, uint32_t code)
{
    SharedPointer<NetworkPacketEventSend> const packet = MakeShared(new NetworkPacketEventSend(player, 1, 0xFFFFFFFFu));
    packet->m_Element = code;
    packet->Write();
    NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
}

} // namespace

void FinishTeleportationJob::DoJob()
{
    if (!m_Player || !m_Target || !m_Operation)
        return;
    TeleportOperation::Target_t const target = m_Operation->GetTeleportTarget();
    Player_t& player = *m_Player;
    TerrainAddress_t const address(m_Target->GetSector(), m_Target->GetObjectID());

    std::unique_ptr<LOCK> edit(new LOCK(*player.GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE));
    if (player.IsInVehicle())
        return;
    Player_t::UniverseAddPosition_t const spaceBefore = player.GetUniverseAddPosition();

    Player_t::Position_t& position = *player.m_Position;
    VECTOR3<double, double, double> const oldPosition = position.m_Position;
    position.m_Position = target.m_Position;
    position.m_Rotation = VECTOR3<float, float, float>(0.0f, float(target.m_Rotation), 0.0f);
    position.m_ActualMovement = VECTOR3<float, float, float>(0.0f, 0.0f, 0.0f);
    position.m_InstanceID = target.m_Instance;
    ++player.m_PositionUpdateCounter;

    // The player's own movement packet goes out last; its values are those of this moment.
    uint32_t const movementSequence = player.m_PositionUpdateCounter;

    SharedPointer<NetworkPacketCharacterPositionEx> const positionPacket = MakeShared(
        new NetworkPacketCharacterPositionEx(NetworkPacketID(m_Player, ~0ul), m_Player, 1));
    positionPacket->m_Terrain = address;
    positionPacket->m_TerrainDetail = target.m_Instance;
    positionPacket->m_Element.EntityID = player.m_ClientID;
    positionPacket->m_Element.Position = {target.m_Position.x, target.m_Position.y, target.m_Position.z};
    positionPacket->m_Element.Rotation = {0.0f, float(target.m_Rotation), 0.0f};
    positionPacket->m_Element.MovementSequence = player.m_MovementSequence++;
    positionPacket->m_Element.StateWord = 0x401;
    positionPacket->Write();

    SharedPointer<Terrain> const oldTerrain = position.m_Terrain;
    if (oldTerrain)
    {
        if (player.IsInteractingWithObject())
        {
            oldTerrain->StopInteractingWithModel(position.m_InteractedModelPosition, m_Player,
                                                 position.m_InteractedModelSpot, true, target.m_Instance);
            player.SetNotInteractingWithObject();
        }
        if (player.m_OpenStoragePosition != CharacterBase::INVALID_INTERACTED_MODEL_POSITION)
        {
            oldTerrain->StopInteractingWithStorage(player.m_OpenStoragePosition, &player, target.m_Instance);
            player.m_OpenStoragePosition = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
            SendEvent(m_Player, 501);
        }
        if (player.m_ActiveModelPosition != CharacterBase::INVALID_INTERACTED_MODEL_POSITION)
        {
            player.m_ActiveModelPosition = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
            SendEvent(m_Player, 502);
        }
    }
    std::vector<SharedPointer<Player_t>> const party = Party::GetOnlineMembers(player.m_Party, &player);
    for (SharedPointer<Player_t> const& member : party)
        NetworkClass::SendPacketToClient(positionPacket, member, ENetworkPriority_1);
    if (oldTerrain.Get() != m_Target.Get())
        position.m_ChunkPosition = VECTOR2<long, long>(-1, -1);
    position.m_Terrain = m_Target;
    Player_t::VisitsTerrain(m_Player, *m_Target);
    position.m_ObjectAddress = {VECTOR3<int64_t, int64_t, int64_t>(address.x.x, address.x.y, address.x.z), address.z};
    // On a ship's terrain the player is kept aboard that ship; elsewhere at the terrain's object.
    if (m_Target->GetType() == 1)
    {
        position.m_Ship = m_Operation->m_Ship;
        position.m_PlaceKind = PLACE_ABOARD_SHIP;
        if (m_Operation->m_Ship && !party.empty())
        {
            SharedPointer<NetworkPacket> shipPacket;
            {
                LOCK ship(*m_Operation->m_Ship->GetDefaultMutex());
                shipPacket = m_Operation->m_Ship->GetNetworkPacket(true);
            }
            if (shipPacket)
                for (SharedPointer<Player_t> const& member : party)
                    NetworkClass::SendPacketToClient(shipPacket, member, ENetworkPriority_1);
        }
    }
    else
    {
        position.m_Ship = SharedPointer<SpaceShip>();
        position.m_PlaceKind = PLACE_AT_OBJECT;
    }
    Player_t::UniverseAddPosition_t const spaceAfter = player.GetUniverseAddPosition();
    edit.reset();

    // Leaving an instance for another place takes the player out of the instance's list.
    if (m_PreviousInstance != target.m_Instance)
        if (SharedPointer<TerrainInstance> const instance = TerrainInstance::Get(m_PreviousInstance))
        {
            LOCK stripe(TerrainInstance::GetMutex(m_PreviousInstance), INFINITE);
            instance->RemovePlayer(m_Player);
        }

    if (oldTerrain)
    {
        SharedPointer<NetworkPacket> const packets[1] = {positionPacket};
        oldTerrain->SendPacketsToNearbyPlayers(oldPosition, m_PreviousInstance, packets, 1, ENetworkPriority_1, {&player});
    }

    // The space lists follow the player's place in space (a ship's, or none on a terrain).
    if (spaceAfter.m_Present && spaceBefore.m_Present)
        Universe::MovePlayer(spaceBefore.m_Address, spaceBefore.m_Position, spaceAfter.m_Address, spaceAfter.m_Position,
                             m_Player, m_Operation->m_Ship, SharedPointer<Vehicle>());
    else if (spaceAfter.m_Present)
        Universe::AddPlayer(spaceAfter.m_Address, spaceAfter.m_Position, m_Player);
    else if (spaceBefore.m_Present)
        Universe::RemovePlayer(&player);

    if (oldTerrain.Get() != m_Target.Get())
    {
        if (oldTerrain)
            Terrain::AddPlayerCached(oldTerrain, m_Player);
        Terrain::AddPlayerOnTerrain(m_Target, m_Player);
        Player_t::ClearCachedTerrains(m_Player, oldTerrain);
    }
    LOCK last(*player.GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    SharedPointer<NetworkPacketPlayerMovement> const movement =
        MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(m_Player, ~0ul), m_Player, 0));
    movement->m_Terrain = address;
    movement->m_Position = {target.m_Position.x, target.m_Position.y, target.m_Position.z};
    movement->m_Rotation = {0.0f, float(target.m_Rotation), 0.0f};
    movement->m_MovementSequence = movementSequence;
    movement->m_InstanceID = target.m_Instance;
    NetworkClass::SendPacketToClient(movement, m_Player, ENetworkPriority_0);
}

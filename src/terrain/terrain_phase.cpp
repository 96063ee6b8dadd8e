// A player's phase change: which NPCs around it come into view or vanish, told to its client at
// once or, for the vanishing ones, after a delay that re-checks them.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "characters/npc.h"
#include "characters/player.h"
#include "content/species.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/terrain.h"

namespace
{
constexpr uint8_t PhaseEventNpcGone = 1;

bool PhaseSetsMeet(std::set<uint64_t> const& a, std::set<uint64_t> const& b)
{
    return std::any_of(a.begin(), a.end(), [&](uint64_t id) { return b.count(id) != 0; });
}

// The phases an NPC lives in: its master's when it follows one. The NPC's mutex is held.
std::set<uint64_t> PhaseOfNpc(NPC_t const& npc)
{
    SharedPointer<CharacterBase> const master = npc.GetMaster();
    return master ? master->GetCurrentPhases() : npc.GetCurrentPhases();
}

// NPC_t keeps no despawn counter yet, so no NPC counts as despawned here.
bool PhaseNpcDespawned(NPC_t const&)
{
    return false;
}

void PhaseSendGone(SharedPointer<Player_t> const& player, Terrain::PhaseCandidates_t const& gone)
{
    SharedPointer<NetworkPacketCharacterEvent> const packet =
        MakeShared(new NetworkPacketCharacterEvent(player, PhaseEventNpcGone, uint32_t(gone.size())));
    for (auto const& [raw, npc] : gone)
    {
        packet->m_Element = uint64_t(npc->GetID());
        packet->Write();
    }
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_1);
}
} // namespace

std::function<bool(TickEvent const&, TIME)> Terrain::MakePhaseChangeTick(PhaseCandidates_t candidates,
                                                                        SharedPointer<Player_t> const& player)
{
    return [candidates = std::move(candidates), player](TickEvent const&, TIME) mutable {
        if (!player)
            return true;
        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        std::set<uint64_t> const phases = player->GetCurrentPhases();
        for (auto it = candidates.begin(); it != candidates.end();)
        {
            LOCK npcLock(*it->second->GetMutex(), INFINITE);
            bool const drop = PhaseNpcDespawned(*it->second) || PhaseSetsMeet(PhaseOfNpc(*it->second), phases);
            npcLock.Unlock();
            it = drop ? candidates.erase(it) : std::next(it);
        }
        PhaseSendGone(player, candidates);
        return true;
    };
}

void Terrain::ChangePlayerPhase(SharedPointer<Player_t> const& player, uint64_t oldPhase, uint64_t newPhase,
                                uint32_t delayMs)
{
    if (!player)
        return;
    SharedMutex& playerMutex = *player->GetEditMutex(Player_t::EPlayerMutex_Edit);
    for (;;)
    {
        SharedPointer<Terrain> terrain;
        uint64_t instance = 0;
        VECTOR2<long, long> column;
        {
            LOCK first(playerMutex, INFINITE);
            terrain = player->m_Position->m_Terrain;
            instance = player->GetInstanceID();
            column = player->m_Position->m_ChunkPosition;
        }
        if (!terrain)
            return;
        std::set<VECTOR2<long, long>> positions;
        if (column != VECTOR2<long, long>(-1, -1))
            for (long dx = -64; dx <= 64; dx += 64)
                for (long dz = -64; dz <= 64; dz += 64)
                    positions.insert(
                        terrain->ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(column.x + dx, column.z + dz)));
        std::vector<SharedMutex*> stripes;
        for (VECTOR2<long, long> const& position : positions)
            stripes.push_back(&terrain->GetChunkCharacterMutex(position));
        std::sort(stripes.begin(), stripes.end());
        stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
        SHAREDMULTILOCK columnsLock(stripes, INFINITE);
        std::vector<ChunkContainer_t*> columns;
        for (VECTOR2<long, long> const& position : positions)
        {
            ChunkContainer_t* const found = terrain->FindColumnLocked(position, instance);
            if (found != nullptr && found->m_InitState.load() == 2)
                columns.push_back(found);
        }
        LOCK second(playerMutex, INFINITE);
        if (player->m_Position->m_Terrain.Get() != terrain.Get() || player->GetInstanceID() != instance ||
            player->m_Position->m_ChunkPosition != column)
            continue;

        std::set<uint64_t> const current = player->GetCurrentPhases();
        std::set<uint64_t> previous = current;
        previous.erase(newPhase);
        previous.insert(oldPhase);
        PhaseCandidates_t appearing, vanishing;
        for (ChunkContainer_t* c : columns)
            for (auto const& [raw, npc] : c->m_NPCs)
            {
                LOCK npcLock(*npc->GetMutex(), INFINITE);
                if (PhaseNpcDespawned(*npc))
                    continue;
                std::set<uint64_t> const phases = PhaseOfNpc(*npc);
                bool const now = PhaseSetsMeet(phases, current);
                bool const before = PhaseSetsMeet(phases, previous);
                if (now && !before)
                    appearing.emplace(npc.Get(), npc);
                else if (before && !now)
                    vanishing.emplace(npc.Get(), npc);
            }

        if (!vanishing.empty())
        {
            if (delayMs == 0)
                PhaseSendGone(player, vanishing);
            else
            {
                SharedPointer<TickEvent> const event(MakeShared(
                    new TickEventLambda(false, delayMs, 1, MakePhaseChangeTick(std::move(vanishing), player), nullptr)));
                TIME const start = GetHighPrecisionTime();
                System::AddTickEvent(event, System::TickEvent::Fast, &start, 0);
            }
        }
        if (!appearing.empty())
        {
            std::size_t const count = std::min<std::size_t>(appearing.size(), 0xFFFF);
            SharedPointer<NetworkPacketCharacterPositionEx> const packet = MakeShared(
                new NetworkPacketCharacterPositionEx(NetworkPacketID(player, ~0ul), player, uint32_t(count)));
            packet->m_Terrain = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
            packet->m_TerrainDetail = instance;
            std::size_t written = 0;
            for (auto const& [raw, npc] : appearing)
            {
                if (written++ == count)
                    break;
                LOCK npcLock(*npc->GetMutex(), INFINITE);
                NetworkPacketCharacterPositionEx::Element_t e;
                e.EntityID = npc->GetID();
                VECTOR3<double, double, double> const p = npc->GetPositionDouble();
                VECTOR3<double, double, double> const r = npc->GetRotation();
                e.Position = {p.x, p.y, p.z};
                e.Rotation = {float(r.x), float(r.y), float(r.z)};
                SharedPointer<Species const> const species = Species::Get(npc->GetSpeciesID());
                e.StateWord =
                    species && (species->GetPermittedMovement() & NpcSpecies::MOVEMENT_FLYING) != 0 ? 0x402 : 0x403;
                packet->m_Element = e;
                packet->Write();
            }
            NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_1);
        }
        return;
    }
}

// The characters around a point of a terrain and the packets sent to the players near a column.
//
// A query walks the square of columns around its circle one column at a time: the column's
// character stripe is held shared while its candidates are looked at, and each candidate is
// locked alone, tested and released before the next. Callers that act on the results lock the
// returned mutexes together afterwards; they come sorted by address and without repeats.
#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "characters/npc.h"
#include "characters/player.h"
#include "network/network.h"
#include "terrain/terrain.h"

namespace
{
constexpr long NearbyColumnSize = 64;

// What one query gathers beyond its output vector.
struct NearbyState_t
{
    std::unordered_set<Player_t const*> SeenPlayers;
    std::vector<MutexBase*> Mutexes;
    bool WantMutexes = false;

    void Keep(MutexBase* mutex)
    {
        if (WantMutexes)
            Mutexes.push_back(mutex);
    }
    void Hand(std::vector<MutexBase*>* out)
    {
        if (out == nullptr)
            return;
        std::sort(Mutexes.begin(), Mutexes.end(), std::less<MutexBase*>());
        Mutexes.erase(std::unique(Mutexes.begin(), Mutexes.end()), Mutexes.end());
        out->insert(out->end(), Mutexes.begin(), Mutexes.end());
    }
};

// Calls `visit(column)` for every loaded column of the instance that the square around the circle
// touches, with the column's character stripe held shared. A terrain that wraps may map two
// positions of the square to one column: it is visited once.
template<class Visit>
void NearbyForEachColumn(Terrain& terrain, VECTOR3<double, double, double> const& position, double radius,
                         uint64_t instance, Visit&& visit)
{
    if (!(radius >= 0) || !std::isfinite(radius) || !std::isfinite(position.x) || !std::isfinite(position.z))
        return;
    auto columnOf = [](double v) { return static_cast<long>(std::floor(v / NearbyColumnSize)) * NearbyColumnSize; };
    long const x0 = columnOf(position.x - radius), x1 = columnOf(position.x + radius);
    long const z0 = columnOf(position.z - radius), z1 = columnOf(position.z + radius);
    std::vector<VECTOR2<long, long>> visited;
    for (long x = x0; x <= x1; x += NearbyColumnSize)
        for (long z = z0; z <= z1; z += NearbyColumnSize)
        {
            VECTOR2<long, long> const mapped = terrain.ChunkPositionToTerrainChunkPosition(VECTOR2<long, long>(x, z));
            if (std::find(visited.begin(), visited.end(), mapped) != visited.end())
                continue;
            visited.push_back(mapped);
            std::unique_ptr<Lockable> lock;
            Terrain::ChunkContainer_t* column = terrain.GetChunkContainer(
                mapped, false, false, &lock, Terrain::EChunkContainerLock::CharactersShared, instance);
            if (column != nullptr)
                visit(*column);
        }
}

// Locks the candidate, keeps it when it lies within the circle and passes the filter.
template<class T, class Filter>
bool NearbyAccepts(Terrain const& terrain, SharedPointer<T> const& candidate, MutexBase& mutex,
                   VECTOR3<double, double, double> const& position, double r2, Filter&& filter)
{
    LOCK lock(mutex, INFINITE);
    VECTOR3<double, double, double> const d =
        terrain.GetVectorBetweenPositions(position, candidate->GetPositionDouble());
    if (!(d.x * d.x + d.y * d.y + d.z * d.z <= r2))
        return false;
    return filter(candidate, lock);
}

template<class Out, class Filter>
void NearbyPlayersOfColumn(Terrain const& terrain, Terrain::ChunkContainer_t const& column,
                           VECTOR3<double, double, double> const& position, double r2, Filter&& filter,
                           NearbyState_t& state, Out&& out)
{
    for (WeakPointer<Player_t> const& weak : column.m_Viewers)
    {
        SharedPointer<Player_t> player = weak.GetShared();
        if (!player || !state.SeenPlayers.insert(player.Get()).second)
            continue;
        SharedMutex* mutex = player->GetEditMutex(Player_t::EPlayerMutex_Edit);
        if (!NearbyAccepts(terrain, player, *mutex, position, r2, filter))
            continue;
        state.Keep(mutex);
        out(std::move(player));
    }
}

template<class Out, class Filter>
void NearbyNPCsOfColumn(Terrain const& terrain, Terrain::ChunkContainer_t const& column,
                        VECTOR3<double, double, double> const& position, double r2, Filter&& filter,
                        NearbyState_t& state, Out&& out)
{
    for (auto const& [raw, npc] : column.m_NPCs)
    {
        if (!npc)
            continue;
        SharedMutex* mutex = npc->GetMutex();
        if (!NearbyAccepts(terrain, npc, *mutex, position, r2, filter))
            continue;
        state.Keep(mutex);
        out(npc);
    }
}
} // namespace

void Terrain::GetNearbyPlayers(VECTOR3<double, double, double> const& position, double radius,
                               NearbyPlayerFilter_t const& filter, std::vector<SharedPointer<Player_t>>* out,
                               std::vector<MutexBase*>* mutexes, uint64_t instanceID)
{
    NearbyState_t state;
    state.WantMutexes = mutexes != nullptr;
    double const r2 = radius * radius;
    auto pass = [&](SharedPointer<Player_t> const& p, LOCK& lock) { return !filter || filter(p, lock); };
    NearbyForEachColumn(*this, position, radius, instanceID, [&](ChunkContainer_t& column) {
        NearbyPlayersOfColumn(*this, column, position, r2, pass, state, [&](SharedPointer<Player_t>&& p) {
            if (out != nullptr)
                out->push_back(std::move(p));
        });
    });
    state.Hand(mutexes);
}

void Terrain::GetNearbyNPCs(VECTOR3<double, double, double> const& position, double radius,
                            NearbyNPCFilter_t const& filter, std::vector<SharedPointer<NPC_t>>* out,
                            std::vector<MutexBase*>* mutexes, uint64_t instanceID)
{
    NearbyState_t state;
    state.WantMutexes = mutexes != nullptr;
    double const r2 = radius * radius;
    auto pass = [&](SharedPointer<NPC_t> const& n, LOCK& lock) { return !filter || filter(n, lock); };
    NearbyForEachColumn(*this, position, radius, instanceID, [&](ChunkContainer_t& column) {
        NearbyNPCsOfColumn(*this, column, position, r2, pass, state, [&](SharedPointer<NPC_t> const& n) {
            if (out != nullptr)
                out->push_back(n);
        });
    });
    state.Hand(mutexes);
}

void Terrain::GetNearbyCharacters(VECTOR3<double, double, double> const& position, double radius,
                                  NearbyCharacterFilter_t const& filter, std::vector<SharedPointer<CharacterBase>>* out,
                                  std::vector<MutexBase*>* mutexes, uint64_t instanceID)
{
    NearbyState_t state;
    state.WantMutexes = mutexes != nullptr;
    double const r2 = radius * radius;
    auto pass = [&](auto const& c, LOCK& lock) { return !filter || filter(SharedPointer<CharacterBase>(c), lock); };
    auto append = [&](auto const& c) {
        if (out != nullptr)
            out->push_back(SharedPointer<CharacterBase>(c));
    };
    NearbyForEachColumn(*this, position, radius, instanceID, [&](ChunkContainer_t& column) {
        NearbyPlayersOfColumn(*this, column, position, r2, pass, state, append);
        NearbyNPCsOfColumn(*this, column, position, r2, pass, state, append);
    });
    state.Hand(mutexes);
}

void Terrain::SendPacketsToNearbyPlayers(VECTOR2<long, long> const& block, uint64_t instance,
                                         SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                         ENetworkPriority priority, std::unordered_set<Player_t*> const& except)
{
    VECTOR2<long, long> const mapped = BlockPositionToTerrainBlockPosition(block);
    VECTOR2<long, long> const columnPosition((mapped.x >> 7) * NearbyColumnSize, (mapped.z >> 7) * NearbyColumnSize);
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* column =
        GetChunkContainer(columnPosition, false, false, &lock, EChunkContainerLock::CharactersShared, instance);
    if (column == nullptr)
        return;
    for (WeakPointer<Player_t> const& weak : column->m_NearPlayers)
    {
        SharedPointer<Player_t> const player = weak.GetShared();
        if (!player || except.count(player.Get()) != 0)
            continue;
        for (unsigned long i = 0; i < count; ++i)
            NetworkClass::SendPacketToClient(packets[i], player, priority);
    }
}

void Terrain::SendPacketsToNearbyPlayers(VECTOR2<long, long> const& block, uint64_t instance,
                                         SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                         ENetworkPriority priority, Player_t* except)
{
    std::unordered_set<Player_t*> set;
    if (except != nullptr)
        set.insert(except);
    SendPacketsToNearbyPlayers(block, instance, packets, count, priority, set);
}

void Terrain::SendPacketsToNearbyPlayers(VECTOR3<double, double, double> const& position, uint64_t instance,
                                         SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                         ENetworkPriority priority, std::unordered_set<Player_t*> const& except)
{
    VECTOR2<long, long> const column = GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z));
    SendPacketsToNearbyPlayers(VECTOR2<long, long>(column.x * 2, column.z * 2), instance, packets, count, priority,
                               except);
}

void Terrain::SendPacketsToNearbyPlayers(VECTOR3<double, double, double> const& position, uint64_t instance,
                                         SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                         ENetworkPriority priority, Player_t* except)
{
    VECTOR2<long, long> const column = GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z));
    SendPacketsToNearbyPlayers(VECTOR2<long, long>(column.x * 2, column.z * 2), instance, packets, count, priority,
                               except);
}

// What terrain streaming needs of a player: the cache of terrains the player may ask columns of.
#include <algorithm>
#include <cstdlib>

#include "characters/player.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "universe/universe.h"

std::atomic<uint32_t> Player_t::MaxColumnRequestsInFlight{64};

SharedPointer<Terrain> Player_t::AddCachedTerrain(SharedPointer<Player_t> const& player,
                                                  VECTOR3<long, long, long> const& sector, uint64_t objectId)
{
    if (!player)
        return SharedPointer<Terrain>();
    VECTOR3<long, long, long> own;
    {
        LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
        SharedPointer<Terrain> const& current = player->m_Position->m_Terrain;
        if (current && current->GetSector() == sector && current->GetObjectID() == objectId)
            return current;
        for (SharedPointer<Terrain> const& cached : player->m_CachedTerrains)
            if (cached->GetSector() == sector && cached->GetObjectID() == objectId)
                return cached;
        if (current)
            own = current->GetSector();
        else
        {
            // In space the player's own sector is where its craft flies or orbits.
            std::optional<VECTOR3<long, long, long>> const inSpace = player->GetUniverseSectorPosition();
            if (!inSpace)
                return SharedPointer<Terrain>();
            own = *inSpace;
        }
    }
    // Ship terrains are found wherever the ship is; other terrains only in the player's own or a
    // neighbouring sector, so that a client cannot make the server build terrains far away.
    bool const ship = objectId >= (uint64_t(1) << 32);
    if (!ship && (std::labs(sector.x - own.x) > 1 || std::labs(sector.y - own.y) > 1 || std::labs(sector.z - own.z) > 1))
        return SharedPointer<Terrain>();
    SharedPointer<Terrain> found = Universe::GetTerrainIfExists(TerrainAddress_t(sector, objectId));
    if (!found)
        return found;
    LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
    if (player->m_CachedTerrains.size() >= MaxCachedTerrains)
        player->m_CachedTerrains.erase(player->m_CachedTerrains.begin());
    player->m_CachedTerrains.push_back(found);
    return found;
}

void Player_t::ClearCachedTerrains(SharedPointer<Player_t> const& player, SharedPointer<Terrain> const& keep)
{
    if (!player)
        return;
    std::vector<SharedPointer<Terrain>> dropped;
    LOCK lock(*player->GetEditMutex(EPlayerMutex_Edit));
    for (SharedPointer<Terrain>& cached : player->m_CachedTerrains)
        if (cached != keep)
            dropped.push_back(std::move(cached));
    std::erase_if(player->m_CachedTerrains, [](SharedPointer<Terrain> const& t) { return !t; });
    lock.Unlock();
    // The dropped terrains forget the player and its column subscriptions.
    for (SharedPointer<Terrain> const& terrain : dropped)
        Terrain::RemovePlayer(terrain, player);
}

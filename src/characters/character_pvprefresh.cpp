// The upkeep of a player's fights: combat that no longer qualifies ends.
#include <algorithm>

#include "characters/player.h"
#include "terrain/terrain.h"

bool Player_t::UpdateCombatWithOtherPlayers(SharedPointer<Player_t> const& player)
{
    if (!player)
        return true;
    SharedPointer<CharacterBase> const self = player;
    std::map<CharacterBase const*, SharedPointer<CharacterBase>> fights;
    {
        LOCK lock(*player->GetDefaultMutex());
        for (auto const& [key, entry] : player->m_InCombatWith)
            if (entry.Character)
                fights.emplace(key, entry.Character);
        CharacterBase::UpdateAlliesInCombat(self, lock);
    }
    for (auto const& [key, other] : fights)
    {
        std::vector<MutexBase*> mutexes{player->GetDefaultMutex()};
        if (other->GetDefaultMutex() != player->GetDefaultMutex())
            mutexes.push_back(other->GetDefaultMutex());
        MULTILOCK both(mutexes, INFINITE);
        bool keep = player->m_InCombatWith.count(key) != 0;
        SharedPointer<Terrain> const terrain = player->GetTerrain();
        SharedPointer<Terrain> const otherTerrain = other->GetTerrain();
        if (keep)
            keep = terrain && otherTerrain && terrain->GetSector() == otherTerrain->GetSector() &&
                   terrain->GetObjectID() == otherTerrain->GetObjectID();
        if (keep)
        {
            VECTOR3<double, double, double> const d =
                otherTerrain->GetVectorBetweenPositions(player->GetPositionDouble(), other->GetPositionDouble());
            keep = d.x * d.x + d.y * d.y + d.z * d.z <= 2500.0;
        }
        if (keep)
            keep = player->CanBeInCombat() && other->CanBeInCombat() && other->IsOnline() &&
                   player->GetInstanceID() == other->GetInstanceID();
        if (keep)
        {
            auto const [attitude, attackable] = player->GetAttitude(other.Get());
            keep = attitude != 0 && attackable;
        }
        if (keep && other->GetType() == ECharacterType_NPC)
        {
            std::set<uint64_t> const& mine = player->GetCurrentPhases();
            std::set<uint64_t> const& theirs = other->GetCurrentPhases();
            keep = std::any_of(mine.begin(), mine.end(), [&](uint64_t phase) { return theirs.count(phase) != 0; });
        }
        if (!keep)
            CharacterBase::EndCombatWith(other, self);
    }
    return true;
}

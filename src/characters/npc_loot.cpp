// Accessors into an NPC's loot for the loot hand-out, and the NPC's follower limits.
#include "characters/npc.h"

#include "characters/ai.h"
#include "characters/player.h"
#include "content/species.h"

std::function<Character_t::LootStore_t(uint64_t)> NPC_t::GetPersonalLootAccessorFactory(SharedPointer<NPC_t> const& npc)
{
    return [npc](uint64_t index) -> LootStore_t {
        uint64_t const counter = npc->m_LootCounter;
        return [npc, index, counter](SharedPointer<Player_t> const& player,
                                     std::function<void(InventoryItem_t&)> const& change) {
            if (!player)
                return;
            MULTILOCK locks({npc->GetDefaultMutex(), player->GetDefaultMutex()}, INFINITE);
            if (npc->m_LootCounter != counter)
                return;
            auto found = npc->m_PersonalLoot.find(player->GetID());
            if (found != npc->m_PersonalLoot.end() && index < found->second.size())
                change(found->second[index]);
        };
    };
}

std::function<Character_t::LootStore_t(uint64_t, uint64_t)>
NPC_t::GetGroupLootAccessorFactory(SharedPointer<NPC_t> const& npc)
{
    return [npc](uint64_t key, uint64_t index) -> LootStore_t {
        uint64_t const counter = npc->m_LootCounter;
        return [npc, key, index, counter](SharedPointer<Player_t> const& player,
                                          std::function<void(InventoryItem_t&)> const& change) {
            if (!player)
                return;
            MULTILOCK locks({npc->GetDefaultMutex(), player->GetDefaultMutex()}, INFINITE);
            if (npc->m_LootCounter != counter)
                return;
            auto found = npc->m_GroupLoot.find(key);
            if (found != npc->m_GroupLoot.end() && index < found->second.size())
                change(found->second[index].first);
        };
    };
}

uint64_t NPC_t::GetMaxNumFollowers(std::string const& category) const
{
    uint64_t limit = 0;
    auto species = Species::IdMap.find(m_SpeciesID);
    if (species != Species::IdMap.end() && species->second)
    {
        auto found = species->second->m_FollowerLimits.find(category);
        if (found != species->second->m_FollowerLimits.end())
            limit = found->second;
    }
    if (SharedPointer<AI_Base const> const& ai = AI_Base::Get(m_AIID))
    {
        auto found = ai->m_FollowerLimits.find(category);
        if (found != ai->m_FollowerLimits.end())
            limit = found->second;
    }
    return limit;
}

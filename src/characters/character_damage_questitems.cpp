// Quest items that a killed NPC drops for the item objectives its taggers are working on.
#include <algorithm>

#include "characters/character_damage.h"
#include "characters/player.h"
#include "content/inventory.h"
#include "content/items.h"
#include "quests/quest.h"

namespace
{
// States of an accepted quest in which its objectives still collect items.
bool QuestItemsStateCollects(uint64_t state)
{
    switch (state & 0xFF)
    {
    case 0: case 4: case 6: case 7: case 9: return true;
    default: return false;
    }
}

SharedPointer<Quest const> QuestItemsQuestOf(uint64_t questID)
{
    if (SharedPointer<Quest const> quest = Quest::Get(questID))
        return quest;
    if (std::optional<GeneratedQuest> generated = Quest::GetGeneratedQuest(questID))
        return Quest::Get(generated->m_TemplateID);
    return SharedPointer<Quest const>();
}
} // namespace

size_t RollNpcQuestItems(NPC_t& npc, std::vector<SharedPointer<Player_t>> const& players, XOrShift_RNG_64& random)
{
    size_t added = 0;
    for (auto const& [questID, objectives] : npc.m_QuestInfo)
        for (auto const& [index, info] : objectives)
        {
            if ((info.m_Flags & 8) == 0 || info.m_QuestItems.empty())
                continue;
            SharedPointer<Quest const> const quest = QuestItemsQuestOf(questID);
            if (!quest || index >= quest->m_Objectives.size() || !quest->m_Objectives[index])
                continue;
            for (SharedPointer<Player_t> const& player : players)
            {
                if (!player)
                    continue;
                auto& accepted = player->m_QuestData->m_AcceptedQuests;
                QuestID_t first;
                first.m_QuestID = questID;
                first.m_ServerID = 0;
                auto it = accepted.lower_bound(first);
                if (it == accepted.end() || it->first.m_QuestID != questID || !QuestItemsStateCollects(it->second.m_State))
                    continue;
                if (!quest->m_Objectives[index]->IsActive(Quest::GetObjectivesFinished(*quest, it->second.m_Progress)))
                    continue;
                for (TerrainQuestSpawnInfo::QuestItem_t const& entry : info.m_QuestItems)
                {
                    if (random.GetDouble() > entry.m_DropChance)
                        continue;
                    InventoryItem_t::DataList_t data;
                    data.push_back(std::make_unique<InventoryItemQuestIDAndObjective>(it->first, index));
                    InventoryItem_t item(entry.m_ItemID, InventoryItem_t::SerializeData(data), entry.m_Flags,
                                         entry.m_Count, ItemManager::GetItem(entry.m_ItemID));
                    uint32_t const allowance = Player_t::GetNumItemsToBeStored(player, item) & 0xFFFF;
                    unsigned short const count =
                        static_cast<unsigned short>(std::min<uint32_t>(item.GetCount(), allowance));
                    if (count == 0)
                        continue;
                    npc.m_PersonalLoot[player->GetID()].push_back(
                        InventoryItem_t(item.GetID(), item.GetData(), item.GetFlags(), count, item.GetItem()));
                    ++added;
                }
            }
        }
    return added;
}

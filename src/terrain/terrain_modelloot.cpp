// Loot attached to placed models (a chest after an encounter falls): the loot check and the
// hand-out through the character loot routines, with taking functions that find the model again
// by terrain address and position.
#include <optional>

#include "characters/currentloot.h"
#include "characters/player.h"
#include "content/inventory.h"
#include "terrain/terrain.h"
#include "universe/universe.h"

void AdditionalModelDataLoot_t::EditModelOnTerrain(Player_t const& player, TerrainAddress_t const& address,
                                                   TerrainModelPosition_t const& position, unsigned long editValue,
                                                   std::function<void(AdditionalModelDataLoot_t&)> const& take)
{
    if (SharedPointer<Terrain> const terrain = Universe::GetTerrainIfExists(address))
        EditModelLoot(*terrain, player, position, editValue, take);
}

bool AdditionalModelDataLoot_t::EditModelLoot(Terrain& terrain, Player_t const& player, TerrainModelPosition_t const& position,
                                              unsigned long editValue,
                                              std::function<void(AdditionalModelDataLoot_t&)> const& take)
{
    TerrainAddress_t const address{terrain.GetSector(), terrain.GetObjectID()};
    // The first copy of the description takes the item and re-serialises its records; the copies
    // of the other phase parts take over the same bytes.
    std::optional<std::vector<uint8_t>> bytes;
    return terrain.EditModelFlags(
        position,
        [&](Terrain::ModelDesc_t& description) {
            if (bytes)
            {
                description.m_AdditionalDataBytes = *bytes;
                description.m_Flags |= Terrain::ModelDesc_t::FLAG_ADDITIONAL_DATA;
                description.DeserializeAdditionalData();
                return true;
            }
            {
                LOCK lock(*player.GetEditMutex(Player_t::EPlayerMutex_Edit));
                SharedPointer<Terrain> const current = player.GetTerrain();
                if (!current || !(current->GetSector() == address.x && current->GetObjectID() == address.z))
                    return false;
                for (SharedPointer<AdditionalModelData_t> const& record : description.m_AdditionalData)
                    if (record && record->m_Type == AdditionalModelData_t::TYPE_LOOT)
                        take(static_cast<AdditionalModelDataLoot_t&>(*record));
            }
            description.SerializeAdditionalData();
            description.UpdateAdditionalDataFlag();
            bytes = description.m_AdditionalDataBytes;
            return true;
        },
        editValue, true);
}

AdditionalModelDataLoot_t::ModelEdit_t AdditionalModelDataLoot_t::EditModel = &AdditionalModelDataLoot_t::EditModelOnTerrain;

bool AdditionalModelDataLoot_t::HasLoot(uint64_t playerId) const
{
    auto membership = m_GroupMembership.find(playerId);
    if (membership == m_GroupMembership.end())
        return false;
    auto personal = m_PersonalLoot.find(playerId);
    if (personal != m_PersonalLoot.end() && !personal->second.empty())
        return true;
    auto group = m_GroupLoot.find(membership->second);
    if (group != m_GroupLoot.end() && !group->second.empty())
        return true;
    auto named = m_NamedValues.find(playerId);
    return named != m_NamedValues.end() && !named->second.empty();
}

void AdditionalModelDataLoot_t::GetLoot(std::set<VECTOR2<unsigned char, unsigned short>>& changedSlots,
                                        SharedPointer<Player_t> const& player, bool takeAll, Terrain const& terrain,
                                        TerrainModelPosition_t const& position, unsigned long editValue,
                                        unsigned int finalizeValue)
{
    if (!player || player->IsDead())
        return;
    VECTOR2<VECTOR3<long, long, long>, unsigned long> const address{terrain.GetSector(), terrain.GetObjectID()};
    // A taking function applies the hand-out's item action to one entry of the model's record.
    auto taking = [address, position, editValue](std::function<InventoryItem_t*(AdditionalModelDataLoot_t&,
                                                                              uint64_t playerId)> pick) {
        return [address, position, editValue, pick](SharedPointer<Player_t> const& taker,
                                                    std::function<void(InventoryItem_t&)> const& action) {
            if (!taker || !EditModel)
                return;
            EditModel(*taker, address, position, editValue, [&](AdditionalModelDataLoot_t& record) {
                if (InventoryItem_t* item = pick(record, taker->GetID()))
                    action(*item);
            });
        };
    };
    auto personalFactory = [&](uint64_t index) -> Character_t::LootStore_t {
        return taking([index](AdditionalModelDataLoot_t& record, uint64_t playerId) -> InventoryItem_t* {
            auto list = record.m_PersonalLoot.find(playerId);
            return list != record.m_PersonalLoot.end() && index < list->second.size() ? &list->second[index] : nullptr;
        });
    };
    auto groupFactory = [&](uint64_t groupId, uint64_t index) -> Character_t::LootStore_t {
        return taking([groupId, index](AdditionalModelDataLoot_t& record, uint64_t) -> InventoryItem_t* {
            auto list = record.m_GroupLoot.find(groupId);
            return list != record.m_GroupLoot.end() && index < list->second.size() ? &list->second[index].first
                                                                                    : nullptr;
        });
    };

    std::vector<InventoryItem_t> stored;
    std::vector<CharacterBase::CurrentLoot_t> window;
    bool hasLoot = false;
    bool itemsLeft = false;
    Character_t::GetLoot(player, m_PersonalLoot, takeAll, personalFactory, changedSlots, stored, window, hasLoot,
                         itemsLeft);
    Character_t::GetLoot(player, m_GroupLoot, takeAll, groupFactory, m_GroupMembership, m_GroupDescriptions,
                         changedSlots, stored, window, hasLoot, itemsLeft);
    Character_t::GetLootFinalize(player, takeAll, stored, window, finalizeValue);

    std::erase_if(m_PersonalLoot, [](auto const& entry) { return entry.second.empty(); });
    std::erase_if(m_NamedValues, [](auto const& entry) { return entry.second.empty(); });
    std::erase_if(m_GroupLoot, [](auto const& entry) { return entry.second.empty(); });
}

bool Terrain::ModelDesc_t::HasLoot(uint64_t playerId) const
{
    for (SharedPointer<AdditionalModelData_t> const& record : m_AdditionalData)
        if (record && record->m_Type == AdditionalModelData_t::TYPE_LOOT &&
            static_cast<AdditionalModelDataLoot_t const&>(*record).HasLoot(playerId))
            return true;
    return false;
}

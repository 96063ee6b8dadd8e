// Loading a player: the character's players.db row and per-character tables into its player
// record, its bags and storage containers, and the stored information about a character that is
// not online.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "characters/characterbuff.h"
#include "characters/friendlist.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/items.h"
#include "network/networkpackets.h"
#include "universe/spaceobject.h"

using namespace WorldDetail;

namespace
{
// The players.db values the load copies into the player.
void CopyPlayerRow(Player_t& player, uint64_t rowId, DatabaseLayouts::Players::RowTuple const& c)
{
    player.m_IsForeignCharacter = std::get<0>(c) != player.m_AccountID;
    player.m_CharacterID = rowId;
    std::copy(std::get<31>(c).begin(), std::get<31>(c).end(), player.m_GlobalID.begin());
    Player_t::Position_t& position = player.m_Position.Main;
    position.m_Position = std::get<1>(c);
    auto const& rotation = std::get<2>(c);
    position.m_Rotation = {static_cast<float>(rotation.x), static_cast<float>(rotation.y), static_cast<float>(rotation.z)};
    position.m_ObjectAddress = {std::get<3>(c), std::get<4>(c)};
    position.m_PlaceKind = static_cast<int32_t>(std::get<5>(c) & 0xFF);
    position.m_VehicleID = std::get<27>(c);
    position.m_InteractedModelSpot = static_cast<uint8_t>(std::get<28>(c) & 63);
    player.m_Name.Main.m_Text = std::get<25>(c).GetString();
    player.m_Level.Main.m_Value = std::get<6>(c);
    player.m_Level.Main.m_Experience = std::get<7>(c);
    Player_t::Stats_t& stats = player.m_Stats.Main;
    stats.m_Health = std::get<9>(c);
    stats.m_Mana = std::get<10>(c);
    stats.m_Hunger = std::get<11>(c);
    stats.m_Breath = 60;
    player.m_Appearance.Main.m_SpeciesID = std::get<8>(c);
    player.m_Appearance.Main.m_Variation = {std::get<16>(c), std::get<17>(c)};
    player.m_PlayTime = std::get<26>(c);
    player.m_DatabaseBlob = std::get<29>(c);
}

// The per-character tables, in their reading order; an unusable table gives nothing.
void LoadCharacterTables(DatabaseTransaction& transaction, Player_t& player)
{
    uint64_t const id = player.m_CharacterID;
    if (Join(transaction, QuestTable))
        for (auto const* row : Select<1>(*QuestTable, id))
        {
            auto const& c = row->Columns;
            QuestID_t const key{std::get<0>(c), std::get<4>(c)};
            auto& quests = player.m_QuestData.Main.m_AcceptedQuests;
            if (quests.count(key) != 0)
                continue;
            Player_t::AcceptedQuest_t& quest = quests[key];
            quest.m_State = std::get<2>(c);
            quest.m_Progress = std::get<3>(c);
            quest.m_GeneratedQuestData = std::get<5>(c);
        }
    if (Join(transaction, ProfessionTable))
        for (auto const* row : Select<1>(*ProfessionTable, id))
            player.m_Professions.Main.m_Skills.try_emplace(std::get<0>(row->Columns), std::get<3>(row->Columns),
                                                          std::get<2>(row->Columns));
    if (Join(transaction, PlayerRecipeTable))
        for (auto const* row : Select<0>(*PlayerRecipeTable, id))
            player.m_Professions.Main.m_LearnedRecipes.insert(std::get<1>(row->Columns));
    Player_t::AbilitiesAndTalents_t& abilities = player.m_AbilitiesAndTalents.Main;
    if (Join(transaction, PlayerAbilityTable))
        for (auto const* row : Select<0>(*PlayerAbilityTable, id))
            abilities.m_LearnedAbilities.insert(std::get<1>(row->Columns));
    if (Join(transaction, WeaponExperienceTable))
        for (auto const* row : Select<0>(*WeaponExperienceTable, id))
        {
            auto const& c = row->Columns;
            abilities.m_WeaponExperience.try_emplace(
                std::get<1>(c), Player_t::WeaponExperienceInfo{std::get<2>(c), std::get<3>(c), (std::get<5>(c) & 1) != 0,
                                                                std::get<4>(c)});
        }
    if (Join(transaction, WeaponAbilitiesTable))
        for (auto const* row : Select<0>(*WeaponAbilitiesTable, id))
        {
            auto const& c = row->Columns;
            auto const [entry, inserted] = abilities.m_WeaponAbilities.try_emplace({std::get<1>(c), std::get<2>(c)});
            if (!inserted)
                continue;
            for (auto const& slot : std::get<3>(c))
                entry->second.m_Slots.try_emplace(slot.x, slot.y, (slot.z & 1) != 0);
        }
    if (Join(transaction, TalentPointsTable))
        for (auto const* row : Select<0>(*TalentPointsTable, id))
        {
            auto& talents = abilities.m_TalentPoints[std::get<1>(row->Columns)];
            for (auto const& talent : std::get<2>(row->Columns))
                talents.try_emplace(talent.x, talent.z);
        }
    if (Join(transaction, PlayerCurrencyTable))
        for (auto const* row : Select<0>(*PlayerCurrencyTable, id))
            player.m_Inventory.Main.m_Currencies.try_emplace(std::get<1>(row->Columns), std::get<2>(row->Columns));
    if (Join(transaction, AchievementEarnedTable))
        for (auto const* row : Select<0>(*AchievementEarnedTable, id))
            player.m_AchievementData[std::get<1>(row->Columns)].m_EarnedTime = std::get<2>(row->Columns);
    if (Join(transaction, AchievementProgressTable))
        for (auto const* row : Select<0>(*AchievementProgressTable, id))
        {
            auto const& c = row->Columns;
            player.m_AchievementData[std::get<1>(c)].m_Progress[std::get<2>(c)][std::get<3>(c)] = std::get<4>(c);
        }
}

// The party of a loaded character, read in a transaction of its own once the load's has
// committed: a save holds its party's stripe mutex while it waits for the table lock, so the load
// never waits for anything while it holds that lock.
SharedPointer<Party> LoadPartyOf(uint64_t partyId)
{
    if (partyId == Database::NONE)
        return SharedPointer<Party>();
    SharedPointer<Party> party = MakeShared(new Party(partyId));
    DatabaseTransaction transaction;
    return Database::LoadParty(transaction, party) ? party : SharedPointer<Party>();
}
}  // namespace

bool Database::LoadPlayer(SharedPointer<Player_t> const& player, bool byCharacterId)
{
    if (!player)
        return false;
    uint64_t partyId = NONE;
    {
        // A write transaction: the ignore-list load may write through it.
        DatabaseWriteTransaction transaction;
        if (!Join(transaction, PlayersTable))
            return false;
        DatabaseLayouts::Players::Row const* row = nullptr;
        if (byCharacterId)
            row = PlayersTable->GetRow(player->m_CharacterID);
        else
        {
            GlobalPlayerID_t globalId;
            std::copy(player->m_GlobalID.begin(), player->m_GlobalID.end(), globalId.begin());
            auto const rows = Select<31>(*PlayersTable, globalId);
            if (!rows.empty())
                row = rows.front();
        }
        if (!row)
            return false;
        auto const& c = row->Columns;
        bool const gameMaster = player->m_AccountType == 2 || player->m_AccountType == ACCOUNT_RANK_ADMIN;
        if (!gameMaster && std::get<0>(c) != player->m_AccountID)
            return false;

        CopyPlayerRow(*player, row->Id, c);
        Player_t::LoadedBuffs_t discarded;
        Player_t::DeserializeDataFromDatabase(player, false, discarded);
        player->m_QuestData.Main.m_CurrentPhases = std::get<30>(c);
        partyId = std::get<19>(c);
        if (player->m_LinkPlayerID == ~0ull)
        {
            // Never saved: nothing rested yet.
            player->m_Level.Main.m_RestedExperience = std::get<18>(c) == NONE ? 0 : std::get<32>(c);
            LoadCharacterTables(transaction, *player);
        }
        if (!player->m_IsForeignCharacter)
        {
            if (!player->m_IgnoreList)
                player->m_IgnoreList = std::make_unique<IgnoreList>(player->m_CharacterID, player->m_LinkPlayerID != ~0ull);
            player->m_IgnoreList->Load(transaction);
        }
    }
    player->m_Party = LoadPartyOf(partyId);
    return true;
}

void Database::LoadBagsAndItems(Player_t* player)
{
    if (!player)
        return;
    DatabaseTransaction transaction;
    if (!Join(transaction, InventoryItemTable))
        return;
    uint64_t const id = player->m_CharacterID;
    Player_t::Inventory_t& inventory = player->m_Inventory.Main;
    auto load = [&](uint8_t container, uint8_t slot, InventoryItem_t& target) {
        auto const rows = Select<0, 1, 2>(*InventoryItemTable, id, container, slot);
        if (rows.empty())
            return;
        // A later row of the same slot replaces an earlier one.
        auto const& c = rows.back()->Columns;
        target = InventoryItem_t(std::get<3>(c), std::get<4>(c), std::get<6>(c), std::get<5>(c),
                                 ItemManager::GetItem(std::get<3>(c)));
    };
    for (uint8_t bag = 0; bag < Player_t::Inventory_t::BagCount; ++bag)
        for (uint8_t slot = 0; slot < Player_t::Inventory_t::BagSlots; ++slot)
            load(bag, slot, inventory.m_Bags[bag].m_Slots[slot]);
    for (uint8_t container = 0; container < Player_t::Inventory_t::ContainerCount; ++container)
        for (uint8_t slot = 0; slot < Player_t::Inventory_t::ContainerSlots; ++slot)
            load(static_cast<uint8_t>(Player_t::Inventory_t::FirstContainer + container), slot,
                 inventory.m_Containers[container][slot]);
}

std::vector<TerrainAddress_t> Database::LoadPlayerVisitedPlanets(unsigned long character)
{
    std::vector<TerrainAddress_t> planets;
    DatabaseTransaction transaction;
    if (Join(transaction, ExplorationTable))
        for (auto const* row : Select<0>(*ExplorationTable, static_cast<uint64_t>(character)))
            planets.push_back(TerrainAddress_t(std::get<1>(row->Columns), std::get<2>(row->Columns)));
    return planets;
}

SharedPointer<NetworkPacket> Database::LoadPlayer(unsigned long character)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return SharedPointer<NetworkPacket>();
    auto const* row = PlayersTable->GetRow(character);
    if (!row)
        return SharedPointer<NetworkPacket>();
    auto const& c = row->Columns;
    SharedPointer<NetworkPacketPlayerInfo> info =
        MakeShared(new NetworkPacketPlayerInfo(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>()));
    info->m_Terrain = SpaceObject::INVALID_ID;
    info->m_CharacterID = character;
    info->m_AllianceID = std::get<21>(c);
    info->m_Name = std::get<25>(c).GetString();
    info->m_SecondName = info->m_Name;
    info->m_SpeciesID = std::get<8>(c);
    info->m_Level = std::get<6>(c);
    info->m_PlayerFlags = 1;
    info->m_Model = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
    return info;
}

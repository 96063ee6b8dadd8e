// Saving a player: the character state record (players.db column 29), the players.db row and the
// per-character tables, in one write transaction.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "characters/characterbuff.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/buffmanager.h"

#include <optional>

using namespace WorldDetail;

namespace
{
constexpr uint32_t CharacterDataVersion = 8;
constexpr uint64_t TemporaryPlayerBit = Database::LOCATION_FOREIGN;

template <typename T>
void Put(Network::DynamicBuffer_t& out, T const& value)
{
    Network::Append(out, value);
}

// Writes a buff's state at the end of the record; size bytes, as the buff writes itself.
void PutBuff(Network::DynamicBuffer_t& out, CharacterBuff const& buff, uint64_t size, TIME now)
{
    std::vector<uint8_t>& bytes = out.m_Data;
    std::size_t const at = bytes.size();
    bytes.resize(at + size);
    buff.Serialize(Network::Buffer_t(bytes.data() + at, size), now);
    out.m_Position = bytes.size();
}

bool IsSelected(CharacterBuff const& buff)
{
    return buff.Definition && buff.Definition->IsSavedOnLogout();
}

// The buff groups and cooldown charges of the record, built from the live state.
void PutBuffsAndCooldowns(Network::DynamicBuffer_t& out, Player_t& player, bool transfer, TIME now)
{
    std::vector<std::pair<BuffCauserID_t, std::vector<std::pair<unsigned long, CharacterBuff const*>>>> groups;
    for (auto const& [causer, buffs] : player.GetBuffs())
    {
        std::vector<std::pair<unsigned long, CharacterBuff const*>> selected;
        for (auto const& [id, buff] : buffs)
            if (buff && IsSelected(*buff))
                selected.emplace_back(id, buff.Get());
        if (!selected.empty())
            groups.emplace_back(causer, std::move(selected));
    }
    Put(out, static_cast<uint64_t>(groups.size()));
    for (auto const& [causer, buffs] : groups)
    {
        if (transfer && causer.first != 253 && !(causer.first == EBuffCauser_Player && causer.second == player.m_CharacterID) &&
            !(causer.first == 0 && causer.second == ~0ul))
        {
            player.m_NumberedCausers[++player.m_LastCauserNumber] = causer;
            player.m_CauserNumbers[causer] = player.m_LastCauserNumber;
        }
        Put(out, static_cast<uint8_t>(causer.first));
        Put(out, static_cast<uint64_t>(causer.second));
        Put(out, static_cast<uint64_t>(buffs.size()));
        for (auto const& [id, buff] : buffs)
        {
            uint64_t const size = buff->GetSerializedSize();
            Put(out, static_cast<uint64_t>(id));
            Put(out, size);
            PutBuff(out, *buff, size, now);
        }
    }
    std::vector<std::tuple<uint64_t, int64_t, uint8_t, uint32_t>> charges;
    for (auto const& [key, cooldown] : player.m_Cooldowns)
        for (auto const& charge : cooldown.m_Charges)
        {
            int64_t const remaining = (charge.m_End - now).GetTimeIn100Nanoseconds();
            if (remaining > 0)
                charges.emplace_back(key.second, remaining, static_cast<uint8_t>(key.first), charge.m_DurationMs);
        }
    Put(out, static_cast<uint64_t>(charges.size()));
    for (auto const& [id, remaining, kind, duration] : charges)
    {
        Put(out, id);
        Put(out, remaining);
        Put(out, kind);
        Put(out, duration);
    }
}

// The record; `pending` holds the buff and cooldown section of a record not yet applied, which
// replaces the live one unchanged.
std::vector<uint8_t> BuildRecord(Player_t& player, bool transfer, TIME now, uint8_t const* pending, std::size_t pendingSize)
{
    Network::DynamicBuffer_t out;
    Put(out, CharacterDataVersion);
    if (pending)
    {
        out.m_Data.insert(out.m_Data.end(), pending, pending + pendingSize);
        out.m_Position = out.m_Data.size();
    }
    else
        PutBuffsAndCooldowns(out, player, transfer, now);
    Put(out, player.m_Stats.Main.m_Breath);
    Put(out, static_cast<uint32_t>(player.m_RememberedServers.size()));
    for (auto const& [id, server] : player.m_RememberedServers)
    {
        Put(out, id);
        Put(out, server.first);
        Put(out, server.second);
    }
    Put(out, player.m_ClientSettings);
    return std::move(out.m_Data);
}

// The record a save stores. While the stored record has not been applied yet (the player is
// still on its loading screen), its buffs and cooldowns are not live: they are kept as stored.
// A pending record of another version, or one that cannot be walked, is kept whole.
std::vector<uint8_t> RecordForSave(Player_t& player, TIME now)
{
    std::vector<uint8_t> const& pending = player.m_DatabaseBlob;
    if (pending.empty())
        return BuildRecord(player, false, now, nullptr, 0);
    uint32_t version = 0;
    uint64_t sectionEnd = 0;
    bool const walked = Player_t::FindCharacterDataSection(pending, version, sectionEnd);
    if (walked && version == 0)
        return BuildRecord(player, false, now, nullptr, 0);
    if (walked && version == CharacterDataVersion)
        return BuildRecord(player, false, now, pending.data() + sizeof(uint32_t), sectionEnd - sizeof(uint32_t));
    return pending;
}

template <typename Table, typename Fill>
void UpdateOrInsert(DatabaseWriteTransaction& transaction, Table& table, typename Table::Row* found, Fill const& fill,
                    typename Table::RowTuple&& fresh)
{
    if (found)
        fill(found->Change());
    else
        Insert(table, transaction, std::move(fresh));
}

template <auto... I, typename Table, typename... Values>
typename Table::Row* First(Table& table, Values const&... values)
{
    auto const rows = Select<I...>(table, values...);
    return rows.empty() ? nullptr : rows.front();
}

void SaveQuests(DatabaseWriteTransaction& transaction, Player_t& player, uint64_t id)
{
    Player_t::QuestData_t& quests = player.m_QuestData.Main;
    // An unusable quests.db keeps the changes for a later save.
    if (!Join(transaction, QuestTable))
        return;
    for (QuestID_t const& key : quests.m_ChangedQuests)
    {
        auto* row = First<1, 0, 4>(*QuestTable, id, key.m_QuestID, key.m_ServerID);
        auto const accepted = quests.m_AcceptedQuests.find(key);
        if (accepted == quests.m_AcceptedQuests.end())
        {
            if (row)
                DeleteById(*QuestTable, transaction, row->Id);
            continue;
        }
        Player_t::AcceptedQuest_t const& quest = accepted->second;
        UpdateOrInsert(
            transaction, *QuestTable, row,
            [&](auto& c) {
                std::get<2>(c) = quest.m_State;
                std::get<3>(c) = quest.m_Progress;
            },
            {key.m_QuestID, id, quest.m_State, quest.m_Progress, key.m_ServerID, quest.m_GeneratedQuestData});
    }
    quests.m_ChangedQuests.clear();
}

void SaveProgress(DatabaseWriteTransaction& transaction, Player_t& player, uint64_t id)
{
    Player_t::Professions_t const& professions = player.m_Professions.Main;
    if (Join(transaction, ProfessionTable))
        for (auto const& [profession, skill] : professions.m_Skills)
            UpdateOrInsert(
                transaction, *ProfessionTable, First<1, 0>(*ProfessionTable, id, profession),
                [&](auto& c) {
                    std::get<3>(c) = skill.first;
                    std::get<2>(c) = skill.second;
                },
                {profession, id, skill.second, skill.first});
    if (Join(transaction, PlayerRecipeTable))
        for (uint64_t recipe : professions.m_LearnedRecipes)
            if (!First<0, 1>(*PlayerRecipeTable, id, recipe))
                Insert(*PlayerRecipeTable, transaction, {id, recipe});
    Player_t::AbilitiesAndTalents_t const& abilities = player.m_AbilitiesAndTalents.Main;
    if (Join(transaction, PlayerAbilityTable))
        for (uint64_t ability : abilities.m_LearnedAbilities)
            if (!First<0, 1>(*PlayerAbilityTable, id, ability))
                Insert(*PlayerAbilityTable, transaction, {id, ability});
    if (Join(transaction, PlayerCurrencyTable))
        for (auto const& [name, amount] : player.m_Inventory.Main.m_Currencies)
            UpdateOrInsert(
                transaction, *PlayerCurrencyTable, First<0, 1>(*PlayerCurrencyTable, id, name),
                [&](auto& c) { std::get<2>(c) = amount; }, {id, name, amount});

    Player_t::Inventory_t const& inventory = player.m_Inventory.Main;
    auto store = [&](uint8_t bag, uint8_t slot, InventoryItem_t const& item) {
        Database::UpdateInventoryItem(transaction, item.GetID(), item.GetCount(), id, bag, slot, item.GetData(),
                                      item.GetFlags());
    };
    for (uint8_t bag = 0; bag < Player_t::Inventory_t::BagCount; ++bag)
        for (uint8_t slot = 0; slot < Player_t::Inventory_t::BagSlots; ++slot)
            store(bag, slot, inventory.m_Bags[bag].m_Slots[slot]);
    for (uint8_t container = 0; container < Player_t::Inventory_t::ContainerCount; ++container)
        for (uint8_t slot = 0; slot < Player_t::Inventory_t::ContainerSlots; ++slot)
            store(static_cast<uint8_t>(Player_t::Inventory_t::FirstContainer + container), slot,
                  inventory.m_Containers[container][slot]);

    if (Join(transaction, WeaponExperienceTable))
        for (auto const& [weapon, info] : abilities.m_WeaponExperience)
        {
            uint16_t const flag = info.m_Flag ? 1 : 0;
            UpdateOrInsert(
                transaction, *WeaponExperienceTable, First<0, 1>(*WeaponExperienceTable, id, weapon),
                [&](auto& c) {
                    std::get<2>(c) = info.m_Level;
                    std::get<3>(c) = info.m_Experience;
                    std::get<4>(c) = info.m_Value;
                    std::get<5>(c) = flag;
                },
                {id, weapon, info.m_Level, info.m_Experience, info.m_Value, flag});
        }
    if (Join(transaction, WeaponAbilitiesTable))
        for (auto const& [weapons, info] : abilities.m_WeaponAbilities)
        {
            std::vector<VECTOR3<uint8_t, uint64_t, uint8_t>> slots;
            for (auto const& [slot, ability] : info.m_Slots)
                slots.push_back(VECTOR3<uint8_t, uint64_t, uint8_t>(slot, ability.first, ability.second ? 1 : 0));
            UpdateOrInsert(
                transaction, *WeaponAbilitiesTable, First<0, 1, 2>(*WeaponAbilitiesTable, id, weapons.first, weapons.second),
                [&](auto& c) { std::get<3>(c) = slots; }, {id, weapons.first, weapons.second, slots});
        }
    if (Join(transaction, TalentPointsTable))
        for (auto const& [weapon, talents] : abilities.m_TalentPoints)
        {
            std::vector<VECTOR2<uint64_t, uint8_t>> points;
            for (auto const& [talent, value] : talents)
                points.push_back(VECTOR2<uint64_t, uint8_t>(talent, value));
            UpdateOrInsert(
                transaction, *TalentPointsTable, First<0, 1>(*TalentPointsTable, id, weapon),
                [&](auto& c) { std::get<2>(c) = points; }, {id, weapon, points});
        }
    bool const earned = Join(transaction, AchievementEarnedTable);
    bool const progress = Join(transaction, AchievementProgressTable);
    for (auto const& [achievement, data] : player.m_AchievementData)
    {
        if (earned && data.m_EarnedTime != 0 && !First<0, 1>(*AchievementEarnedTable, id, achievement))
            Insert(*AchievementEarnedTable, transaction, {id, achievement, data.m_EarnedTime});
        if (progress)
            for (auto const& [first, entries] : data.m_Progress)
                for (auto const& [second, bytes] : entries)
                    UpdateOrInsert(
                        transaction, *AchievementProgressTable,
                        First<0, 1, 2, 3>(*AchievementProgressTable, id, achievement, first, second),
                        [&](auto& c) { std::get<4>(c) = bytes; }, {id, achievement, first, second, bytes});
    }
}

// Writes the players.db columns a save owns.
void WritePlayerRow(DatabaseLayouts::Players::RowTuple& c, Player_t& player, std::vector<uint8_t>&& record, bool temporary)
{
    Player_t::Position_t const& position = player.m_Position.Main;
    std::get<1>(c) = position.m_Position;
    std::get<2>(c) = {position.m_Rotation.x, position.m_Rotation.y, position.m_Rotation.z};
    std::get<3>(c) = position.m_ObjectAddress.first;
    std::get<4>(c) = position.m_ObjectAddress.second;
    std::get<5>(c) = (static_cast<uint64_t>(position.m_PlaceKind) & 0xFF) | (temporary ? TemporaryPlayerBit : 0);
    std::get<6>(c) = player.m_Level.Main.m_Value;
    std::get<7>(c) = player.m_Level.Main.m_Experience;
    std::get<9>(c) = player.m_Stats.Main.m_Health;
    std::get<10>(c) = player.m_Stats.Main.m_Mana;
    std::get<11>(c) = player.m_Stats.Main.m_Hunger;
    std::get<18>(c) = static_cast<uint64_t>(Database::GetCurrentTime());
    if (SharedPointer<Party> const& party = player.m_Party)
    {
        std::get<19>(c) = party->m_ID;
        auto const member = party->m_Members.find(player.m_CharacterID);
        std::get<20>(c) = member == party->m_Members.end() ? 0 : static_cast<uint8_t>(member->second.m_Desc.m_Rank);
    }
    else
        std::get<19>(c) = Database::NONE;
    std::get<26>(c) = player.m_PlayTime;
    // A negative vehicle identifier means none.
    std::get<27>(c) = static_cast<int64_t>(position.m_VehicleID) < 0 ? Database::NONE : position.m_VehicleID;
    std::get<28>(c) = position.m_InteractedModelSpot & 0x3F;
    std::get<29>(c) = std::move(record);
    std::get<30>(c) = player.m_QuestData.Main.m_CurrentPhases;
    std::get<32>(c) = player.m_Level.Main.m_RestedExperience;
}
}  // namespace

std::vector<unsigned char> Database::CreateDataForPlayer(Player_t& player, bool transfer)
{
    return CreateDataForPlayer(player, transfer, GetHighPrecisionTime());
}

std::vector<unsigned char> Database::CreateDataForPlayer(Player_t& player, bool transfer, TIME now)
{
    return BuildRecord(player, transfer, now, nullptr, 0);
}

bool Database::UpdatePlayer(Player_t* player)
{
    if (!player)
        return false;
    SharedPointer<Party> const party = player->m_Party;
    std::optional<LOCK> partyLock;
    if (party)
        partyLock.emplace(Party::GetMutex(party->m_ID));
    TIME const now = GetHighPrecisionTime();
    // Built before the table lock is taken, so that the lock covers table work only.
    std::vector<uint8_t> record = RecordForSave(*player, now);

    uint64_t const id = player->m_CharacterID;
    bool const temporary = player->m_LinkPlayerID != ~0ull;
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return false;
    auto* row = PlayersTable->GetRow(id);
    if (!row)
        return false;
    WritePlayerRow(row->Change(), *player, std::move(record), temporary);
    if (!temporary)
    {
        SaveQuests(transaction, *player, id);
        SaveProgress(transaction, *player, id);
    }
    if (player->m_PlanetsOfInterest)
        SaveFavoritePlanets(transaction, id, *player->m_PlanetsOfInterest);
    // A commit that failed is no save.
    return transaction.Commit();
}

void Database::UpdateInventoryItem(DatabaseWriteTransaction& transaction, unsigned long item, unsigned short count,
                                   unsigned long character, unsigned char bag, unsigned char slot,
                                   std::vector<unsigned char> const& data, unsigned short flags)
{
    if (!Join(transaction, InventoryItemTable))
        return;
    if (auto* row = First<0, 1, 2>(*InventoryItemTable, static_cast<uint64_t>(character), bag, slot))
    {
        auto& c = row->Change();
        std::get<3>(c) = item;
        std::get<5>(c) = count;
        std::get<4>(c) = data;
        std::get<6>(c) = flags;
        return;
    }
    Insert(*InventoryItemTable, transaction, {character, bag, slot, item, data, count, flags});
}

void Database::StoreInventoryItem(DatabaseWriteTransaction& transaction, unsigned long item, unsigned short count,
                                  unsigned long character, unsigned char bag, unsigned char slot,
                                  std::vector<unsigned char> const& data, unsigned short flags)
{
    UpdateInventoryItem(transaction, item, count, character, bag, slot, data, flags);
}

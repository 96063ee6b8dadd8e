// The NPC record of a column's ".npcs" companion file.
//
// A record is a header (u32 body length L, then L bytes) and nine lists whose counts the header
// body carries. Body: id (u64), the name as big-endian UTF-16 units ending in a 0 unit, then at
// R = 2n + 10: species, variation (2 x u64), faction (u64), relative health, health factor
// (doubles), display value (u32), position, home position (3 doubles each), yaw (double),
// reserved u64 and u8, minimum and maximum level (u8), level offset (i8), flags (u64), counts A
// to F (u64 each); the extension from R+176: elapsed counter (i32), despawn delay, respawn
// threshold (u32), count H (before version 7 a single phase), count G, behaviour id, encounter
// index, count I, last tick (u64 each). The extension is read in groups that may be cut short;
// missing values keep their defaults.
//
// Lists: A personal loot (player, k; k x [item, d, flags, count] + d data bytes), B group loot
// (group, k; k x [item, d, flags, count, player] + data), C currencies (version 1: player,
// amount of "Credits"; from version 2: player, k; k x [m (u32), amount] + m name bytes), D quest
// roles (quest, k, index, flags, from version 6 text length t and t bytes; k x [value, item,
// count, flags]), E loot rights (player, group), F loot groups (group, master, second and first
// setting as bytes, k; k member ids), G default phases, H current phases, I (from version 9)
// script variables (a, b; a name bytes, b value bytes starting with the type byte).
#include "characters/npc.h"

#include <algorithm>
#include <cstring>

#include "common/algorithms.h"
#include "common/file.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/serialization.h"
#include "content/inventory.h"
#include "content/items.h"
#include "content/model.h"
#include "content/species.h"
#include "scripting/luafunctions_common.h"

namespace
{
void NpcRecordAppendBytes(Network::DynamicBuffer_t& out, void const* data, std::size_t size)
{
    uint8_t const* bytes = static_cast<uint8_t const*>(data);
    out.m_Data.insert(out.m_Data.end(), bytes, bytes + size);
    out.m_Position = out.m_Data.size();
}

template<class... T>
void NpcRecordPut(Network::DynamicBuffer_t& out, T const&... values)
{
    Network::Serialize(out, values...);
}

// Reads the pieces of one record and keeps track of what the file still holds.
class NpcRecordReader
{
public:
    explicit NpcRecordReader(ReadOnlyFileBase_t& file) : m_File(file) {}

    uint64_t Left() const
    {
        int64_t const position = m_File.GetFilePointer();
        uint64_t const size = m_File.GetSize();
        return position < 0 || uint64_t(position) >= size ? 0 : size - uint64_t(position);
    }
    // Whether `count` entries of at least `each` bytes can still be in the file.
    bool Fits(uint64_t count, uint64_t each) const { return count <= Left() / each; }
    bool Bytes(std::vector<uint8_t>& out, uint64_t size)
    {
        if (size > Left())
            return false;
        out.resize(size);
        return size == 0 || ReadExact(m_File, out.data(), size);
    }
    template<class... T>
    bool Fields(std::size_t size, T&... values)
    {
        uint8_t buffer[32];
        if (size > sizeof(buffer) || !ReadExact(m_File, buffer, size))
            return false;
        Network::CBuffer_t in(buffer, size);
        return Network::TryDeserialize(in, values...);
    }

private:
    ReadOnlyFileBase_t& m_File;
};

SharedPointer<NPC_t> NpcRecordBad(NPC_t::ERecordStatus* status)
{
    if (status)
        *status = NPC_t::ERecordStatus_Bad;
    return SharedPointer<NPC_t>();
}

// Reads one loot list entry's stacks (A: 20-byte parts, B: 28-byte parts with the assignee).
bool NpcRecordReadStack(NpcRecordReader& in, bool withAssignee, InventoryItem_t& item, uint64_t& assignee)
{
    uint64_t itemId = 0, dataLength = 0;
    uint16_t flags = 0, count = 0;
    bool const ok = withAssignee ? in.Fields(28, itemId, dataLength, flags, count, assignee)
                                 : in.Fields(20, itemId, dataLength, flags, count);
    std::vector<uint8_t> data;
    if (!ok || !in.Bytes(data, dataLength))
        return false;
    item = InventoryItem_t(itemId, data, flags, count, ItemManager::GetItem(itemId));
    return true;
}
} // namespace

bool NPC_t::WriteToFile(FileBase_t& file) const
{
    std::u16string const name = ToUTF16(m_Name);
    Network::DynamicBuffer_t out;
    uint32_t const bodyLength = uint32_t(2 * name.size() + 246);
    NpcRecordPut(out, bodyLength, uint64_t(m_ID));
    for (char16_t unit : name)
        NpcRecordPut(out, uint16_t(unit));
    NpcRecordPut(out, uint16_t(0));
    uint64_t questEntries = 0;
    for (auto const& [quest, entries] : m_QuestInfo)
        questEntries += entries.size();

    // Variables whose name or stored form is too long to be read back are left out.
    std::vector<std::pair<std::string const*, LuaVariableStored const*>> variables;
    for (auto const& [variableName, variable] : m_Data)
    {
        if (!variable)
            continue;
        uint64_t const stored = variable->GetSerialized().size() + 1;
        if (variableName.size() > MAX_VARIABLE_NAME_LENGTH || stored > MAX_VARIABLE_VALUE_LENGTH)
        {
            Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                          "NPC " + std::to_string(m_ID) + ": script variable of " +
                              std::to_string(variableName.size()) + " name bytes and " + std::to_string(stored) +
                              " value bytes is too long to be saved; left out");
            continue;
        }
        variables.emplace_back(&variableName, variable.Get());
    }

    NpcRecordPut(out, uint64_t(m_DefaultSpeciesID), uint64_t(m_DefaultVariation.first),
                 uint64_t(m_DefaultVariation.second), uint64_t(m_FactionID), m_HealthRelative, m_HealthFactor,
                 m_DisplayValue, m_Position.x, m_Position.y, m_Position.z, m_HomePosition.x, m_HomePosition.y,
                 m_HomePosition.z, double(m_HomeYaw), uint64_t(0), uint8_t(0), m_MinLevel, m_MaxLevel,
                 m_LevelOffset, uint64_t(m_Flags));
    NpcRecordPut(out, uint64_t(m_PersonalLoot.size()), uint64_t(m_GroupLoot.size()), uint64_t(m_NamedValues.size()),
                 questEntries, uint64_t(m_Taggers.size()), uint64_t(m_LootGroups.size()));
    NpcRecordPut(out, int32_t(m_ElapsedCounter.value_or(NO_ELAPSED_COUNTER)), m_DespawnDelay, m_RespawnThreshold,
                 uint64_t(m_Phases.size()), uint64_t(m_DefaultPhases.size()), uint64_t(m_DefaultAIID),
                 uint64_t(m_EncounterIndex), uint64_t(variables.size()), uint64_t(m_LastTickNumber.value_or(0)));

    for (auto const& [player, items] : m_PersonalLoot)
    {
        NpcRecordPut(out, uint64_t(player), uint64_t(items.size()));
        for (InventoryItem_t const& item : items)
        {
            NpcRecordPut(out, uint64_t(item.GetID()), uint64_t(item.GetData().size()), item.GetFlags(),
                         item.GetCount());
            NpcRecordAppendBytes(out, item.GetData().data(), item.GetData().size());
        }
    }
    for (auto const& [group, items] : m_GroupLoot)
    {
        NpcRecordPut(out, uint64_t(group), uint64_t(items.size()));
        for (auto const& [item, assignee] : items)
        {
            NpcRecordPut(out, uint64_t(item.GetID()), uint64_t(item.GetData().size()), item.GetFlags(),
                         item.GetCount(), uint64_t(assignee));
            NpcRecordAppendBytes(out, item.GetData().data(), item.GetData().size());
        }
    }
    for (auto const& [player, amounts] : m_NamedValues)
    {
        NpcRecordPut(out, uint64_t(player), uint64_t(amounts.size()));
        for (auto const& [currency, amount] : amounts)
        {
            NpcRecordPut(out, uint32_t(currency.size()), uint64_t(amount));
            NpcRecordAppendBytes(out, currency.data(), currency.size());
        }
    }
    for (auto const& [quest, entries] : m_QuestInfo)
        for (auto const& [index, info] : entries)
        {
            uint16_t const textLength = uint16_t(info.m_Text.size());
            NpcRecordPut(out, uint64_t(quest), uint64_t(info.m_QuestItems.size()), uint16_t(index), info.m_Flags,
                         textLength);
            NpcRecordAppendBytes(out, info.m_Text.data(), textLength);
            for (TerrainQuestSpawnInfo::QuestItem_t const& item : info.m_QuestItems)
                NpcRecordPut(out, item.m_DropChance, uint64_t(item.m_ItemID), item.m_Count, item.m_Flags);
        }
    for (auto const& [player, group] : m_Taggers)
        NpcRecordPut(out, uint64_t(player), uint64_t(group));
    for (auto const& [group, desc] : m_LootGroups)
    {
        NpcRecordPut(out, uint64_t(group), uint64_t(desc.m_LootMaster), uint8_t(desc.m_LootQuality),
                     uint8_t(desc.m_LootMethod), uint64_t(desc.m_Members.size()));
        for (uint64_t member : desc.m_Members)
            NpcRecordPut(out, member);
    }
    for (uint64_t phase : m_DefaultPhases)
        NpcRecordPut(out, phase);
    for (uint64_t phase : m_Phases)
        NpcRecordPut(out, phase);
    for (auto const& [variableName, variable] : variables)
    {
        std::vector<uint8_t> const& value = variable->GetSerialized();
        NpcRecordPut(out, uint64_t(variableName->size()), uint64_t(value.size() + 1));
        NpcRecordAppendBytes(out, variableName->data(), variableName->size());
        NpcRecordPut(out, variable->GetType());
        NpcRecordAppendBytes(out, value.data(), value.size());
    }

    unsigned int done = 0;
    return file.Write(out.m_Data.data(), unsigned(out.m_Data.size()), done) == 0 && done == out.m_Data.size();
}

SharedPointer<NPC_t> NPC_t::CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                      ReadOnlyFileBase_t& file, unsigned version, unsigned long instanceId,
                                      ERecordStatus* status)
{
    NpcRecordReader in(file);
    uint32_t bodyLength = 0;
    std::vector<uint8_t> body;
    if (!in.Fields(4, bodyLength) || !in.Bytes(body, bodyLength))
        return NpcRecordBad(status);

    // ---- header body ----
    Network::CBuffer_t head(body);
    uint64_t id = 0;
    if (!Network::TryDeserialize(head, id))
        return NpcRecordBad(status);
    std::u16string name16;
    for (;;)
    {
        uint16_t unit = 0;
        if (!Network::TryDeserialize(head, unit))
            return NpcRecordBad(status);
        if (unit == 0)
            break;
        name16.push_back(char16_t(unit));
    }
    uint64_t species = 0, faction = 0, reserved64 = 0, flags = 0;
    std::pair<unsigned long, unsigned long> variation;
    double health = 0, healthFactor = 0, yaw = 0;
    uint32_t displayValue = 0;
    VECTOR3<double, double, double> position, home;
    uint8_t reserved8 = 0, minLevel = 0, maxLevel = 0;
    int8_t levelOffset = 0;
    uint64_t countA = 0, countB = 0, countC = 0, countD = 0, countE = 0, countF = 0;
    if (!Network::TryDeserialize(head, species, variation.first, variation.second, faction, health, healthFactor,
                                 displayValue, position.x, position.y, position.z, home.x, home.y, home.z, yaw,
                                 reserved64, reserved8, minLevel, maxLevel, levelOffset, flags, countA, countB,
                                 countC, countD, countE, countF))
        return NpcRecordBad(status);
    int32_t elapsed = 0;
    uint32_t despawnDelay = 1200, respawnThreshold = 2400;
    uint64_t fieldH = version >= 7 ? 0 : DEFAULT_QUEST_PHASE;
    uint64_t countG = 0, aiId = 0, encounterIndex = ~0ull, countI = 0, lastTick = 0;
    auto const group = [&head](auto&... values) {
        if (head.m_Size > 0)
            (Network::TryDeserialize(head, values), ...);
    };
    group(elapsed, despawnDelay, respawnThreshold);
    group(fieldH, countG);
    group(aiId);
    group(encounterIndex);
    group(countI);
    group(lastTick);
    if (version < 9)
        countI = 0;

    // ---- lists ----
    PersonalLoot_t personalLoot;
    if (!in.Fits(countA, 16))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countA; ++i)
    {
        uint64_t player = 0, stacks = 0, unused = 0;
        if (!in.Fields(16, player, stacks) || !in.Fits(stacks, 20))
            return NpcRecordBad(status);
        std::vector<InventoryItem_t>& items = personalLoot[player];
        for (uint64_t k = 0; k < stacks; ++k)
        {
            InventoryItem_t item;
            if (!NpcRecordReadStack(in, false, item, unused))
                return NpcRecordBad(status);
            items.push_back(std::move(item));
        }
    }
    GroupLoot_t groupLoot;
    if (!in.Fits(countB, 16))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countB; ++i)
    {
        uint64_t lootGroup = 0, stacks = 0;
        if (!in.Fields(16, lootGroup, stacks) || !in.Fits(stacks, 28))
            return NpcRecordBad(status);
        GroupItems_t& items = groupLoot[lootGroup];
        for (uint64_t k = 0; k < stacks; ++k)
        {
            InventoryItem_t item;
            uint64_t assignee = 0;
            if (!NpcRecordReadStack(in, true, item, assignee))
                return NpcRecordBad(status);
            items.emplace_back(std::move(item), assignee);
        }
    }
    CurrencyAmounts_t currencies;
    if (version >= 1)
    {
        if (!in.Fits(countC, 16))
            return NpcRecordBad(status);
        for (uint64_t i = 0; i < countC; ++i)
        {
            uint64_t player = 0, second = 0;
            if (!in.Fields(16, player, second))
                return NpcRecordBad(status);
            auto& amounts = currencies[player];
            if (version == 1)
            {
                amounts.emplace("Credits", second);
                continue;
            }
            if (!in.Fits(second, 12))
                return NpcRecordBad(status);
            for (uint64_t k = 0; k < second; ++k)
            {
                uint32_t nameLength = 0;
                uint64_t amount = 0;
                std::vector<uint8_t> currency;
                if (!in.Fields(12, nameLength, amount) || nameLength > MAX_CURRENCY_NAME_LENGTH ||
                    !in.Bytes(currency, nameLength))
                    return NpcRecordBad(status);
                amounts.emplace(std::string(currency.begin(), currency.end()), amount);
            }
        }
    }
    TerrainQuestSpawnInfo::NpcQuestInfoMap_t questInfo;
    std::size_t const questHead = version >= 6 ? 22 : 20;
    if (!in.Fits(countD, questHead))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countD; ++i)
    {
        uint64_t quest = 0, stacks = 0;
        uint16_t index = 0, questFlags = 0, textLength = 0;
        bool const ok = version >= 6 ? in.Fields(22, quest, stacks, index, questFlags, textLength)
                                     : in.Fields(20, quest, stacks, index, questFlags);
        std::vector<uint8_t> text;
        if (!ok || !in.Bytes(text, textLength) || !in.Fits(stacks, 20))
            return NpcRecordBad(status);
        TerrainQuestSpawnInfo::NpcQuestInfo_t& info = questInfo[quest][index];
        info.m_Flags = questFlags;
        if (version >= 6)
            info.m_Text.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t(0)));
        for (uint64_t k = 0; k < stacks; ++k)
        {
            TerrainQuestSpawnInfo::QuestItem_t item;
            if (!in.Fields(20, item.m_DropChance, item.m_ItemID, item.m_Count, item.m_Flags))
                return NpcRecordBad(status);
            info.m_QuestItems.push_back(item);
        }
    }
    std::map<unsigned long, unsigned long> lootRights;
    if (!in.Fits(countE, 16))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countE; ++i)
    {
        uint64_t player = 0, lootGroup = 0;
        if (!in.Fields(16, player, lootGroup))
            return NpcRecordBad(status);
        lootRights.emplace(player, lootGroup);
    }
    std::map<unsigned long, LootGroupDesc_t> lootGroups;
    if (!in.Fits(countF, 26))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countF; ++i)
    {
        uint64_t lootGroup = 0, master = 0, members = 0;
        uint8_t second = 0, first = 0;
        if (!in.Fields(26, lootGroup, master, second, first, members) || !in.Fits(members, 8))
            return NpcRecordBad(status);
        LootGroupDesc_t desc;
        desc.m_LootMaster = master;
        desc.m_LootQuality = second;
        desc.m_LootMethod = first;
        LootGroupDesc_t& kept = lootGroups.emplace(lootGroup, desc).first->second;
        for (uint64_t k = 0; k < members; ++k)
        {
            uint64_t member = 0;
            if (!in.Fields(8, member))
                return NpcRecordBad(status);
            kept.m_Members.insert(member);
        }
    }
    std::set<unsigned long> defaultPhases, currentPhases;
    if (!in.Fits(countG, 8))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countG; ++i)
    {
        uint64_t phase = 0;
        if (!in.Fields(8, phase))
            return NpcRecordBad(status);
        defaultPhases.insert(phase);
    }
    if (version < 7)
        defaultPhases.insert(fieldH);
    else
    {
        if (!in.Fits(fieldH, 8))
            return NpcRecordBad(status);
        for (uint64_t i = 0; i < fieldH; ++i)
        {
            uint64_t phase = 0;
            if (!in.Fields(8, phase))
                return NpcRecordBad(status);
            currentPhases.insert(phase);
        }
    }
    // Script variables are read before the species is looked up, so that a record dropped for
    // its species still ends where the next one starts.
    std::map<std::string, SharedPointer<LuaVariableStored>> variables;
    if (!in.Fits(countI, 16))
        return NpcRecordBad(status);
    for (uint64_t i = 0; i < countI; ++i)
    {
        uint64_t nameLength = 0, valueLength = 0;
        std::vector<uint8_t> variableName, value;
        if (!in.Fields(16, nameLength, valueLength) || nameLength > MAX_VARIABLE_NAME_LENGTH ||
            valueLength > MAX_VARIABLE_VALUE_LENGTH || !in.Bytes(variableName, nameLength) ||
            !in.Bytes(value, valueLength))
            return NpcRecordBad(status);
        SharedPointer<LuaVariableStored> variable = LuaVariableStored::GetVariable(value.data(), value.size());
        if (!variable)
            return NpcRecordBad(status);
        variables.emplace(std::string(variableName.begin(), variableName.end()), variable);
    }

    // ---- the NPC ----
    // Permanent identifiers below the vehicle range keep the counter above every saved NPC, even
    // when the counter saved with the world globals is older than this file.
    if (id < 0x4000000000000000ull)
        RaiseIdCounter(id);
    SharedPointer<Species const> definition = Species::Get(species);
    SharedPointer<AnimatedModel> model = definition ? AnimatedModel::LoadFromFile(definition->m_FileName)
                                                    : SharedPointer<AnimatedModel>();
    if (!model)
    {
        if (status)
            *status = ERecordStatus_Skipped;
        return SharedPointer<NPC_t>();
    }
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(
        id, terrain, column, ToUTF8(name16), species, *model, variation, faction, health, healthFactor, displayValue,
        position, home, double(float(yaw)), SharedPointer<Character_t>(), 0, minLevel, maxLevel, levelOffset, flags,
        std::move(questInfo), std::move(personalLoot), std::move(groupLoot), std::move(currencies),
        std::move(lootRights), std::move(lootGroups), elapsed, despawnDelay, respawnThreshold,
        std::move(defaultPhases), std::move(currentPhases), aiId, instanceId, encounterIndex, {},
        definition->m_Scale, lastTick));
    npc->m_Data = std::move(variables);
    FinishCreation(npc, *definition);
    AddToIdMap(npc);
    if (status)
        *status = ERecordStatus_Loaded;
    return npc;
}

// Loot tables ("data/loottables.xml"), possible-loot lists and the roll.
#include "content/species.h"

#include "characters/character.h"
#include "content/inventory.h"
#include "content/items.h"
#include "terrain/terrainobject_registry.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

std::unordered_map<std::string, SharedPointer<LootTable const>> LootTable::LootTables;

namespace
{
constexpr char const* LootHeroicDungeonAccessWord = "HeroicDungeonAccess";
// Dungeons of at most this many players are handed out as heroic dungeon access.
constexpr uint32_t LootHeroicDungeonMaxPlayers = 5;

// The (Num, Probability) choices of a possible-loot child; invalid ones are left out.
LootTable::Numbers_t LootReadNumbers(pugi::xml_node const& reference)
{
    LootTable::Numbers_t numbers;
    for (pugi::xml_node choice = reference.first_child(); choice; choice = choice.next_sibling())
    {
        if (choice.type() != pugi::node_element)
            continue;
        double const probability = choice.attribute("Probability").as_double(0.0);
        auto const num = static_cast<unsigned short>(choice.attribute("Num").as_uint(0));
        if (num == 0 || !(probability > 0.0))
            continue;
        numbers.emplace_back(num, probability);
    }
    return numbers;
}

void LootReadEntryAttributes(pugi::xml_node const& node, LootTable::Item_t& entry)
{
    entry.m_ItemID = node.attribute("ID").as_ullong(0);
    entry.m_Flags = static_cast<uint16_t>(node.attribute("Flags").as_uint(0));
    entry.m_MinLevel = node.attribute("MinLevel").as_uint(entry.m_MinLevel);
    entry.m_MaxLevel = node.attribute("MaxLevel").as_uint(0xFFFFFFFFu);
    if (pugi::xml_attribute const data = node.attribute("Data"))
        entry.m_Data = LootTable::DecodeData(data.value());
    entry.m_ForcePersonalLoot = node.attribute("ForcePersonalLoot").as_bool(false);
}
} // namespace

double UniformRealDraw(XOrShift_RNG_64& generator)
{
    double const u = static_cast<double>(generator()) * 0x1p-64;
    return u < 1.0 ? u : 0.9999999999999999;
}

uint64_t UniformIntegerDraw(XOrShift_RNG_64& generator, uint64_t a, uint64_t b)
{
    uint64_t const range = b - a + 1;
    uint64_t x = generator();
    if (range == 0)
        return a + x;
    unsigned __int128 product = static_cast<unsigned __int128>(x) * range;
    if (static_cast<uint64_t>(product) < range)
    {
        uint64_t const threshold = (0 - range) % range;
        while (static_cast<uint64_t>(product) < threshold)
        {
            x = generator();
            product = static_cast<unsigned __int128>(x) * range;
        }
    }
    return a + static_cast<uint64_t>(product >> 64);
}

bool LootTable::Initialize(std::string const& path)
{
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    for (pugi::xml_node element = document.child("lootTables").first_child(); element;
         element = element.next_sibling())
    {
        if (element.type() != pugi::node_element)
            continue;
        std::string const name = element.attribute("ID").value();
        auto* table = new LootTable;
        SharedPointer<LootTable const> const shared(MakeShared(table));
        table->m_DropByWeaponType = element.attribute("DropByWeaponType").as_bool(false);
        for (pugi::xml_node item = element.child("item"); item; item = item.next_sibling("item"))
        {
            Item_t entry;
            LootReadEntryAttributes(item, entry);
            entry.m_ProbabilityFactor = item.attribute("ProbabilityFactor").as_double(1.0);
            entry.m_AmountFactor = static_cast<uint16_t>(item.attribute("AmountFactor").as_uint(1));
            if (entry.m_ItemID != 0)
                table->m_Items.push_back(std::move(entry));
        }
        if (!name.empty())
            LootTables.emplace(name, shared);
    }
    return true;
}

SharedPointer<LootTable const> LootTable::GetLootTable(std::string const& name)
{
    auto const found = LootTables.find(name);
    return found == LootTables.end() ? SharedPointer<LootTable const>() : found->second;
}

std::vector<std::string> LootTable::DecodeData(std::string const& text)
{
    return {text};
}

Species::PossibleLoot_t Species::LoadPossibleLoot(pugi::xml_node const& element)
{
    PossibleLoot_t loot;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        SharedPointer<LootTable const> table;
        if (std::strcmp(child.name(), "lootTable") == 0)
            table = LootTable::GetLootTable(child.attribute("ID").value());
        else if (std::strcmp(child.name(), "item") == 0)
        {
            LootTable::Item_t entry;
            entry.m_MinLevel = 1;
            LootReadEntryAttributes(child, entry);
            if (entry.m_ItemID == 0)
                continue;
            auto* inline_table = new LootTable;
            inline_table->m_Items.push_back(std::move(entry));
            table = SharedPointer<LootTable const>(MakeShared(inline_table));
        }
        if (!table)
            continue;
        LootTable::Numbers_t numbers = LootReadNumbers(child);
        if (!numbers.empty())
            loot.emplace_back(std::move(table), std::move(numbers));
    }
    return loot;
}

bool LootTable::GetItem(XOrShift_RNG_64& generator, Numbers_t const& numbers, InventoryItem_t& item,
                        SharedPointer<Item const>& definition, uint32_t lowLevel, uint32_t highLevel,
                        std::function<uint16_t()> const& flagsSource, bool& forcePersonalLoot) const
{
    double u = UniformRealDraw(generator);
    unsigned short num = 0;
    bool chosen = false;
    for (auto const& [n, probability] : numbers)
    {
        if (probability >= u)
        {
            num = n;
            chosen = true;
            break;
        }
        u -= probability;
    }
    if (!chosen || num == 0)
        return false;

    std::vector<Item_t const*> candidates;
    double sum = 0.0;
    for (Item_t const& entry : m_Items)
        if (entry.m_MinLevel <= highLevel && entry.m_MaxLevel >= lowLevel)
        {
            candidates.push_back(&entry);
            sum += entry.m_ProbabilityFactor;
        }
    if (candidates.empty())
        return false;
    double t = sum * UniformRealDraw(generator);
    Item_t const* entry = candidates.front();
    for (Item_t const* candidate : candidates)
    {
        if (candidate->m_ProbabilityFactor >= t)
        {
            entry = candidate;
            break;
        }
        t -= candidate->m_ProbabilityFactor;
    }

    definition = ItemManager::GetItem(entry->m_ItemID);
    if (!definition)
        return false;
    uint32_t const product = static_cast<uint32_t>(num) * entry->m_AmountFactor;
    auto const count = static_cast<unsigned short>(std::min<uint32_t>(product, 65535));
    item = InventoryItem_t(entry->m_ItemID, {}, entry->m_Flags, count, definition);
    item.HandleItemChanged();
    Item::EType const type = definition->GetType();
    if ((type == Item::TYPE_ARMOR || type == Item::TYPE_WEAPON) && flagsSource)
    {
        item = InventoryItem_t(entry->m_ItemID, item.GetData(), flagsSource(), count, definition);
        item.HandleItemChanged();
    }
    definition->GetUpgradeSlots(item, generator);

    for (std::string const& word : entry->m_Data)
    {
        if (word != LootHeroicDungeonAccessWord)
            continue;
        InventoryItem_t::DataList_t records = item.ParseData();
        bool const present = std::any_of(records.begin(), records.end(), [](auto const& record) {
            return record && record->GetType() == InventoryItem_t::DATA_HEROIC_DUNGEON_ACCESS;
        });
        if (present)
            continue;
        std::vector<std::string> names;
        for (auto const& [name, dungeon] : Dungeon::Dungeons)
            if (dungeon.m_MaxPlayers <= LootHeroicDungeonMaxPlayers)
                names.push_back(name);
        if (names.empty())
            continue;
        uint64_t const index = UniformIntegerDraw(generator, 0, names.size() - 1);
        records.push_back(std::make_unique<InventoryItemHeroicDungeonAccess>(names[index], 1, 0, 0));
        std::vector<unsigned char> bytes = InventoryItem_t::SerializeData(records);
        if (bytes != item.GetData())
            item = InventoryItem_t(item.GetID(), bytes, item.GetFlags(), item.GetCount(), definition);
    }
    forcePersonalLoot = entry->m_ForcePersonalLoot;
    return true;
}

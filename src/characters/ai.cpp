#include "characters/ai.h"

#include "content/items.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <algorithm>
#include <limits>

std::map<uint64_t, SharedPointer<AI_Base const>> AI_Base::Elements;
SharedPointer<AI_Base const> AI_Base::DefaultAI;
std::map<std::string, std::pair<std::vector<SharedPointer<AI_Base const>>, uint64_t>> AI_Base::DungeonRoles;

namespace
{
using XmlNames::Is;

// A definition while its element is read; every field starts at its default.
struct AIDraft_t
{
    enum EMovement
    {
        EMovement_Default,
        EMovement_StandStill,
        EMovement_Corpse,
    };
    EMovement Movement = EMovement_Default;
    std::vector<AI_Base::SoldItem_t> SoldItems;
    std::set<uint64_t> TaughtProfessions;
    std::set<std::string> RepairTypes;
    std::vector<NPCAbilityInfo> Abilities;
    std::vector<uint64_t> Buffs;
    std::map<std::string, unsigned long> FollowerLimits;
    std::string Role;
    bool Ranged = false;
    std::unordered_set<std::string> QuestRumorTypes;
    bool DisableSpeciesAbilities = false;
    bool DisableSpeciesBuffs = false;
    Species::Immunity_t Immunity;
    double DefaultHealth = 1.0;
    double HealToEndCombatAt = std::numeric_limits<double>::infinity();
    AIDialog_t Dialog;
    std::string GetPhase;
    std::optional<PossibleLoot_t> Loot;
};

std::unique_ptr<AI_Movement_Base> AIMakeMovement(AIDraft_t::EMovement movement)
{
    switch (movement)
    {
    case AIDraft_t::EMovement_StandStill: return std::make_unique<AI_Movement_StandStill>();
    case AIDraft_t::EMovement_Corpse: return std::make_unique<AI_Movement_Corpse>();
    default: return std::make_unique<AI_Movement_Default>();
    }
}

SharedPointer<AI_Base const> AIBuild(uint64_t id, AIDraft_t&& d)
{
    return SharedPointer<AI_Base const>(MakeShared(new AI_Base(
        id, AIMakeMovement(d.Movement), std::move(d.SoldItems), std::move(d.TaughtProfessions),
        std::move(d.RepairTypes), std::move(d.Abilities), std::move(d.Buffs), std::move(d.FollowerLimits),
        std::move(d.Role), d.Ranged, std::move(d.QuestRumorTypes), d.DisableSpeciesAbilities, d.DisableSpeciesBuffs,
        d.Immunity, d.DefaultHealth, d.HealToEndCombatAt, std::move(d.Dialog), std::move(d.GetPhase),
        std::move(d.Loot))));
}

void AIReadChild(pugi::xml_node const& child, uint64_t id, AIDraft_t& d)
{
    if (Is(child, "movement"))
    {
        std::string const type = child.attribute("Type").value();
        if (type == "StandStill")
            d.Movement = AIDraft_t::EMovement_StandStill;
        else if (type == "Corpse")
            d.Movement = AIDraft_t::EMovement_Corpse;
    }
    else if (Is(child, "soldItems"))
    {
        for (pugi::xml_node offer = child.first_child(); offer; offer = offer.next_sibling())
        {
            if (offer.type() != pugi::node_element)
                continue;
            uint64_t const itemId = offer.attribute("ID").as_ullong(0);
            AI_Base::SoldItem_t sold{InventoryItem_t(itemId, {}, 0, 1, ItemManager::GetItem(itemId)), {}};
            for (pugi::xml_node need = offer.child("requires"); need; need = need.next_sibling("requires"))
            {
                uint64_t const needed = need.attribute("ItemID").as_ullong(0);
                auto const count = static_cast<uint16_t>(need.attribute("Count").as_ullong(1));
                if (needed != 0 && count != 0)
                    sold.m_Requires.emplace_back(needed, count);
            }
            d.SoldItems.push_back(std::move(sold));
        }
    }
    else if (Is(child, "teaches"))
        d.TaughtProfessions.insert(child.attribute("ProfessionID").as_ullong(0));
    else if (Is(child, "repairs"))
        d.RepairTypes.insert(child.attribute("Type").value());
    else if (Is(child, "npcAbilities"))
    {
        if (pugi::xml_attribute const phase = child.attribute("GetPhase"))
            d.GetPhase = phase.value();
        std::string const context = "AI ID=" + std::to_string(id);
        for (pugi::xml_node rule = child.first_child(); rule; rule = rule.next_sibling())
        {
            if (Is(rule, "ability"))
            {
                NPCAbilityInfo info = NPCAbilityInfo::Load(rule, context);
                if (info.m_Ability)
                    d.Abilities.push_back(std::move(info));
            }
            else if (Is(rule, "sequence"))
                d.Abilities += NPCAbilityInfo::LoadSequence(rule, context);
        }
    }
    else if (Is(child, "buff"))
        d.Buffs.push_back(child.attribute("ID").as_ullong(0));
    else if (Is(child, "disableSpeciesAbilities"))
        d.DisableSpeciesAbilities = true;
    else if (Is(child, "disableSpeciesBuffs"))
        d.DisableSpeciesBuffs = true;
    else if (Is(child, "role"))
    {
        d.Role = child.text().get();
        if (pugi::xml_attribute const ranged = child.attribute("Ranged"))
            d.Ranged = ranged.as_bool();
    }
    else if (Is(child, "questRumors"))
        d.QuestRumorTypes.insert(child.attribute("Type").value());
    else if (Is(child, "defaultHealth"))
    {
        double const health = child.text().as_double(0.0);
        d.DefaultHealth = health > 0.0 ? std::min(health, 1.0) : 0.0;
        if (pugi::xml_attribute const heal = child.attribute("HealToEndCombatAt"))
        {
            double const h = heal.as_double(0.0);
            d.HealToEndCombatAt = h >= d.DefaultHealth ? h : 1.0;
        }
    }
    else if (Is(child, "dialog"))
    {
        if (pugi::xml_attribute const start = child.attribute("Start"))
            d.Dialog.m_Start = start.value();
        for (pugi::xml_node option = child.child("option"); option; option = option.next_sibling("option"))
            d.Dialog.m_Options[option.attribute("TextID").value()].push_back(
                {option.attribute("StartEncounter").as_bool(false), option.attribute("Lua").value()});
    }
    else if (Is(child, "loot"))
        d.Loot = Species::LoadPossibleLoot(child);
    LoadFollowerLimits(child, d.FollowerLimits);
    LoadImmunity(child, d.Immunity);
}
} // namespace

AI_Base::AI_Base(uint64_t id, std::unique_ptr<AI_Movement_Base> movementStrategy, std::vector<SoldItem_t> soldItems,
                 std::set<uint64_t> taughtProfessions, std::set<std::string> repairTypes,
                 std::vector<NPCAbilityInfo> abilities, std::vector<uint64_t> buffs,
                 std::map<std::string, unsigned long> followerLimits, std::string role, bool ranged,
                 std::unordered_set<std::string> questRumorTypes, bool disableSpeciesAbilities,
                 bool disableSpeciesBuffs, Species::Immunity_t immunity, double defaultHealth,
                 double healToEndCombatAt, AIDialog_t dialog, std::string getPhase, std::optional<PossibleLoot_t> loot)
    : m_ID(id), m_MovementStrategy(std::move(movementStrategy)), m_SoldItems(std::move(soldItems)),
      m_TaughtProfessions(std::move(taughtProfessions)), m_RepairTypes(std::move(repairTypes)),
      m_Abilities(std::move(abilities)), m_Buffs(std::move(buffs)), m_Role(std::move(role)), m_Ranged(ranged),
      m_DisableSpeciesAbilities(disableSpeciesAbilities), m_DisableSpeciesBuffs(disableSpeciesBuffs),
      m_QuestRumorTypes(std::move(questRumorTypes)), m_FollowerLimits(std::move(followerLimits)),
      m_Immunity(immunity), m_DefaultHealth(defaultHealth), m_HealToEndCombatAt(healToEndCombatAt),
      m_Dialog(std::move(dialog)), m_GetPhase(std::move(getPhase)), m_Loot(std::move(loot))
{
}

AI_Base::~AI_Base() = default;

bool AI_Base::Initialize(std::string const& path)
{
    DefaultAI = AIBuild(0, AIDraft_t{});
    if (Elements.count(BUILTIN_STAND_STILL_ID) == 0)
    {
        AIDraft_t builtIn;
        builtIn.Movement = AIDraft_t::EMovement_StandStill;
        Elements.emplace(BUILTIN_STAND_STILL_ID, AIBuild(BUILTIN_STAND_STILL_ID, std::move(builtIn)));
    }

    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    for (pugi::xml_node element = document.child("ai").first_child(); element; element = element.next_sibling())
    {
        if (element.type() != pugi::node_element)
            continue;
        uint64_t const id = element.attribute("ID").as_ullong(0);
        AIDraft_t draft;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                AIReadChild(child, id, draft);
        if (id == 0 || Elements.count(id) != 0)
            continue;
        SharedPointer<AI_Base const> const built = AIBuild(id, std::move(draft));
        Elements.emplace(id, built);
        if (!built->m_Role.empty())
            DungeonRoles[built->m_Role].first.push_back(built);
    }
    for (auto& [role, entry] : DungeonRoles)
    {
        auto& [list, melee] = entry;
        std::stable_partition(list.begin(), list.end(), [](auto const& ai) { return !ai->m_Ranged; });
        melee = static_cast<uint64_t>(
            std::count_if(list.begin(), list.end(), [](auto const& ai) { return !ai->m_Ranged; }));
    }
    return true;
}

SharedPointer<AI_Base const> const& AI_Base::Get(unsigned long id)
{
    auto const found = Elements.find(id);
    return found == Elements.end() ? DefaultAI : found->second;
}

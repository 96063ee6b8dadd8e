// NPC ability rules ("npcAbilities" of species and behaviour definitions) and target filters.
#include "content/species.h"

#include "characters/ai.h"
#include "characters/character.h"
#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "common/logger.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <cctype>

std::atomic<uint64_t> NPCAbilityInfo_CurrentSequenceID{0};

namespace
{
using XmlNames::Is;

void RulesWarn(std::string const& context, std::string const& name)
{
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING, context + ": Cannot find ability \"" + name + "\".");
}

// One piece of a "Phase" list: leading white space skipped, digits up to the first other
// character, 0 without digits; cut to 32 bits.
uint32_t RulesParsePhase(std::string_view piece)
{
    std::size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i])))
        ++i;
    uint64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint64_t>(piece[i] - '0');
    return static_cast<uint32_t>(value);
}

// The phases of a "Phase" text: a "," at the very end adds nothing, an empty piece elsewhere
// adds phase 0.
std::set<uint32_t> RulesParsePhases(std::string_view text)
{
    std::set<uint32_t> phases;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t const comma = text.find(',', start);
        phases.insert(RulesParsePhase(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
        if (comma == std::string_view::npos || comma + 1 == text.size())
            break;
        start = comma + 1;
    }
    return phases;
}

// What a candidate fights with: a player's main-hand weapon type, an NPC's behaviour definition.
struct FilterRoleSource_t
{
    bool Present = false;
    std::string Role;
    bool Ranged = false;
};

FilterRoleSource_t FilterRoleOf(CharacterBase const* character)
{
    FilterRoleSource_t source;
    if (character == nullptr)
        return source;
    if (auto const* player = dynamic_cast<Player_t const*>(character))
    {
        std::string const name = player->GetMainHandWeaponType();
        auto const found = name.empty() ? ItemWeapon::WeaponTypes.end() : ItemWeapon::WeaponTypes.find(name);
        if (found != ItemWeapon::WeaponTypes.end())
            source = {true, found->second.m_Role, found->second.m_Ranged};
    }
    else if (auto const* npc = dynamic_cast<NPC_t const*>(character))
    {
        if (AI_Base const* ai = AI_Base::Get(npc->m_AIID).Get())
            source = {true, ai->m_Role, ai->m_Ranged};
    }
    return source;
}
} // namespace

// ---- target filters ----------------------------------------------------------------------------

void TargetFilter_t::Load(pugi::xml_node const& node, char const* sortAttributeName)
{
    static char const* const words[] = {"MinHealth", "MaxHealth", "ClosestDistance", "FarthestDistance", "Random", "Threat"};
    if (pugi::xml_attribute const sort = node.attribute(sortAttributeName))
        for (uint32_t i = 0; i < 6; ++i)
            if (Is(sort.value(), words[i]))
                m_SelectionMode = i;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (child.type() != pugi::node_element)
            continue;
        if (Is(child, "filterConflictingBuff"))
        {
            if (SharedPointer<Buff const> const buff = Buff::GetBuff(std::string(child.attribute("Name").value())))
                m_ConflictingBuffs.insert(buff->m_ID);
        }
        else if (Is(child, "requireBuff"))
        {
            if (SharedPointer<Buff const> const buff = Buff::GetBuff(std::string(child.attribute("Name").value())))
                m_RequiredBuffs.emplace(buff->m_ID, child.attribute("Stacks").as_uint(1));
        }
        else if (Is(child, "filterAllowedRole"))
            m_AllowedRoles.insert(child.attribute("Name").value());
        else if (Is(child, "excludeRole"))
            m_ExcludedRoles.insert(child.attribute("Name").value());
        else if (Is(child, "preferRole"))
            m_PreferredRoles.insert(child.attribute("Name").value());
        else if (Is(child, "excludeFollowers"))
            m_Followers = EFollowers_Exclude;
        else if (Is(child, "onlyFollowers"))
            m_Followers = EFollowers_Only;
        else if (Is(child, "excludeMelee"))
            m_AllowMelee = false;
        else if (Is(child, "excludeRanged"))
            m_AllowRanged = false;
        else if (Is(child, "preferMelee"))
            m_PreferMelee = true;
        else if (Is(child, "preferRanged"))
            m_PreferRanged = true;
        else if (Is(child, "sortByDoNotAttack") || Is(child, "sortByDoNotHeal"))
            m_SortByDoNot = true;
        else if (Is(child, "filterDoNotAttack") || Is(child, "filterDoNotHeal"))
            m_FilterDoNot = true;
        else if (Is(child, "filterMaster"))
            m_FilterMaster = true;
    }
}

bool TargetFilter_t::FilterDamageCharacter(SharedPointer<CharacterBase> const& source,
                                           SharedPointer<CharacterBase> const& target, bool doNotMark,
                                           TIME const& now) const
{
    if (doNotMark && m_FilterDoNot)
        return false;
    if (m_FilterMaster)
    {
        auto const* npc = dynamic_cast<NPC_t const*>(source.Get());
        return npc != nullptr && target && npc->GetMaster().Get() == target.Get();
    }
    if (!target)
        return false;

    bool roleTests = false;
    switch (target->GetType())
    {
    case ECharacterType_Player:
        if (m_Followers == EFollowers_Only)
            return false;
        roleTests = true;
        break;
    case ECharacterType_NPC: {
        auto const* npc = dynamic_cast<NPC_t const*>(target.Get());
        bool const follower = npc != nullptr && static_cast<bool>(npc->GetMaster());
        if ((follower && m_Followers == EFollowers_Exclude) || (!follower && m_Followers == EFollowers_Only))
            return false;
        roleTests = true;
        break;
    }
    case ECharacterType_Vehicle:
        if (m_Followers == EFollowers_Only)
            return false;
        break;
    default:
        break;
    }
    if (roleTests)
    {
        FilterRoleSource_t const role = FilterRoleOf(target.Get());
        if (role.Present)
        {
            if (m_ExcludedRoles.count(role.Role) != 0)
                return false;
            if (!m_AllowedRoles.empty() && m_AllowedRoles.count(role.Role) == 0)
                return false;
            if (role.Ranged ? !m_AllowRanged : !m_AllowMelee)
                return false;
        }
        else if (!m_AllowedRoles.empty() || !m_ExcludedRoles.empty() || !m_AllowMelee || !m_AllowRanged)
            return false;
    }

    if (m_ConflictingBuffs.empty() && m_RequiredBuffs.empty())
        return true;
    std::map<uint64_t, uint32_t> remaining = m_RequiredBuffs;
    for (auto const& [causer, group] : target->GetBuffs())
        for (auto const& [buffId, instance] : group)
        {
            if (m_ConflictingBuffs.count(buffId) != 0)
                return false;
            auto const wanted = remaining.find(buffId);
            if (wanted == remaining.end() || !instance)
                continue;
            uint32_t const stacks = instance->GetNumStacks(now);
            if (wanted->second > stacks)
                wanted->second -= stacks;
            else
                remaining.erase(wanted);
        }
    return remaining.empty();
}

uint32_t TargetFilter_t::GetPreferredOrder(SharedPointer<CharacterBase> const& candidate) const
{
    FilterRoleSource_t const role = FilterRoleOf(candidate.Get());
    if (!role.Present)
        return 0;
    uint32_t const style = (role.Ranged ? m_PreferRanged : m_PreferMelee) ? 1 : 0;
    return style + (m_PreferredRoles.count(role.Role) != 0 ? 1 : 0);
}

// ---- NPC ability rules ---------------------------------------------------------------------------

NPCAbilityInfo::NPCAbilityInfo()
{
    m_TargetFilter.m_SelectionMode = TargetFilter_t::ESelectionMode_Threat;
}
NPCAbilityInfo::NPCAbilityInfo(NPCAbilityInfo const&) = default;
NPCAbilityInfo::NPCAbilityInfo(NPCAbilityInfo&&) noexcept = default;
NPCAbilityInfo& NPCAbilityInfo::operator=(NPCAbilityInfo const&) = default;
NPCAbilityInfo& NPCAbilityInfo::operator=(NPCAbilityInfo&&) noexcept = default;
NPCAbilityInfo::~NPCAbilityInfo() = default;

NPCAbilityInfo NPCAbilityInfo::Load(pugi::xml_node const& element, std::string const& context)
{
    NPCAbilityInfo info;
    std::string name;
    for (pugi::xml_attribute const attribute : element.attributes())
    {
        if (Is(attribute, "Name"))
            name = attribute.value();
        else if (Is(attribute, "Priority"))
            info.m_Priority = attribute.as_uint();
        else if (Is(attribute, "MinHealth"))
            info.m_MinHealth = attribute.as_double();
        else if (Is(attribute, "MaxHealth"))
            info.m_MaxHealth = attribute.as_double();
        else if (Is(attribute, "TargetMinHealth"))
            info.m_TargetMinHealth = attribute.as_double();
        else if (Is(attribute, "TargetMaxHealth"))
            info.m_TargetMaxHealth = attribute.as_double();
        else if (Is(attribute, "MinTargets"))
            info.m_MinTargets = attribute.as_uint();
        else if (Is(attribute, "InitialCooldown"))
            info.m_InitialCooldown = attribute.as_uint();
        else if (Is(attribute, "CheckFollowerLimits"))
            info.m_CheckFollowerLimits = attribute.as_bool();
        else if (Is(attribute, "MoveToTargetAlways"))
            info.m_MoveToTargetAlways = attribute.as_bool();
        else if (Is(attribute, "InterruptOnly"))
            info.m_InterruptOnly = attribute.as_bool();
        else if (Is(attribute, "Phase"))
            info.m_Phases = RulesParsePhases(attribute.value());
        else if (Is(attribute, "Lua"))
            info.m_Lua = attribute.value();
        else if (Is(attribute, "ShareCooldown"))
        {
            std::string const shared = attribute.value();
            if (SharedPointer<Ability const> const ability = AbilityLoader::GetAbility(shared))
                info.m_SharedCooldownAbilityID = ability->GetID();
            else
                RulesWarn(context, shared);
        }
    }
    info.m_Ability = AbilityLoader::GetAbility(name);
    if (info.m_Ability)
    {
        if (info.m_SharedCooldownAbilityID == 0)
            info.m_SharedCooldownAbilityID = info.m_Ability->GetID();
    }
    else
        RulesWarn(context, name);
    for (pugi::xml_node target = element.child("target"); target; target = target.next_sibling("target"))
        info.m_TargetFilter.Load(target, "SelectBy");
    return info;
}

std::vector<NPCAbilityInfo> NPCAbilityInfo::LoadSequence(pugi::xml_node const& element, std::string const& context)
{
    std::vector<NPCAbilityInfo> rules;
    for (pugi::xml_node child = element.child("ability"); child; child = child.next_sibling("ability"))
    {
        NPCAbilityInfo info = Load(child, context);
        if (info.m_Ability)
            rules.push_back(std::move(info));
    }
    if (rules.empty())
        return rules;
    uint64_t const id = NPCAbilityInfo_CurrentSequenceID.fetch_add(1);
    for (std::size_t i = 0; i < rules.size(); ++i)
    {
        rules[i].m_SequenceID = id;
        rules[i].m_SequencePosition = i;
        rules[i].m_SequenceLength = rules.size();
    }
    return rules;
}

std::vector<NPCAbilityInfo>& operator+=(std::vector<NPCAbilityInfo>& rules, std::vector<NPCAbilityInfo>&& sequence)
{
    rules.reserve(rules.size() + sequence.size());
    for (NPCAbilityInfo& rule : sequence)
        rules.push_back(std::move(rule));
    sequence.clear();
    return rules;
}

// The ability data file: "data/abilities.xml" into the registries, the damage elements shared
// with buffs and terrain effects, and the on-use actions.
#include "content/abilityloader.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "characters/player.h"
#include "common/logger.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "formula/compiled_formula.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terraineffect.h"

std::string AbilityLoader::Path = "data/abilities.xml";

Ability::Ability() = default;
Ability::~Ability() = default;

namespace
{
SharedMutex AbilityRegistryMutex;
std::map<unsigned long, SharedPointer<Ability const>> AbilitiesByID; // guarded by AbilityRegistryMutex
std::map<std::string, SharedPointer<Ability const>> AbilitiesByName; // guarded by AbilityRegistryMutex

constexpr double DegreesToRadians = 0.017453292519943295;

using XmlNames::Is;

// Cuts a "Self:" or "Target:" prefix off; `onCaster` tells which one was there (no prefix:
// `defaultOnCaster`).
std::string CutOwnerPrefix(std::string name, bool defaultOnCaster, bool& onCaster)
{
    onCaster = defaultOnCaster;
    if (name.rfind("Target:", 0) == 0)
    {
        onCaster = false;
        name.erase(0, 7);
    }
    else if (name.rfind("Self:", 0) == 0)
    {
        onCaster = true;
        name.erase(0, 5);
    }
    return name;
}

Ability::SpawnNpc_t ReadSpawn(pugi::xml_node const& node)
{
    Ability::SpawnNpc_t spawn;
    bool showInHUD = false;
    bool anyCategory = false;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    {
        char const* n = a.name();
        if (Is(n, "NpcID"))
            spawn.m_NpcID = a.as_ullong();
        else if (Is(n, "Count"))
            spawn.m_Count = a.as_ullong();
        else if (Is(n, "AI"))
            spawn.m_AI = a.as_ullong();
        else if (Is(n, "Duration"))
            spawn.m_Duration = a.as_ullong();
        else if (Is(n, "Lua"))
            spawn.m_Lua = a.value();
        else if (Is(n, "CloneName"))
            spawn.m_CloneName = a.value();
        else if (Is(n, "ReuseSpawnpoints"))
            spawn.m_ReuseSpawnpoints = a.as_bool();
        else if (Is(n, "ShowInHUD"))
            showInHUD = a.as_bool();
        else if (Is(n, "MinDistance"))
        {
            double const d = a.as_double();
            spawn.m_MinDistance = d > 0.0 ? std::min(d, 20.0) : 0.0;
        }
        else if (Is(n, "CloneLook"))
        {
            if (a.as_bool())
                spawn.m_Flags |= 0x80000;
        }
        else if (Is(n, "HealthFactor"))
            spawn.m_HealthFactor = a.as_double();
        else if (Is(n, "Strength"))
        {
            uint64_t strength = ~0ull;
            if (Is(a.value(), "Elite"))
                strength = 1;
            else if (Is(a.value(), "Boss"))
                strength = 2;
            else if (Is(a.value(), "Weak"))
                strength = 3;
            if (strength != ~0ull)
                spawn.m_Flags = (spawn.m_Flags & ~0xCull) | strength << 2;
        }
        else if (Is(n, "Dependency"))
        {
            if (Is(a.value(), "Threat"))
                spawn.m_Dependency = 2;
            else if (Is(a.value(), "Combat"))
                spawn.m_Dependency = 1;
            else if (Is(a.value(), "None"))
                spawn.m_Dependency = 0;
        }
    }
    if (showInHUD)
        spawn.m_Flags |= 0x1000;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (Is(child.name(), "spawnpoint"))
            spawn.m_Spawnpoints.push_back(child.text().get());
        else if (Is(child.name(), "category"))
        {
            spawn.m_Categories.push_back(child.text().get());
            anyCategory = true;
        }
    }
    if (!anyCategory)
        spawn.m_Categories.push_back(std::string());
    return spawn;
}

// The remove-buff action of an "onUse" child.
Ability::OnUse_t MakeRemoveBuff(SharedPointer<Buff const> const& buff, uint32_t stacks, bool self)
{
    return [buff, stacks, self](SharedPointer<CharacterBase> const& caster, SharedPointer<CharacterBase> const& target,
                                TIME const& time) -> Ability::DeferredUse_t {
        SharedPointer<CharacterBase> const& affected = self ? caster : target;
        if (!affected)
            return Ability::DeferredUse_t();
        BuffCauserID_t const causer = Entity::GetBuffCauserID(caster, buff);
        affected->RemoveBuffStacks(causer, buff->m_ID, stacks, time);
        AtomicParts_t parts;
        SharedPointer<NetworkPacket> packet = affected->GetRemoveBuffPacket(causer, buff->m_ID, time, parts);
        if (SharedPointer<Player_t> player = affected.DynamicCast<Player_t>())
            Player_t::SendAtomicPlayerAction(player, std::move(parts));
        SharedPointer<Entity> entity = affected;
        return [packet, entity](SharedPointer<Terrain> const&, Lockable*) {
            if (packet)
                Entity::SendNetworkPacket(packet, entity);
        };
    };
}

std::unique_ptr<AbilityDamage::Formula_t> Compile(char const* text, bool damage)
{
    return CompileFormula<double, AbilityDamage::Context_t, unsigned long, std::string>(
        std::string(text), FormulaDataOffsets_t(),
        AbilityDamage::Formula_t::FunctionHandler_t(damage ? &GetAbilityFunctionHandlerDamage : &GetAbilityFunctionHandler));
}

void LogInvalidFormula(char const* what, std::string const& owner)
{
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR,
                  std::string("Invalid formula for ") + what + " in ability \"" + owner + "\".");
}
} // namespace

bool AbilityLoader::Initialize()
{
    pugi::xml_document document;
    if (!document.load_file(Path.c_str()))
    {
        Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                      "Could not load abilities. The file data/abilities.xml may be missing, could not be accessed, or "
                      "is invalid.");
        return false;
    }
    for (pugi::xml_node element = document.child("abilities").first_child(); element; element = element.next_sibling())
    {
        if (element.type() != pugi::node_element)
            continue;
        SharedPointer<Ability> ability = MakeShared(new Ability());
        Ability& a = *ability;
        a.m_Kind = Is(element.name(), "spaceshipAbility")     ? Ability::EKind_SpaceShip
                   : Is(element.name(), "professionAbility") ? Ability::EKind_Profession
                                                              : Ability::EKind_Character;
        a.m_GlobalCooldown = 1000;
        a.m_Charges = 0;
        a.m_AllowClientPrediction = true;
        for (pugi::xml_attribute at = element.first_attribute(); at; at = at.next_attribute())
        {
            char const* n = at.name();
            if (Is(n, "ID"))
                a.m_ID = at.as_ullong();
            else if (Is(n, "Name"))
                a.m_Name = at.value();
            else if (Is(n, "Cooldown"))
                a.m_Cooldown = at.as_uint();
            else if (Is(n, "GlobalCooldown"))
                a.m_GlobalCooldown = at.as_uint();
            else if (Is(n, "CastTime"))
                a.m_CastTime = at.as_uint();
            else if (Is(n, "Range"))
                a.m_Range = at.as_double();
            else if (Is(n, "Charges"))
                a.m_Charges = at.as_uint();
            else if (Is(n, "Mana"))
                a.m_Mana = at.as_uint();
            else if (Is(n, "AllowCastingWhileMoving"))
                a.m_CastingMovementSpeed = at.as_bool() ? 0.25 : 0.0;
            else if (Is(n, "CastingMovementSpeed"))
                a.m_CastingMovementSpeed = at.as_double();
            else if (Is(n, "TurnWhileCasting"))
                a.m_TurnWhileCasting = at.as_bool();
            else if (Is(n, "AllowUseInVehicle"))
                a.m_AllowUseInVehicle = at.as_bool();
            else if (Is(n, "GlobalCooldownAfterCast"))
                a.m_GlobalCooldownAfterCast = at.as_bool();
            else if (Is(n, "Interruptable"))
                a.m_Interruptable = at.as_bool();
            else if (Is(n, "AllowUseInCombat"))
                a.m_AllowUseInCombat = at.as_bool();
            else if (Is(n, "NeedsToSeeTarget"))
                a.m_NeedsToSeeTarget = at.as_bool();
            else if (Is(n, "AllowUseInInstance"))
                a.m_AllowUseInInstance = at.as_bool();
            else if (Is(n, "AllowClientPrediction"))
                a.m_AllowClientPrediction = at.as_bool();
            else if (Is(n, "FixedCastTime"))
                a.m_FixedCastTime = at.as_bool();
        }
        // The children may come before "Name": read it first for the messages.
        std::string const name = element.attribute("Name").value();
        bool deadTarget = false;
        std::vector<std::unique_ptr<AbilityDamage>> damages;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
        {
            char const* n = child.name();
            if (Is(n, "target"))
            {
                for (pugi::xml_attribute at = child.first_attribute(); at; at = at.next_attribute())
                {
                    if (Is(at.name(), "Type"))
                    {
                        static char const* const types[] = {"Hostile", "Friendly", "Self", "Position"};
                        for (uint32_t i = 0; i < 4; ++i)
                            if (Is(at.value(), types[i]))
                                a.m_TargetType = static_cast<Ability::ETargetType>(i);
                    }
                    else if (Is(at.name(), "MinHealth"))
                        a.m_MinHealth = at.as_double();
                    else if (Is(at.name(), "MaxHealth"))
                        a.m_MaxHealth = at.as_double();
                    else if (Is(at.name(), "Dead"))
                        deadTarget = at.as_bool();
                }
            }
            else if (Is(n, "spawn"))
                a.m_SpawnNpcs.push_back(ReadSpawn(child));
            else if (Is(n, "callForHelp"))
            {
                Ability::CallForHelp_t help;
                help.m_NpcID = child.attribute("NpcID").as_ullong(0);
                help.m_Radius = child.attribute("Radius").as_double(5.0);
                help.m_LineOfSight = child.attribute("LineOfSight").as_bool(false);
                help.m_Count = child.attribute("Count").as_uint(0xFFFFFFFFu);
                a.m_CallsForHelp.push_back(help);
            }
            else if (Is(n, "terrainEffect"))
            {
                Ability::SpawnTerrainEffect_t effect;
                effect.m_ID = child.attribute("ID").as_ullong(~0ull);
                effect.m_Count = child.attribute("Count").as_ullong(1);
                for (pugi::xml_node argument = child.first_child(); argument; argument = argument.next_sibling())
                    if (argument.type() == pugi::node_element)
                        effect.m_Arguments.push_back(argument.text().get());
                a.m_SpawnTerrainEffects.push_back(std::move(effect));
            }
            else if (Is(n, "damage"))
            {
                for (pugi::xml_node d = child.first_child(); d; d = d.next_sibling())
                {
                    if (d.type() != pugi::node_element)
                        continue;
                    std::unique_ptr<AbilityDamage> component;
                    LoadDamage(d, component, name);
                    if (component)
                        damages.push_back(std::move(component));
                }
            }
            else if (Is(n, "requiresBuff"))
            {
                bool onCaster = true;
                std::string const buffName = CutOwnerPrefix(child.attribute("Name").value(), true, onCaster);
                if (SharedPointer<Buff const> buff = Buff::GetBuff(buffName))
                    a.m_RequiredBuffs.push_back({onCaster, child.attribute("Stacks").as_uint(1), buff});
            }
            else if (Is(n, "onUse"))
            {
                for (pugi::xml_node r = child.child("removeBuff"); r; r = r.next_sibling("removeBuff"))
                {
                    bool self = false;
                    std::string const buffName = CutOwnerPrefix(r.attribute("Buff").value(), false, self);
                    SharedPointer<Buff const> buff = Buff::GetBuff(buffName);
                    if (!buff)
                    {
                        Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                                      "Ability \"" + name + "\": Cannot find buff \"" + buffName + "\".");
                        continue;
                    }
                    a.m_OnUse.push_back(MakeRemoveBuff(buff, r.attribute("Stacks").as_uint(0xFFFFFFFFu), self));
                }
            }
            else if (Is(n, "lua"))
            {
                Ability::Script_t script{child.attribute("Func").value(), child.attribute("TestFunc").value(),
                                         child.attribute("Args").value(), child.attribute("TestArgs").value()};
                if (!script.m_Function.empty() || !script.m_TestFunction.empty())
                    a.m_Scripts.push_back(std::move(script));
            }
            else if (Is(n, "ai"))
            {
                if (pugi::xml_attribute interrupt = child.attribute("Interrupt"))
                    a.m_AIInterrupt = interrupt.as_bool();
                if (Is(child.attribute("Type").value(), "Damage"))
                    a.m_AIType = Ability::EAIType_Damage;
                else if (Is(child.attribute("Type").value(), "Healing"))
                    a.m_AIType = Ability::EAIType_Healing;
            }
        }
        if (a.m_ID == 0)
            continue;
        a.m_Dead = deadTarget;
        for (std::unique_ptr<AbilityDamage> const& d : damages)
            if (d->RequireDirectTargetToBeDead())
            {
                a.m_Dead = true;
                break;
            }
        if (a.m_Kind == Ability::EKind_Profession)
        {
            a.m_GlobalCooldown = 1000;
            a.m_Mana = 0;
            a.m_TargetType = Ability::ETargetType_None;
            a.m_MinHealth = 0.0;
            a.m_MaxHealth = 1.0;
            a.m_Range = 0.0;
            a.m_TurnWhileCasting = true;
            a.m_GlobalCooldownAfterCast = false;
            a.m_Interruptable = false;
            a.m_Dead = false;
            a.m_AllowClientPrediction = false;
            a.m_FixedCastTime = true;
            a.m_AIInterrupt = false;
            a.m_NeedsToSeeTarget = true;
            a.m_AIType = Ability::EAIType_None;
            a.m_SpawnNpcs.clear();
            a.m_SpawnTerrainEffects.clear();
            a.m_CallsForHelp.clear();
            a.m_OnUse.clear();
            a.m_RequiredBuffs.clear();
        }
        for (std::unique_ptr<AbilityDamage>& d : damages)
        {
            d->m_Ability = ability.Get();
            d->m_Index = a.m_Damages.size();
            a.m_Damages.push_back(SharedPointer<AbilityDamage>(MakeShared(d.release())));
        }
        SharedPointer<Ability const> shared = ability;
        LOCK lock(AbilityRegistryMutex);
        AbilitiesByID.emplace(a.m_ID, shared);
        AbilitiesByName.emplace(a.m_Name, shared);
    }
    return true;
}

void AbilityLoader::LoadDamage(pugi::xml_node const& node, std::unique_ptr<AbilityDamage>& out, std::string const& ownerName)
{
    std::unique_ptr<AbilityDamage::Formula_t> minAmount, maxAmount, amount, delay, duration, numTicks;
    uint32_t type = ~0u;
    uint32_t attitude = AbilityDamage::EAttitude_Other;
    uint32_t time = AbilityDamage::ETime_Other;
    std::string damageType, buffName, selfBuffName;
    double buffDamageFactor = 1.0, radius = 2.5, minRadius = 0.0, beamLength = 2.5, beamRadius = 0.25, angle = 0.0,
           angleOffset = 0.0, channeling = 0.0, revive = 0.0, probability = 1.0;
    bool applyToBuffOnly = false, talentOnly = false, allowDirectTargetHit = true, hitFacingAway = true, taunt = false,
         collision = true, interrupt = false, needsToSee = true, cylindrical = false, ignoreHeight = false;
    uint32_t buffStacks = 1, selfBuffStacks = 1;
    uint64_t maxTargets = 0, triggerFlags = ~0ull;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    {
        char const* n = a.name();
        if (Is(n, "MinAmount"))
        {
            if (!(minAmount = Compile(a.value(), true)))
                LogInvalidFormula("min damage amount", ownerName);
        }
        else if (Is(n, "MaxAmount"))
        {
            if (!(maxAmount = Compile(a.value(), true)))
                LogInvalidFormula("max damage amount", ownerName);
        }
        else if (Is(n, "Amount"))
        {
            if (!(amount = Compile(a.value(), true)))
                LogInvalidFormula("damage amount", ownerName);
        }
        else if (Is(n, "DelayMs"))
        {
            if (!(delay = Compile(a.value(), false)))
                LogInvalidFormula("delay", ownerName);
        }
        else if (Is(n, "Duration"))
            duration = Compile(a.value(), false);
        else if (Is(n, "NumTicks"))
            numTicks = Compile(a.value(), false);
        else if (Is(n, "Type"))
        {
            static char const* const types[] = {"Single", "Surrounding", "Chain", "Star", "Cone", "Self", "Beam"};
            for (uint32_t i = 0; i < 7; ++i)
                if (Is(a.value(), types[i]))
                    type = i;
        }
        else if (Is(n, "Attitude"))
        {
            if (Is(a.value(), "Friendly"))
                attitude = AbilityDamage::EAttitude_Friendly;
            else if (Is(a.value(), "Hostile"))
                attitude = AbilityDamage::EAttitude_Hostile;
        }
        else if (Is(n, "Time"))
        {
            if (Is(a.value(), "Instant"))
                time = AbilityDamage::ETime_Instant;
            else if (Is(a.value(), "Channeled"))
                time = AbilityDamage::ETime_Channeled;
        }
        else if (Is(n, "DamageType"))
            damageType = a.value();
        else if (Is(n, "BuffDamageFactor"))
            buffDamageFactor = a.as_double();
        else if (Is(n, "ApplyToBuffOnly"))
            applyToBuffOnly = a.as_bool();
        else if (Is(n, "Buff"))
            buffName = a.value();
        else if (Is(n, "BuffStacks"))
            buffStacks = a.as_uint();
        else if (Is(n, "SelfBuff"))
            selfBuffName = a.value();
        else if (Is(n, "SelfBuffStacks"))
            selfBuffStacks = a.as_uint();
        else if (Is(n, "TalentOnly"))
            talentOnly = a.as_bool();
        else if (Is(n, "AllowDirectTargetHit"))
            allowDirectTargetHit = a.as_bool();
        else if (Is(n, "Radius"))
            radius = a.as_double();
        else if (Is(n, "MinRadius"))
            minRadius = std::max(a.as_double(), 0.0);
        else if (Is(n, "BeamLength"))
            beamLength = a.as_double();
        else if (Is(n, "BeamRadius"))
            beamRadius = a.as_double();
        else if (Is(n, "Angle"))
            angle = a.as_double() * DegreesToRadians;
        else if (Is(n, "AngleOffset"))
            angleOffset = a.as_double() * DegreesToRadians;
        else if (Is(n, "MaxTargets"))
            maxTargets = a.as_ullong();
        else if (Is(n, "AllowChannelingWhileMoving"))
            channeling = a.as_bool() ? 0.25 : 0.0;
        else if (Is(n, "ChannelingMovementSpeed"))
            channeling = a.as_double();
        else if (Is(n, "HitWhenTargetFacesAway"))
            hitFacingAway = a.as_bool();
        else if (Is(n, "Taunt"))
            taunt = a.as_bool();
        else if (Is(n, "Collision"))
            collision = a.as_bool();
        else if (Is(n, "InterruptCast"))
            interrupt = a.as_bool();
        else if (Is(n, "ReviveHealthPercent"))
        {
            double const v = a.as_double() / 100.0;
            revive = v > 0.0 ? std::min(v, 1.0) : 0.0;
        }
        else if (Is(n, "NeedsToSeeTarget"))
            needsToSee = a.as_bool();
        else if (Is(n, "Cylindrical"))
            cylindrical = a.as_bool();
        else if (Is(n, "IgnoreHeight"))
            ignoreHeight = a.as_bool();
        else if (Is(n, "TriggerFlags"))
            triggerFlags = std::strtoull(a.value(), nullptr, 16);
        else if (Is(n, "Probability"))
            probability = a.as_double();
    }
    TargetFilter_t filter;
    filter.Load(node, "SelectTargetsBy");
    std::vector<AbilityDamage_DamageDesc_t::TerrainEffect_t> effects;
    SharedPointer<TerrainEffectAI const> ai;
    double const aiRange = std::max(beamLength, radius);
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (Is(child.name(), "terraineffect"))
        {
            AbilityDamage_DamageDesc_t::TerrainEffect_t effect;
            effect.m_ID = child.attribute("ID").as_ullong(~0ull);
            if (pugi::xml_attribute offset = child.attribute("Offset"))
            {
                VECTOR3<float, float, float> const f = ItemLoader::DecodeFloat3(offset.value());
                effect.m_Offset = VECTOR3<double, double, double>(f.x, f.y, f.z);
            }
            if (effect.m_ID != ~0ull)
                effects.push_back(effect);
        }
        else if (Is(child.name(), "ai"))
        {
            SharedPointer<TerrainEffectAI> loaded = MakeShared(new TerrainEffectAI());
            loaded->Load(child, aiRange);
            ai = loaded;
        }
    }
    if (amount)
    {
        minAmount = std::move(amount);
        maxAmount.reset();
    }

    std::unique_ptr<AbilityDamage> d;
    AbilityDamageMultiTarget* multi = nullptr;
    switch (type)
    {
    case AbilityDamage::EType_Single:
    case AbilityDamage::EType_Self: d.reset(new AbilityDamageSingle()); break;
    case AbilityDamage::EType_Surrounding:
    {
        auto* s = new AbilityDamageSurrounding();
        s->m_Radius = radius;
        s->m_MinRadius = minRadius;
        s->m_Cylindrical = cylindrical;
        d.reset(multi = s);
        break;
    }
    case AbilityDamage::EType_Cone:
    {
        auto* c = new AbilityDamageCone();
        c->m_Radius = radius;
        c->m_Angle = angle;
        c->m_AngleOffset = angleOffset;
        c->m_IgnoreHeight = ignoreHeight;
        d.reset(multi = c);
        break;
    }
    case AbilityDamage::EType_Beam:
    {
        auto* b = new AbilityDamageBeam();
        b->m_BeamLength = beamLength;
        b->m_BeamRadius = beamRadius;
        d.reset(multi = b);
        break;
    }
    default: return; // "Chain", "Star", missing or unknown: no component
    }
    d->m_DamageType = damageType;
    d->m_Attitude = static_cast<AbilityDamage::EAttitude>(attitude);
    d->m_Type = type;
    d->m_Time = time;
    d->m_DurationFormula = std::move(duration);
    d->m_NumTicksFormula = std::move(numTicks);
    d->m_ApplyToBuffOnly = applyToBuffOnly;
    d->m_TalentOnly = talentOnly;
    d->m_Taunt = taunt;
    d->m_InterruptCast = interrupt;
    d->m_BuffDamageFactor = buffDamageFactor;
    d->m_ReviveHealthFraction = revive;
    d->m_MinAmountFormula = std::move(minAmount);
    d->m_MaxAmountFormula = std::move(maxAmount);
    d->m_DelayFormula = std::move(delay);
    if (!buffName.empty())
        d->m_Buff = Buff::GetBuff(buffName);
    if (!selfBuffName.empty())
        d->m_SelfBuff = Buff::GetBuff(selfBuffName);
    d->m_BuffStacks = buffStacks;
    d->m_SelfBuffStacks = selfBuffStacks;
    d->m_TerrainEffects = std::move(effects);
    d->m_NeedsToSeeTarget = needsToSee;
    d->m_TriggerFlags = triggerFlags;
    d->m_Probability = probability;
    d->m_ChannelingMovementSpeed = channeling;
    if (multi)
    {
        multi->m_TargetFilter = std::move(filter);
        multi->m_MaxTargets = maxTargets;
        multi->m_HitWhenTargetFacesAway = hitFacingAway;
        multi->m_AllowDirectTargetHit = allowDirectTargetHit;
        multi->m_IgnoreCollision = !collision;
        multi->m_TerrainEffectAI = ai;
    }
    out = std::move(d);
}

SharedPointer<Ability const> AbilityLoader::GetAbility(unsigned long id)
{
    SHAREDLOCK lock(AbilityRegistryMutex);
    auto found = AbilitiesByID.find(id);
    return found == AbilitiesByID.end() ? SharedPointer<Ability const>() : found->second;
}

SharedPointer<Ability const> AbilityLoader::GetAbility(std::string const& name)
{
    SHAREDLOCK lock(AbilityRegistryMutex);
    auto found = AbilitiesByName.find(name);
    return found == AbilitiesByName.end() ? SharedPointer<Ability const>() : found->second;
}

void AbilityLoader::Register(SharedPointer<Ability const> const& ability)
{
    if (!ability)
        return;
    LOCK lock(AbilityRegistryMutex);
    AbilitiesByID[ability->m_ID] = ability;
    if (!ability->m_Name.empty())
        AbilitiesByName[ability->m_Name] = ability;
}

void AbilityLoader::ClearRegistry()
{
    LOCK lock(AbilityRegistryMutex);
    AbilitiesByID.clear();
    AbilitiesByName.clear();
}


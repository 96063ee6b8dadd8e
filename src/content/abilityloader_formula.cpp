// The formula of ability damage, compiled against its context, and the domain functions its
// formulas may call: distances, health, buffs of the characters involved, the caster's talents
// and the number of targets hit.
#include <cmath>
#include <cstring>

#include "characters/characterbuff.h"
#include "characters/player.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/talentmanager.h"
#include "formula/compiled_formula_program.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"

VS_FORMULA_INSTANCE(double, AbilityDamage::Context_t, unsigned long, std::string)

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using Bound_t = std::tuple<unsigned long, std::string>;
using Context_t = AbilityDamage::Context_t;
using Function_t = double (*)(Context_t*, Bound_t const&);

// Which character (or ship) of the context a function reads.
enum EWho
{
    Self,
    AbilityTarget,
    HitTarget
};

template <EWho W>
CharacterBase* CharacterOf(Context_t* c)
{
    return W == Self ? c->Caster.Get() : W == AbilityTarget ? c->Target.Get() : c->HitTarget.Get();
}

template <EWho W>
SpaceShip* ShipOf(Context_t* c)
{
    return W == Self ? c->FirstShip.Get() : W == AbilityTarget ? c->SecondShip.Get() : c->HitTargetShip.Get();
}

Vec3 Between(Context_t* c, Vec3 const& from, Vec3 const& to)
{
    return c->TerrainReference ? c->TerrainReference->GetVectorBetweenPositions(from, to) : to - from;
}

double GetAbilityTargetDistance(Context_t* c, Bound_t const&)
{
    if (c->Caster && c->Target)
        return Between(c, static_cast<Vec3>(c->Position1), static_cast<Vec3>(c->Position2)).Length();
    if (c->FirstShip && c->SecondShip)
        return static_cast<Vec3>(c->Position2 - c->Position1).Length();
    return 0.0;
}

double GetHitTargetDistance(Context_t* c, Bound_t const&)
{
    if (!std::isnan(c->FurtherValue))
        return c->FurtherValue;
    if (c->Target && c->HitTarget)
        return Between(c, static_cast<Vec3>(c->Position2), c->HitTarget->GetPositionDouble()).Length();
    if (c->SecondShip && c->HitTargetShip)
        return static_cast<Vec3>(c->HitTargetShip->GetPositionHighPrecision(c->UniverseTime) - c->Position2).Length();
    return 0.0;
}

template <EWho W>
double GetHealth(Context_t* c, Bound_t const&)
{
    if (CharacterBase* character = CharacterOf<W>(c))
        return character->GetHealthRelative();
    if (SpaceShip* ship = ShipOf<W>(c))
        return ship->GetHealth();
    return 1.0;
}

// The buff of the bound identifier on the character, as caused by the context's caster.
template <EWho W>
SharedPointer<CharacterBuff> ActiveBuff(Context_t* c, Bound_t const& bound)
{
    SharedPointer<Buff const> const definition = Buff::GetBuff(std::get<0>(bound));
    CharacterBase* const character = CharacterOf<W>(c);
    if (!definition || !character)
        return SharedPointer<CharacterBuff>();
    return character->GetBuff(Entity::GetBuffCauserID(c->Caster, definition), definition->m_ID);
}

template <EWho W>
double GetBuffDamage(Context_t* c, Bound_t const& bound)
{
    c->Flag = true;
    SharedPointer<CharacterBuff> const buff = ActiveBuff<W>(c, bound);
    return buff ? buff->GetRemainingDamage() : 0.0;
}

template <EWho W>
double GetBuffValue(Context_t* c, Bound_t const& bound)
{
    c->Flag = true;
    SharedPointer<CharacterBuff> const buff = ActiveBuff<W>(c, bound);
    return buff ? buff->GetStoredValue().first : 0.0;
}

template <EWho W>
double GetBuffStacks(Context_t* c, Bound_t const& bound)
{
    SharedPointer<CharacterBuff> const buff = ActiveBuff<W>(c, bound);
    return buff ? static_cast<double>(buff->GetNumStacks(c->Time)) : 0.0;
}

// The caster's rank in the bound talent for the weapon in its main hand; -1 when it has none.
int GetRank(Context_t* c, Bound_t const& bound)
{
    Player_t const* const player = dynamic_cast<Player_t const*>(c->Caster.Get());
    if (!player)
        return -1;
    std::string const weaponType = player->GetMainHandWeaponType();
    if (weaponType.empty())
        return -1;
    auto const& points = player->m_AbilitiesAndTalents->m_TalentPoints;
    auto const weapon = points.find(weaponType);
    if (weapon == points.end())
        return -1;
    auto const rank = weapon->second.find(std::get<0>(bound));
    return rank == weapon->second.end() ? -1 : rank->second;
}

double GetSelfTalentRank(Context_t* c, Bound_t const& bound)
{
    int const rank = GetRank(c, bound);
    return rank < 0 ? 0.0 : rank;
}

double GetSelfTalentModifier(Context_t* c, Bound_t const& bound)
{
    int const rank = GetRank(c, bound);
    auto const talent = Talent_t::TalentMap.find(std::get<0>(bound));
    if (rank < 0 || talent == Talent_t::TalentMap.end() || !talent->second)
        return 0.0;
    return talent->second->GetModifierValue(std::get<1>(bound), static_cast<uint8_t>(rank));
}

double GetNumTargetsHit(Context_t* c, Bound_t const&) { return static_cast<double>(c->Counter); }

bool StartsWith(std::string const& text, size_t at, char const* literal)
{
    return text.compare(at, std::strlen(literal), literal) == 0;
}

// "<name>:<query>()" from `at`: the buff functions of one character.
template <EWho W>
AbilityFunctionHandlerResult_t BuffForm(std::string const& call, size_t at)
{
    size_t const colon = call.find(':', at);
    if (colon == std::string::npos)
        return {};
    std::string const name = call.substr(at, colon - at);
    SharedPointer<Buff const> const buff = Buff::GetBuff(name);
    Bound_t bound{buff ? buff->m_ID : 0, name};
    if (StartsWith(call, colon + 1, "GetRemainingDamage()"))
        return {bound, &GetBuffDamage<W>};
    if (StartsWith(call, colon + 1, "GetNumStacks()"))
        return {bound, &GetBuffStacks<W>};
    if (StartsWith(call, colon + 1, "GetStoredValue()"))
        return {bound, &GetBuffValue<W>};
    return {};
}

AbilityFunctionHandlerResult_t TalentForm(std::string const& call)
{
    if (StartsWith(call, 5, "TalentRank("))
    {
        auto const [count, args] = LoadArgsFromStringEx<char, std::string>(call.substr(16));
        SharedPointer<Talent_t const> const talent = count == 1 ? Talent_t::Get(std::get<0>(args)) : SharedPointer<Talent_t const>();
        if (talent)
            return {Bound_t{talent->m_ID, std::string()}, &GetSelfTalentRank};
    }
    else if (StartsWith(call, 5, "TalentValue("))
    {
        auto const [count, args] = LoadArgsFromStringEx<char, std::string, std::string>(call.substr(17));
        SharedPointer<Talent_t const> const talent = count == 2 ? Talent_t::Get(std::get<0>(args)) : SharedPointer<Talent_t const>();
        if (talent)
            return {Bound_t{talent->m_ID, std::get<1>(args)}, &GetSelfTalentModifier};
    }
    return {};
}
} // namespace

AbilityFunctionHandlerResult_t GetAbilityFunctionHandler(std::string const& call)
{
    AbilityFunctionHandlerResult_t result;
    if (StartsWith(call, 0, "AbilityTarget:"))
    {
        if (StartsWith(call, 14, "Buff:"))
            result = BuffForm<AbilityTarget>(call, 19);
        else if (StartsWith(call, 14, "Distance()"))
            result = {Bound_t{}, &GetAbilityTargetDistance};
        else if (StartsWith(call, 14, "Health()"))
            result = {Bound_t{}, &GetHealth<AbilityTarget>};
        if (result.second)
            return result;
    }
    if (StartsWith(call, 0, "HitTarget:"))
    {
        if (StartsWith(call, 10, "Buff:"))
            result = BuffForm<HitTarget>(call, 15);
        else if (StartsWith(call, 10, "Distance()"))
            result = {Bound_t{}, &GetHitTargetDistance};
        else if (StartsWith(call, 10, "Health()"))
            result = {Bound_t{}, &GetHealth<HitTarget>};
        if (result.second)
            return result;
    }
    if (StartsWith(call, 0, "Self:"))
    {
        if (StartsWith(call, 5, "Buff:"))
            return BuffForm<Self>(call, 10);
        if (StartsWith(call, 5, "Health()"))
            return {Bound_t{}, &GetHealth<Self>};
        return TalentForm(call);
    }
    return {};
}

AbilityFunctionHandlerResult_t GetAbilityFunctionHandlerDamage(std::string const& call)
{
    if (call == "NumTargetsHit()")
        return {Bound_t{}, &GetNumTargetsHit};
    return GetAbilityFunctionHandler(call);
}

// Terrain effects that hits spawn at their targets once the resolution's locks are released.
#include <cmath>

#include "characters/character_damage.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace
{
// A cosine or sine within a float's step of 1e-6 of a whole number is that number, so that
// quarter turns place effects exactly.
double DamageEffectSnap(double v)
{
    double const nearest = std::round(v);
    return std::fabs(v - nearest) <= 9.999999974752427e-7 ? nearest : v;
}
} // namespace

VECTOR3<double, double, double> GetSpawnedEffectPosition(VECTOR3<double, double, double> const& target, double rotation,
                                                         VECTOR3<double, double, double> const& offset, double sizeY)
{
    double const c = DamageEffectSnap(std::cos(rotation));
    double const s = DamageEffectSnap(std::sin(rotation));
    return VECTOR3<double, double, double>(target.x + c * offset.x + s * offset.z, target.y + offset.y + sizeY / 2,
                                           target.z - s * offset.x + c * offset.z);
}

std::vector<SharedPointer<TerrainEffect>> SpawnHitTerrainEffects(CharacterBase::TargetDesc_t const& record,
                                                                 SharedPointer<Terrain> const& terrain, uint64_t instanceID,
                                                                 SharedPointer<CharacterBase> const& causer, TIME time)
{
    std::vector<SharedPointer<TerrainEffect>> spawned;
    if (!terrain)
        return spawned;
    for (auto const& [typeID, x, y, z] : record.TerrainEffects)
    {
        SharedPointer<TerrainEffectType const> const type = TerrainEffectType::Get(typeID);
        if (!type)
            continue;
        uint64_t const id = TerrainEffect::IDCounter.fetch_add(1) + (uint64_t(1) << 63);
        VECTOR3<double, double, double> const position =
            GetSpawnedEffectPosition(record.Position, record.Rotation, VECTOR3<double, double, double>(x, y, z), type->m_Size.y);
        SharedPointer<TerrainEffect> effect = MakeShared(new TerrainEffect(id, type, position, type->m_Size,
                                                                           type->m_SecondDefault, record.Phases, causer,
                                                                           time, instanceID, ~0ull, {}));
        terrain->AddTerrainEffect(effect, instanceID);
        spawned.push_back(effect);
    }
    if (!spawned.empty() && causer)
    {
        LOCK lock(*causer->GetDefaultMutex());
        for (SharedPointer<TerrainEffect> const& effect : spawned)
            causer->m_CombatEffects[effect->m_Type ? effect->m_Type->m_ID : ~0ull].push_back(effect);
    }
    return spawned;
}

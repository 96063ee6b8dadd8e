#include "characters/npc.h"
#include "content/abilityloader.h"
#include "terrain/terrain.h"

std::pair<VECTOR3<double, double, double>, double>
Terrain::GetSpawnPoint(VECTOR3<double, double, double> const& wanted, double facing, double, VECTOR2<double, double> const&,
                       unsigned short, SharedPointer<Player_t> const&, TIME, std::set<unsigned long> const&,
                       unsigned long, SpawnCandidates_t const&, unsigned int, VECTOR3<long, long, long> const&,
                       VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
                       VECTOR3<double, double, double> const&)
{
    return {wanted, facing};
}

std::pair<VECTOR3<double, double, double>, double>
Terrain::GetSpawnPoint(VECTOR2<double, double> const& column, double, VECTOR2<double, double> const&, unsigned short,
                       SharedPointer<Player_t> const&, TIME, std::set<unsigned long> const&, unsigned long,
                       SpawnCandidates_t const&)
{
    return {VECTOR3<double, double, double>(column.x, 0, column.z), 0.0};
}

SharedPointer<NPC_t> Terrain::CreateTemporaryNPC(SharedPointer<Terrain> const&, std::string const&, unsigned long,
                                                 std::pair<unsigned long, unsigned long> const&, unsigned long, double,
                                                 double, unsigned long, VECTOR3<double, double, double> const&, double,
                                                 SharedPointer<CharacterBase> const&, bool,
                                                 std::vector<std::string> const&, unsigned long, unsigned long,
                                                 unsigned long, unsigned long, bool, unsigned long, uint32_t, TIME,
                                                 std::string const&, SharedPointer<Ability const> const&,
                                                 SharedPointer<CharacterBase> const&)
{
    return SharedPointer<NPC_t>();
}

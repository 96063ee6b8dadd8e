// The instances of the path search: the NPC route requests (pair keys), the NPC return-home
// requests (plain keys) and the searches of scripts and encounters (bool), with the default goal
// test of the latter.
#include "characters/npc_path.h"
#include "characters/player.h"
#include "terrain/terrain_shortestpath_search.h"

template <class Data, class Result>
Result Terrain::GetShortestPathDefaultEndTestFunction(Terrain const* terrain, VECTOR3<double, double, double>& goal,
                                                      std::function<bool(bool)>&, VECTOR3<long, long, long> const& block,
                                                      VECTOR2<unsigned char, unsigned char> const& body,
                                                      ShortestPathRayCast_t const&, PhaseChunkContainer_t*, Data const&,
                                                      double)
{
    double const w = double(body.x) * 0.25, h = double(body.z) * 0.25;
    VECTOR3<double, double, double> const centre(double(block.x) * 0.5 + w, double(block.y) * 0.5 + h,
                                                 double(block.z) * 0.5 + w);
    VECTOR3<double, double, double> const v = terrain->GetVectorBetweenPositions(centre, goal);
    return Collision::Test(v, CollisionAABB{VECTOR3<double, double, double>(0, 0, 0), VECTOR3<double, double, double>(w, h, w)});
}

template bool Terrain::GetShortestPathDefaultEndTestFunction<bool, bool>(
    Terrain const*, VECTOR3<double, double, double>&, std::function<bool(bool)>&, VECTOR3<long, long, long> const&,
    VECTOR2<unsigned char, unsigned char> const&, ShortestPathRayCast_t const&, PhaseChunkContainer_t*, bool const&,
    double);

#define VS_SHORTEST_PATH_INSTANCE(DATA, RESULT)                                                                        \
    template std::list<VECTOR3<double, double, double>> Terrain::GetShortestPath<DATA, RESULT>(                       \
        VECTOR3<double, double, double> const&, VECTOR3<double, double, double>, double,                              \
        VECTOR3<double, double, double> const&, SharedPointer<Player_t> const&, TIME, std::set<unsigned long> const&, \
        unsigned long, DATA&&, RESULT const&, unsigned long, ShortestPathGoalTest_t<DATA, RESULT> const&,             \
        ShortestPathStepCost_t<DATA> const&, unsigned short, unsigned short, short, ShortestPathLiquidFlags_t const&)

VS_SHORTEST_PATH_INSTANCE(NPC_t::GetShortestPathData_t, unsigned long);
using NpcPathPairKey_t = std::pair<unsigned long, double> const;
VS_SHORTEST_PATH_INSTANCE(NPC_t::GetShortestPathData_t, NpcPathPairKey_t);
VS_SHORTEST_PATH_INSTANCE(bool, bool);
#undef VS_SHORTEST_PATH_INSTANCE

// Whether a body's box can stand at a place: the test behind every spawn-point search.
#include <cmath>
#include <vector>

#include "characters/collision.h"
#include "characters/physics.h"
#include "common/saturating.h"

Physics::State_t Physics::TestSpawnPoint(Terrain* terrain, CollisionAABB const& box, Vec const& liquidProbeHalfWidths,
                                         Vec const& liquidProbeOffset, bool createColumns,
                                         SharedPointer<Player_t> const& player, TIME time,
                                         std::set<unsigned long> const& phases, unsigned long instanceId)
{
    State_t const none;
    if (terrain == nullptr)
        return none;
    constexpr std::size_t reserved = 256;
    std::vector<CollisionBox_t> solids;
    std::vector<LiquidCollisionBox_t> liquids;
    solids.reserve(reserved);
    liquids.reserve(reserved);

    // A quarter block around the box, one block below it and four above it.
    Vec const& c = box.center;
    Vec const& h = box.halfWidths;
    VECTOR3<long, long, long> const from(SaturatingCast<long>(std::floor(2 * (c.x - h.x - 0.125))),
                                         SaturatingCast<long>(std::floor(2 * (c.y - h.y - 0.5))),
                                         SaturatingCast<long>(std::floor(2 * (c.z - h.z - 0.125))));
    VECTOR3<long, long, long> const to(SaturatingCast<long>(std::ceil(2 * (c.x + h.x + 0.125))),
                                       SaturatingCast<long>(std::ceil(2 * (c.y + h.y + 2.0))),
                                       SaturatingCast<long>(std::ceil(2 * (c.z + h.z + 0.125))));
    Terrain const* const constTerrain = terrain;
    terrain->ForBlocksDo(from, to, createColumns, phases, instanceId,
                         [&](Terrain::EGetBlockResult result, VECTOR3<long, long, long> const& cell,
                             Terrain::BlockDataType const* value, Terrain::ModelInfo_t const* model) {
                             if (result == Terrain::EGetBlockResult::NoData || value == nullptr)
                             {
                                 CollisionBox_t record;
                                 record.box = Collision::GetBlockBox(cell);
                                 record.modelPosition = TerrainModelPosition_t{cell.x, cell.z, int32_t(cell.y), ~0u};
                                 solids.push_back(std::move(record));
                                 return;
                             }
                             Collision::DefaultBlockCollisionBoxFunctionNPC(constTerrain, cell, *value, model, player,
                                                                            time, solids);
                             Collision::LiquidBlockCollisionBoxFunction(constTerrain, cell, *value, model, player,
                                                                        time, liquids);
                         });

    return JudgeSpawnPoint(box, solids, liquids, CollisionAABB{c + liquidProbeOffset, liquidProbeHalfWidths});
}

Physics::State_t Physics::JudgeSpawnPoint(CollisionAABB const& box, std::vector<CollisionBox_t> const& solids,
                                          std::vector<LiquidCollisionBox_t> const& liquids, CollisionAABB const& probe)
{
    State_t state;
    for (CollisionBox_t const& record : solids)
        if (record.name.empty() && Collision::Test(record.box, box))
        {
            state.startedInsideBlock = true;
            return state;
        }
    CollisionAABB lowered = box;
    lowered.center.y -= 0.0625;
    for (CollisionBox_t const& record : solids)
        if (record.name.empty() && Collision::Test(record.box, lowered))
        {
            state.onGround = true;
            break;
        }
    for (LiquidCollisionBox_t const& record : liquids)
        if (Collision::Test(record.box, probe))
        {
            state.inLiquid = true;
            break;
        }
    return state;
}

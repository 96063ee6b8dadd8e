// A registered NPC species with a model in the model cache, for tests that create NPCs through
// the creation paths (which refuse a species without a loadable model).
#pragma once

#include <map>
#include <string>
#include <unordered_set>

#include "common/mutex.h"
#include "content/model.h"
#include "content/species.h"

namespace NpcTestSpecies
{
inline SharedPointer<Species const> Register(uint64_t id, VECTOR3<double, double, double> halfWidths = {0.3, 0.9, 0.3},
                                            std::unordered_set<uint64_t> buffs = {}, float scale = 1.0f,
                                            uint64_t ai = 0, std::map<std::string, unsigned long> followerLimits = {})
{
    std::string const file = "models/test-npc-" + std::to_string(id) + ".vmod";
    SharedPointer<AnimatedModel> model = MakeShared(new AnimatedModel(file));
    model->m_Size = halfWidths;
    {
        LOCK lock(AnimatedModel::ModelMapMutex, INFINITE);
        AnimatedModel::ModelMap[file] = model;
    }
    auto* species = new NpcSpecies;
    species->m_ID = id;
    species->m_FileName = file;
    species->m_Buffs = std::move(buffs);
    species->m_Scale = scale;
    species->m_AI = ai;
    species->m_FollowerLimits = std::move(followerLimits);
    SharedPointer<Species const> shared = MakeShared<Species const>(species);
    Species::IdMap[id] = shared;
    return shared;
}
} // namespace NpcTestSpecies

// The small actions that an instance's engagement, creation and scenario tick hand to placed
// models, the follower path search and quest progress.
#include "quests/quest.h"
#include "terrain/specialterrains.h"

TerrainInstance::ModelEdit_t TerrainInstance::MakeSetModelActiveAction(bool active)
{
    return [active](Terrain::ModelDesc_t& model) {
        if (active)
            model.m_Flags |= Terrain::ModelDesc_t::FLAG_ACTIVE;
        else
            model.m_Flags &= ~Terrain::ModelDesc_t::FLAG_ACTIVE;
        return true;
    };
}

TerrainInstance::ModelEdit_t TerrainInstance::MakeAddModelDataAction(std::vector<uint8_t> bytes)
{
    return [bytes = std::move(bytes)](Terrain::ModelDesc_t& model) {
        model.m_AdditionalDataBytes.insert(model.m_AdditionalDataBytes.end(), bytes.begin(), bytes.end());
        model.UpdateAdditionalDataFlag();
        model.DeserializeAdditionalData();
        return true;
    };
}

unsigned char TerrainInstance::FollowerPathLiquidFlags(SharedPointer<ItemBlockLiquid const> const&)
{
    return 3;
}

TerrainInstance::ObjectiveCredit_t TerrainInstance::MakeEncounterObjectiveCredit(SharedPointer<bool> const& once,
                                                                                 std::string encounterName)
{
    return [once, name = std::move(encounterName)](std::vector<uint8_t>& progress, uint64_t, Quest const&,
                                                   QuestObjective const& objective) {
        if (!once || !*once)
            return false;
        if (!objective.DungeonEncounterCompleted(progress, name))
            return false;
        *once = false;
        return true;
    };
}

TerrainInstance::ObjectiveCredit_t TerrainInstance::MakeScenarioObjectiveCredit(uint64_t scenarioID)
{
    return [scenarioID](std::vector<uint8_t>& progress, uint64_t, Quest const&, QuestObjective const& objective) {
        return objective.m_ScenarioID == scenarioID && objective.ScenarioCompleted(progress);
    };
}

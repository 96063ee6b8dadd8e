// The small actions an instance hands to placed models, follower paths and quest progress.
#include <gtest/gtest.h>

#include "content/inventory.h"
#include "quests/quest.h"
#include "terrain/specialterrains.h"

namespace
{
// An objective that counts one named encounter or its scenario in its first progress byte.
class InstanceActionObjective : public QuestObjective
{
public:
    bool DungeonEncounterCompleted(std::vector<uint8_t>& progress, std::string const& name) const override
    {
        if (name != "Crypt:Warden")
            return false;
        progress.resize(1);
        ++progress[0];
        return true;
    }
    bool ScenarioCompleted(std::vector<uint8_t>& progress) const override
    {
        progress.resize(1);
        ++progress[0];
        return true;
    }
};

TEST(InstanceActions, ModelActionsSetTheActiveBitAndAppendAdditionalData)
{
    Terrain::ModelDesc_t model;
    EXPECT_TRUE(TerrainInstance::MakeSetModelActiveAction(true)(model));
    EXPECT_NE(model.m_Flags & Terrain::ModelDesc_t::FLAG_ACTIVE, 0u);
    TerrainInstance::MakeSetModelActiveAction(false)(model);
    EXPECT_EQ(model.m_Flags & Terrain::ModelDesc_t::FLAG_ACTIVE, 0u);

    AdditionalModelDataLoot_t loot;
    loot.m_GroupMembership[1] = 7;
    loot.m_PersonalLoot[1] = {InventoryItem_t(1100, {}, 0, 2, SharedPointer<Item const>())};
    std::vector<uint8_t> bytes;
    Terrain::ModelDesc_t::SerializeAdditionalData(loot, bytes);
    TerrainInstance::MakeAddModelDataAction({})(model);
    EXPECT_EQ(model.m_Flags & Terrain::ModelDesc_t::FLAG_ADDITIONAL_DATA, 0u);
    for (int i = 1; i <= 2; ++i)
    {
        TerrainInstance::MakeAddModelDataAction(bytes)(model);
        EXPECT_NE(model.m_Flags & Terrain::ModelDesc_t::FLAG_ADDITIONAL_DATA, 0u);
        ASSERT_EQ(model.m_AdditionalData.size(), size_t(i));
        ASSERT_EQ(model.m_AdditionalData.back()->m_Type, AdditionalModelData_t::TYPE_LOOT);
        EXPECT_TRUE(static_cast<AdditionalModelDataLoot_t const&>(*model.m_AdditionalData.back()).HasLoot(1));
    }
    EXPECT_EQ(TerrainInstance::FollowerPathLiquidFlags(SharedPointer<ItemBlockLiquid const>()), 3);
}

TEST(InstanceActions, EncounterCreditGoesToOneObjectiveAndScenarioCreditByItsIdentifier)
{
    Quest quest;
    InstanceActionObjective first, second;
    first.m_ScenarioID = 5;
    std::vector<uint8_t> a, b;

    SharedPointer<bool> once = MakeShared(new bool(true));
    TerrainInstance::ObjectiveCredit_t credit = TerrainInstance::MakeEncounterObjectiveCredit(once, "Crypt:Warden");
    EXPECT_TRUE(credit(a, 1, quest, first));
    EXPECT_FALSE(credit(b, 1, quest, second));
    EXPECT_FALSE(*once);
    EXPECT_EQ(a, std::vector<uint8_t>{1});
    EXPECT_TRUE(b.empty());
    *once = true;
    EXPECT_FALSE(TerrainInstance::MakeEncounterObjectiveCredit(once, "Crypt:Other")(b, 1, quest, second));
    EXPECT_TRUE(*once) << "an objective that does not count the encounter leaves the pass open";

    EXPECT_TRUE(TerrainInstance::MakeScenarioObjectiveCredit(5)(a, 1, quest, first));
    EXPECT_FALSE(TerrainInstance::MakeScenarioObjectiveCredit(5)(b, 1, quest, second));
    EXPECT_FALSE(TerrainInstance::MakeScenarioObjectiveCredit(6)(a, 1, quest, first));
    EXPECT_EQ(a, std::vector<uint8_t>{2});
    EXPECT_TRUE(b.empty());
}
} // namespace

// Taking single loot items from a placed model: the window entry reaches the model again
// through the terrain and the edit changes every phase copy of the description alike.
#include <gtest/gtest.h>

#include "../characters/character_fixture.h"
#include "characters/currentloot.h"
#include "column_fixture.h"

using namespace ColumnTest;
using namespace CharacterTest;

namespace
{
class ModelLootTest : public World
{
protected:
    void SetUp() override
    {
        World::SetUp();
        m_Player = MakePlayer(4100);
        m_Player.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        m_Player.Player->m_Inventory->m_Bags[0].m_SlotCount = 4;
        AdditionalModelDataLoot_t::EditModel = [this](Player_t const& player, TerrainAddress_t const&,
                                                      TerrainModelPosition_t const& position, unsigned long editValue,
                                                      std::function<void(AdditionalModelDataLoot_t&)> const& take) {
            AdditionalModelDataLoot_t::EditModelLoot(*m_Terrain, player, position, editValue, take);
        };
    }
    void TearDown() override
    {
        AdditionalModelDataLoot_t::EditModel = &AdditionalModelDataLoot_t::EditModelOnTerrain;
        RunQueuedJobs();
        m_Player.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
        NetworkClass::ForgetPlayer(m_Player.Player.Get());
        m_Player.Player->RemovePlayer();
        MadeCharacters().clear();
        World::TearDown();
    }

    // A chest at block (10, 70, 10) of column (0, 0) in two phase parts, holding three items for
    // the player and one for its group.
    Column* PlaceChest()
    {
        Column* column = Load({0, 0});
        EXPECT_NE(column, nullptr);
        auto record = MakeShared(new AdditionalModelDataLoot_t());
        record->m_GroupMembership[4100] = 7;
        record->m_PersonalLoot[4100] = {InventoryItem_t(1100, {}, 0, 3, SharedPointer<Item const>())};
        record->m_GroupDescriptions[7].m_Members = {4100};
        record->m_GroupLoot[7] = {{InventoryItem_t(1101, {}, 0, 1, SharedPointer<Item const>()), ~0ull}};
        Terrain::ModelDesc_t chest;
        chest.m_AdditionalData.push_back(SharedPointer<AdditionalModelData_t>(record));
        chest.SerializeAdditionalData();
        chest.UpdateAdditionalDataFlag();
        Terrain::ModelDesc_t other = chest;
        other.DeserializeAdditionalData(); // records of its own
        column->m_PhaseContainers.begin()->second.m_Models.insert_or_assign(m_At, chest);
        column->m_PhaseContainers[99].m_Models.insert_or_assign(m_At, other);
        return column;
    }
    static AdditionalModelDataLoot_t const& Record(Terrain::ModelDesc_t const& description)
    {
        return static_cast<AdditionalModelDataLoot_t const&>(*description.m_AdditionalData.at(0));
    }
    static void TakeOne(InventoryItem_t& item)
    {
        item = InventoryItem_t(item.GetID(), {}, 0, static_cast<unsigned short>(item.GetCount() - 1), item.GetItem());
    }

    TestPlayer m_Player;
    TerrainModelPosition_t const m_At{10, 10, 70, 0};
};

TEST_F(ModelLootTest, AWindowEntryTakesFromEveryPhaseCopyOfTheModel)
{
    Column* column = PlaceChest();
    ASSERT_NE(column, nullptr);
    Terrain::ModelDesc_t const& first = column->m_PhaseContainers.begin()->second.m_Models.at(m_At);
    Terrain::ModelDesc_t const& second = column->m_PhaseContainers.at(99).m_Models.at(m_At);

    // The hand-out without take-all fills the window; its entries take items later.
    AdditionalModelDataLoot_t handOut = Record(first);
    std::set<VECTOR2<unsigned char, unsigned short>> changed;
    handOut.GetLoot(changed, m_Player.Player, false, *m_Terrain, m_At, cOpenWorld, 3);
    ASSERT_EQ(m_Player.Player->m_CurrentLoot.size(), 2u);

    m_Player.Player->m_CurrentLoot[0].Store(m_Player.Player, &TakeOne);
    for (Terrain::ModelDesc_t const* description : {&first, &second})
    {
        EXPECT_EQ(Record(*description).m_PersonalLoot.at(4100).at(0).GetCount(), 2u);
        EXPECT_EQ(Record(*description).m_GroupLoot.at(7).at(0).first.GetCount(), 1u);
        EXPECT_NE(description->m_Flags & Terrain::ModelDesc_t::FLAG_ADDITIONAL_DATA, 0u);
    }
    EXPECT_EQ(first.m_AdditionalDataBytes, second.m_AdditionalDataBytes);
    m_Player.Player->m_CurrentLoot[1].Store(m_Player.Player, &TakeOne);
    EXPECT_EQ(Record(second).m_GroupLoot.at(7).at(0).first.GetCount(), 0u);

    // Nothing changes for an index beyond the list, on a place without a model, or for a player
    // who has left the terrain.
    std::vector<uint8_t> const before = first.m_AdditionalDataBytes;
    auto ninth = [](AdditionalModelDataLoot_t& record) {
        auto& list = record.m_PersonalLoot[4100];
        if (list.size() > 9)
            TakeOne(list[9]);
    };
    AdditionalModelDataLoot_t::EditModelLoot(*m_Terrain, *m_Player.Player, m_At, cOpenWorld, ninth);
    EXPECT_EQ(first.m_AdditionalDataBytes, before);
    EXPECT_FALSE(AdditionalModelDataLoot_t::EditModelLoot(*m_Terrain, *m_Player.Player, TerrainModelPosition_t{12, 10, 70, 0},
                                                          cOpenWorld, [](AdditionalModelDataLoot_t&) { ADD_FAILURE(); }));
    m_Player.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
    m_Player.Player->m_CurrentLoot[0].Store(m_Player.Player, [](InventoryItem_t&) { ADD_FAILURE() << "left the terrain"; });
    EXPECT_EQ(first.m_AdditionalDataBytes, before);
}
} // namespace

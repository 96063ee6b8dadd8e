// Professions and recipes: the category tree, materials and named alternatives, crafted items
// with their level flags, skill levels and the coverage warning, duplicates, material matching,
// item modifications and the teaching costs.
#include "content_fixture.h"

#include "content/professions.h"

using contenttest::ContentTest;

namespace
{
class ProfessionTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        Clear();
    }
    void TearDown() override
    {
        Clear();
        ContentTest::TearDown();
    }
    static void Clear()
    {
        Profession::Professions.clear();
        Profession::MaterialAlternatives.clear();
        Recipe::Recipes.clear();
    }
    bool Load(std::string const& body)
    {
        WriteData("professions.xml", "<professions>" + body + "</professions>");
        return Profession::Initialize((m_Folder / "data" / "professions.xml").string());
    }
    static Recipe const& GetRecipe(uint64_t id)
    {
        static Recipe const none;
        auto const found = Recipe::Recipes.find(id);
        EXPECT_NE(found, Recipe::Recipes.end()) << id;
        return found == Recipe::Recipes.end() ? none : *found->second;
    }
};
} // namespace

TEST_F(ProfessionTest, CategoriesRecipesAndMaterials)
{
    ASSERT_TRUE(Load(R"(
        <alternatives Name="Wood"><item ID="20"/><item ID="0"/><blockContainingOre OreID="3"/></alternatives>
        <alternatives Name="Wood"><item ID="21" Flags="1F"/></alternatives>
        <profession ID="0" Name="Skipped"><category Name="X"><recipe ID="99"/></category></profession>
        <profession ID="4" Name="Smithing">
          <recipe ID="1" Name="Outside a category"/>
          <ability Name="Smelt" Skill="25"/><ability Name="Smelt" Skill="90"/>
          <category Name="A">
            <category Name="A1">
              <recipe ID="10" Name="Nail" CraftingDuration="700" LearnedBy="Teacher">
                <materials>
                  <item ID="30" Flags="a" Quantity="2"/>
                  <alternatives Name="Wood" Quantity="3"><item ID="31"/></alternatives>
                  <alternatives Name="Nothing"><item ID="32"/></alternatives>
                  <blockContainingOre OreID="256"/>
                  <item ID="0"/>
                </materials>
                <crafted>
                  <originalItem Index="1" Flags="ff" FlagsMask="f0"/>
                  <originalItem Index="3"/>
                  <item ID="40" Quantity="70000" Flags="8" Flags="1"/>
                  <item ID="0"/>
                </crafted>
                <skill XPLevelsAt="5,10,20,40" SkillUpAtXPLevel0="2"/>
                <tools><model>anvil</model><model>forge</model></tools>
              </recipe>
            </category>
            <category Name="A2"/>
          </category>
          <category Name="B">
            <recipe ID="11" LearnedBy="recipe"><skill XPLevelsAt="7"/></recipe>
            <category Name="B1"/>
          </category>
        </profession>)"));
    ASSERT_EQ(Profession::Professions.size(), 1u);
    Profession const& smithing = *Profession::Professions.at(4);
    EXPECT_EQ(smithing.m_Name, "Smithing");
    using Category = std::pair<uint64_t, std::string>;
    EXPECT_EQ(smithing.m_Categories, (std::map<uint64_t, Category>{{0, {INVALID_RECIPE_CATEGORY_ID, "A"}},
                                                                   {1, {INVALID_RECIPE_CATEGORY_ID, "B"}},
                                                                   {2, {0, "A1"}},
                                                                   {3, {0, "A2"}},
                                                                   {4, {1, "B1"}}}));
    EXPECT_EQ(smithing.m_Abilities, (std::map<std::string, uint64_t>{{"Smelt", 25}}));
    EXPECT_EQ(Recipe::Recipes.size(), 2u); // not 1 (outside a category), not 99 (profession 0)
    EXPECT_EQ(smithing.m_Recipes.size(), 2u);

    Recipe const& nail = GetRecipe(10);
    EXPECT_EQ(nail.m_Name, "Nail");
    EXPECT_EQ(nail.m_CategoryID, 2u);
    EXPECT_EQ(nail.m_ProfessionID, 4u);
    EXPECT_EQ(nail.m_CraftingDuration, 700u);
    EXPECT_EQ(nail.m_LearnedBy, Recipe::ELearnedBy_Teacher);
    EXPECT_EQ(nail.m_Tools, (std::set<std::string>{"anvil", "forge"}));
    EXPECT_EQ((std::vector<uint32_t>(nail.m_SkillLevels, nail.m_SkillLevels + 4)),
              (std::vector<uint32_t>{5, 10, 20, 40}));
    EXPECT_EQ(nail.m_SkillUpAtXPLevel0, 2u);

    // Slots: the item, the named set then the inline one, the unknown set's inline item only.
    ASSERT_EQ(nail.m_Materials.size(), 3u);
    EXPECT_EQ(nail.m_Materials[0].first, 2u);
    ASSERT_EQ(nail.m_Materials[1].second.size(), 4u);
    EXPECT_EQ(nail.m_Materials[1].first, 3u);
    EXPECT_EQ(nail.m_Materials[1].second[0].Get(), Profession::MaterialAlternatives.at("Wood")[0].Get());
    EXPECT_TRUE(nail.m_Materials[1].second[3]->Matches(InventoryItem_t(31, {}, 0, 1, {})));
    EXPECT_EQ(nail.m_Materials[2].first, 1u);
    EXPECT_TRUE(nail.m_Materials[0].second[0]->Matches(InventoryItem_t(30, {}, 0xa, 5, {})));
    EXPECT_TRUE(nail.m_Materials[2].second[0]->Matches(InventoryItem_t(32, {}, 0, 1, {})));

    // Only the modification whose index names a slot read before it stays.
    ASSERT_EQ(nail.m_ItemModifications.size(), 1u);
    Recipe::ItemModification_t const& change = nail.m_ItemModifications[0];
    EXPECT_EQ(change.m_SourceIndex, 1u);
    InventoryItem_t const modified = change.GetModifiedItem(InventoryItem_t(31, {7}, 0x0F0F, 4, {}));
    EXPECT_EQ(modified.GetFlags(), 0x0FFF);
    EXPECT_EQ(modified.GetCount(), 4u);
    EXPECT_EQ(modified.GetData(), (std::vector<unsigned char>{7}));
    ASSERT_EQ(nail.m_CraftedItems.size(), 1u);
    EXPECT_EQ(nail.m_CraftedItems[0].GetCount(), 65535u);
    EXPECT_EQ(nail.m_CraftedItems[0].GetFlags(), 0x9u); // both "Flags" OR in

    Recipe const& other = GetRecipe(11);
    EXPECT_EQ(other.m_LearnedBy, Recipe::ELearnedBy_Everyone);
    EXPECT_EQ(other.m_CategoryID, 1u);
    EXPECT_EQ(other.m_CraftingDuration, 1500u);
    EXPECT_EQ((std::vector<uint32_t>(other.m_SkillLevels, other.m_SkillLevels + 4)),
              (std::vector<uint32_t>{7, 7, 7, 7}));
}

TEST_F(ProfessionTest, CraftedItemFlags)
{
    struct Case
    {
        char const* Attributes;
        uint16_t Flags;
    } const cases[] = {
        {R"(Level="50" ItemLevelOffset="100")", 0x1000 | 0x140},
        {R"(Level="10" ItemLevelOffset="100")", 0x240 | 0x30},
        {R"(Level="50" ItemLevelOffset="635")", 0x1000 | (254 * 8 & 0xFFFF)},
        {R"(Level="49")", 48 << 6},
        {R"(Flags="c40" ItemLevelOffset="10")", 0xC40 | 0x1000 | 4 * 8}, // level bits 49: top level
        {R"(Level="306" BindToCharacter="true")", 0x8000 | 0x1000}, // low 8 bits: 50
        {R"(Level="1" ItemLevelOffset="4")", 0},
    };
    std::string body = R"(<profession ID="1"><category>)";
    uint64_t id = 1;
    for (Case const& c : cases)
        body += "<recipe ID=\"" + std::to_string(id++) + "\"><crafted><item ID=\"9\" " + c.Attributes +
                "/></crafted></recipe>";
    ASSERT_TRUE(Load(body + "</category></profession>"));
    id = 1;
    for (Case const& c : cases)
    {
        Recipe const& recipe = GetRecipe(id++);
        ASSERT_EQ(recipe.m_CraftedItems.size(), 1u) << c.Attributes;
        EXPECT_EQ(recipe.m_CraftedItems[0].GetFlags(), c.Flags) << c.Attributes;
    }
}

TEST_F(ProfessionTest, DuplicatesAndCoverage)
{
    ASSERT_TRUE(Load(R"(
        <profession ID="7"><category>
          <recipe ID="1" Name="First"><skill XPLevelsAt="0,10,20,40"/></recipe>
          <recipe ID="2"><skill XPLevelsAt="59,70,80,100"/></recipe>
          <recipe ID="1" Name="Second"/>
        </category></profession>
        <profession ID="8"><category>
          <recipe ID="3"><skill XPLevelsAt="0,100,200,400"/></recipe>
          <recipe ID="4"><skill XPLevelsAt="300,300,300,300"/></recipe>
        </category></profession>
        <profession ID="7" Name="Again"><category><recipe ID="5"/></category></profession>)"));
    EXPECT_EQ(GetRecipe(1).m_Name, "First");
    EXPECT_EQ(Profession::Professions.at(7)->m_Name, "");
    EXPECT_TRUE(Recipe::Recipes.count(5)); // a discarded profession's recipes stay registered
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Duplicate repice ID: 1"), std::string::npos);
    EXPECT_NE(log.find("Profession \"7\": No recipe exists for skill level 41 but there is a recipe that requires "
                       "skill level 59."),
              std::string::npos);
    EXPECT_EQ(log.find("Profession \"8\""), std::string::npos); // 1 to 300 covered
}

TEST_F(ProfessionTest, MissingOrMalformedFile)
{
    EXPECT_FALSE(Profession::Initialize((m_Folder / "data" / "none.xml").string()));
    WriteData("professions.xml", "<professions><profession ID=\"1\">");
    EXPECT_FALSE(Profession::Initialize((m_Folder / "data" / "professions.xml").string()));
    EXPECT_TRUE(Profession::Professions.empty());
    EXPECT_TRUE(InitializationLog().empty());
}

TEST_F(ProfessionTest, MaterialMatching)
{
    RecipeMaterialItem const item(30, 0x0A);
    EXPECT_TRUE(item.Matches(InventoryItem_t(30, {}, 0x0A, 1, {})));
    EXPECT_FALSE(item.Matches(InventoryItem_t(30, {}, 0x0A, 0, {})));
    EXPECT_FALSE(item.Matches(InventoryItem_t(30, {}, 0x0B, 1, {})));
    EXPECT_FALSE(item.Matches(InventoryItem_t(31, {}, 0x0A, 1, {})));

    auto* solid = new ItemBlockSolid();
    solid->m_ID = 50;
    solid->m_BlockType = ItemBlock::BLOCK_SOLID;
    auto* liquid = new ItemBlockLiquid();
    liquid->m_ID = 51;
    liquid->m_BlockType = ItemBlock::BLOCK_LIQUID;
    SharedPointer<Item const> const solidItem(MakeShared<Item>(solid)), liquidItem(MakeShared<Item>(liquid));
    RecipeMaterialSolidBlockContainingOre const ore(3);
    EXPECT_TRUE(ore.Matches(InventoryItem_t(50, {}, 0x0103, 1, solidItem)));
    EXPECT_FALSE(ore.Matches(InventoryItem_t(50, {}, 0x0104, 1, solidItem)));
    EXPECT_FALSE(ore.Matches(InventoryItem_t(51, {}, 0x0003, 1, liquidItem)));
    EXPECT_FALSE(ore.Matches(InventoryItem_t(50, {}, 0x0003, 1, {})));
}

TEST(ProfessionCostTest, TeachingCosts)
{
    struct Case
    {
        uint32_t Level;
        int64_t Skill;
        int64_t Recipe;
    } const cases[] = {{0, 250, 50}, {1, 250, 50}, {100, 0, 170}, {150, 1586, 0}, {300, 10197, 2039}};
    for (Case const& c : cases)
    {
        if (c.Skill != 0)
        {
            EXPECT_EQ(Profession::GetSkillTeachingCost(c.Level), c.Skill) << c.Level;
        }
        if (c.Recipe != 0)
        {
            EXPECT_EQ(Profession::GetRecipeTeachingCost(c.Level), c.Recipe) << c.Level;
        }
    }
}

// The biome catalogue and the planet-type files: the load over sector versions, one planet type's
// biome table and client record, the consistency check of generator version 0, and the queries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "content/items.h"
#include "network/networkpackets.h"
#include "server/settings.h"
#include "test_sector_fixture.h"

namespace
{
// Biomes A (heights up to 100), B (101 to 200), C (unbounded) and D (300 to 400), version 0; A also
// in version 1.
constexpr char const* Catalogue = R"(<biomes>
  <biome Name="A" MaxHeight="100"><defaultMaterial ID="1001"/></biome>
  <biome Name="A" Version="1" MaxHeight="100"><defaultMaterial ID="1001"/></biome>
  <biome Name="A" MaxHeight="5"><defaultMaterial ID="1001"/></biome>
  <biome Name="B" MinHeight="101" MaxHeight="200"><defaultMaterial ID="1001"/></biome>
  <biome Name="C"><defaultMaterial ID="1001"/><liquidMaterial ID="1101"/></biome>
  <biome Name="D" MinHeight="300" MaxHeight="400"><defaultMaterial ID="1001"/></biome>
  <biome Name="NoMaterial"><defaultMaterial ID="1101"/></biome>
</biomes>)";

class PlanetTypes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Saved = std::filesystem::current_path();
        m_SavedWorld = Settings::WorldFolder;
        std::filesystem::current_path(m_Folder.Path());
        Settings::WorldFolder = m_Folder.Path() + "/world/";
        std::filesystem::create_directories(m_Folder.Path() + "/world/planettypes");
        std::filesystem::create_directories(m_Folder.Path() + "/data");
        Logger::AddLogger(Logger::STARTUP_LOG, m_Folder.Path() + "/startup-log.txt", true);
        auto* solid = new ItemBlockSolid;
        solid->m_BlockType = ItemBlock::BLOCK_SOLID;
        solid->m_BlockID = 1;
        ItemManager::Items.emplace(1001, SharedPointer<Item const>(MakeShared(solid)));
        auto* liquid = new ItemBlockLiquid;
        liquid->m_BlockType = ItemBlock::BLOCK_LIQUID;
        liquid->m_BlockID = 2;
        ItemManager::Items.emplace(1101, SharedPointer<Item const>(MakeShared(liquid)));
        Write("data/biomes.xml", Catalogue);
        Clear();
    }
    void TearDown() override
    {
        Clear();
        ItemManager::Items.clear();
        Logger::Shutdown();
        Settings::WorldFolder = m_SavedWorld;
        std::filesystem::current_path(m_Saved);
    }
    static void Clear()
    {
        SectorTest::ClearPlanetTypes();
        Planet::Biomes.clear();
        PlanetTypeNetworkPackets.clear();
        Universe::SectorVersions.clear();
    }
    void Write(std::string const& name, std::string const& text)
    {
        std::ofstream(m_Folder.Path() + "/" + name) << text;
    }
    void WriteSet(unsigned set, unsigned revision, std::string const& body)
    {
        Write("world/planettypes/" + std::to_string(set) + "_" + std::to_string(revision) + ".xml",
              "<planetTypes>" + body + "</planetTypes>");
    }
    std::string StartupLog()
    {
        Logger::Flush(Logger::STARTUP_LOG);
        std::stringstream text;
        text << std::ifstream(m_Folder.Path() + "/startup-log.txt").rdbuf();
        return text.str();
    }

    SectorTest::TemporaryFolder m_Folder;
    std::filesystem::path m_Saved;
    std::string m_SavedWorld;
};

constexpr char const* TypeOfVersion1 = R"(<planetType ID="7" Probability="-0.2" MinLevel="12" GeneratorVersion="1"
    MinTemperature="250" MaxTemperature="290" GroundHeight="480" NotYetImplemented="true">
  <atmosphere><colorNight R="255"/></atmosphere>
  <biomes>
    <c Name="C" ProbabilityFactor="4" RiverSink="true"><category>Wet</category>
      <changeToBiome Name="A,B,Unknown" Condition="+h"/></c>
    <u Name="Unknown"/>
  </biomes>
  <biomeAtPoles Name="B"/>
  <biomeTransition><t Name="C"><category>Band</category>
    <transition From="A,B" To="*" Size="12" Priority="300"/><transition From="A" To="" Size="2"/></t></biomeTransition>
  <river Name="B" Biomes="A"/>
</planetType>)";
} // namespace

TEST_F(PlanetTypes, CatalogueKeepsTheFirstOfEachVersion)
{
    Universe::SectorVersions = {{{0, 6}}};
    WriteSet(0, 6, "<planetType ID=\"1\"><biomes><x Name=\"C\"/></biomes></planetType>");
    ASSERT_TRUE(Planet::Initialize());
    ASSERT_EQ(Planet::Biomes.size(), 4u); // no biome without a usable default material
    BiomeIdentifierWithVersions const& a = Planet::Biomes.at("A");
    ASSERT_EQ(a.m_Versions.size(), 2u);
    EXPECT_EQ(a.GetVersion(0)->m_MaxHeight, 100);
    EXPECT_EQ(Planet::Biomes.at("C").GetVersion(0)->m_LiquidMaterial, 0x40000002u);
    EXPECT_EQ(Planet::Biomes.at("C").GetVersion(0)->m_DefaultMaterial,
              (LayerMaterial_t{{ItemBlock::BLOCK_SOLID | 1u, 1.0}}));
    EXPECT_EQ(Planet::GetBiomeEx("A"), &a);
    EXPECT_EQ(Planet::GetBiomeEx("Nowhere"), nullptr);
}

TEST_F(PlanetTypes, SectorVersionsShareSetsAndNormaliseTogether)
{
    Universe::SectorVersions = {{{0, 6}}, {{0, 6}, {1, 2}}};
    WriteSet(0, 6, "<planetType ID=\"1\" Probability=\"1\"><biomes><x Name=\"C\"/></biomes></planetType>");
    WriteSet(1, 2,
             "<planetType ID=\"2\" Probability=\"3\"><biomes><x Name=\"C\"/></biomes></planetType>"
             "<planetType ID=\"3\" Probability=\"5\"><biomes><x Name=\"Unknown\"/></biomes></planetType>");
    ASSERT_TRUE(Planet::Initialize());
    EXPECT_DOUBLE_EQ(Planet::PossiblePlanetTypes.at({0, {0, 6}}).at(1), 1.0);
    EXPECT_DOUBLE_EQ(Planet::PossiblePlanetTypes.at({1, {0, 6}}).at(1), 0.25);
    EXPECT_DOUBLE_EQ(Planet::PossiblePlanetTypes.at({1, {1, 2}}).at(2), 0.75);
    // A type without a known biome gets no weight and no description, but its client record.
    EXPECT_EQ(Planet::PossiblePlanetTypes.at({1, {1, 2}}).count(3), 0u);
    EXPECT_EQ(Planet::GetTypeInfo({1, 2}, 3), nullptr);
    ASSERT_EQ(PlanetTypeNetworkPackets.size(), 2u);
    EXPECT_EQ(PlanetTypeNetworkPackets.at({1, 2})->m_Types.size(), 2u);
    EXPECT_EQ(PlanetTypeNetworkPackets.begin()->first, Planet::TypeKey_t(0, 6));
}

TEST_F(PlanetTypes, LoadFailures)
{
    struct Case
    {
        char const* Name;
        std::vector<std::map<uint32_t, uint32_t>> Versions;
        char const* File; // set (0, 6); null: no file
        bool Message;
    } const cases[] = {
        {"no sector version", {}, "", false},
        {"a version without sets", {{}}, "", true},
        {"missing file", {{{0, 6}}}, nullptr, false},
        {"damaged file", {{{0, 6}}}, "<planetType ID=\"1\"", false},
        {"no planet type", {{{0, 6}}}, "", true},
        {"zero weight", {{{0, 6}}}, "<planetType ID=\"1\" Probability=\"0\"><biomes><x Name=\"C\"/></biomes></planetType>",
         true},
    };
    for (Case const& c : cases)
    {
        Clear();
        std::filesystem::remove(m_Folder.Path() + "/world/planettypes/0_6.xml");
        if (c.File != nullptr)
            WriteSet(0, 6, c.File);
        Universe::SectorVersions = c.Versions;
        std::size_t const before = StartupLog().size();
        EXPECT_FALSE(Planet::Initialize()) << c.Name;
        bool const message = StartupLog().find("Sum of probabilities of planet types must be nonzero.", before) !=
                             std::string::npos;
        EXPECT_EQ(message, c.Message) << c.Name;
    }
    std::filesystem::remove(m_Folder.Path() + "/data/biomes.xml");
    Clear();
    Universe::SectorVersions = {{{0, 6}}};
    WriteSet(0, 6, "<planetType ID=\"1\"><biomes><x Name=\"C\"/></biomes></planetType>");
    EXPECT_FALSE(Planet::Initialize());
    EXPECT_TRUE(Planet::Biomes.empty());
}

TEST_F(PlanetTypes, OneTypeOfGeneratorVersion1)
{
    Universe::SectorVersions = {{{0, 6}}};
    WriteSet(0, 6, TypeOfVersion1);
    ASSERT_TRUE(Planet::Initialize());
    // Weight 0.2 x 19/20 is the only one of the version: normalised to 1.
    EXPECT_DOUBLE_EQ(Planet::PossiblePlanetTypes.at({0, {0, 6}}).at(7), 1.0);
    Planet::PlanetTypeInfo_t const* info = Planet::GetTypeInfo({0, 6}, 7);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->MinTemperature, 250u);
    EXPECT_EQ(info->MinLevel, 12);
    EXPECT_TRUE(info->HasAtmosphere);
    Planet::PossibleBiomes_t const& table = info->PossibleBiomes;
    EXPECT_EQ(table.LiquidLevel, 480);
    EXPECT_EQ(table.GeneratorVersion, 1u);
    // Listed first in name order: A, B, C (A and B listed by the change of C).
    ASSERT_EQ(table.Biomes.size(), 3u);
    EXPECT_EQ(table.ListedBiomeCount, 3u);
    EXPECT_EQ(table.Biomes[0].Identifier, &Planet::Biomes.at("A"));
    EXPECT_EQ(table.Biomes[0].Biome, Planet::Biomes.at("A").GetVersion(0));
    using T = std::vector<std::pair<unsigned short, Planet::PossibleBiomes_t::ECondition>>;
    EXPECT_EQ(table.Biomes[0].Transitions, (T{{2, Planet::PossibleBiomes_t::ECondition_HeightBelow}}));
    EXPECT_EQ(table.Biomes[2].Transitions, (T{{0, Planet::PossibleBiomes_t::ECondition_HeightAbove},
                                              {1, Planet::PossibleBiomes_t::ECondition_HeightAbove}}));
    EXPECT_EQ(table.PoleBiomes, (std::vector<unsigned short>{1}));
    EXPECT_EQ(table.CategoryNames, (std::vector<std::string>{"Wet", "Band"}));
    EXPECT_EQ(table.Biomes[2].Categories, (std::vector<unsigned int>{0, 1}));
    // Version 1: factors stay 1 and rivers are ignored.
    EXPECT_EQ(table.Biomes[2].ProbabilityFactor, 1);
    EXPECT_EQ(table.Biomes[2].River, Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_Sink);
    EXPECT_EQ(table.Biomes[0].River, Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_None);
    // Bands: "*" and an empty "To" both mean any biome; the first definition wins; size capped.
    using Row = Planet::PossibleBiomes_t::TransitionRow_t;
    EXPECT_EQ(table.TransitionBiomes.at(0).first, (Row{{0xFFFF, {2, 8, 255}}}));
    EXPECT_EQ(table.TransitionBiomes.at(0).second, 8);
    EXPECT_EQ(table.TransitionBiomes.at(1).first, (Row{{0xFFFF, {2, 8, 255}}}));

    auto const& packet = *PlanetTypeNetworkPackets.at({0, 6});
    ASSERT_EQ(packet.m_Types.size(), 1u);
    NetworkPacketPlanetType::PlanetType_t const& record = packet.m_Types.front();
    EXPECT_EQ(packet.m_Names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(record.ValueG, 3u); // atmosphere and not yet implemented
    EXPECT_EQ(record.Colours[0], (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(record.Colours[1], (std::array<uint8_t, 3>{225, 100, 10}));
    EXPECT_EQ(record.Texts, (std::vector<std::string>{"Wet", "Band"}));
    EXPECT_EQ(record.Numbers, (std::vector<uint32_t>{1}));
}

TEST_F(PlanetTypes, RiverWidthsOfVersion2)
{
    Universe::SectorVersions = {{{0, 6}}};
    WriteSet(0, 6, R"(<planetType ID="1" GeneratorVersion="2"><biomes><c Name="C" ProbabilityFactor="4"/></biomes>
        <river Name="B" Biomes="A,C"/>
        <biomeTransition><t Name="C"><transition From="B" To="A" Size="5"/></t></biomeTransition></planetType>)");
    ASSERT_TRUE(Planet::Initialize());
    Planet::PossibleBiomes_t const& table = Planet::GetTypeInfo({0, 6}, 1)->PossibleBiomes;
    // C is listed (index 0); A and B follow in name order.
    ASSERT_EQ(table.Biomes.size(), 3u);
    EXPECT_EQ(table.Biomes[0].ProbabilityFactor, 4);
    EXPECT_EQ(table.Biomes[0].RiverWidth, 2);
    EXPECT_EQ(table.Biomes[0].RiverBiome, 2);
    EXPECT_EQ(table.Biomes[1].RiverWidth, 5);
    EXPECT_EQ(table.Biomes[1].River, Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_River);
}

TEST_F(PlanetTypes, Version0ChecksEveryBorder)
{
    struct Case
    {
        char const* Biomes;
        char const* Error; // null: loads
    } const cases[] = {
        {"<a Name=\"A\"/>", "<A> Condition \"+h\" not handled.\n"},
        {"<a Name=\"A\"><changeToBiome Name=\"B\" Condition=\"+h\"/></a>", "<B> Condition \"+h\" not handled.\n"},
        {"<a Name=\"A\"><changeToBiome Name=\"B\" Condition=\"+h\"/></a>"
         "<b Name=\"B\"><changeToBiome Name=\"C\" Condition=\"+h\"/></b>",
         nullptr},
        {"<d Name=\"D\"><changeToBiome Name=\"A\" Condition=\"+h\"/></d>", "<D>.MinHeight > <A>.MaxHeight + 1\n"},
        {"<d Name=\"D\"><changeToBiome Name=\"A\" Condition=\"+h\"/></d>", "<A>.MaxHeight < <D>.MinHeight - 1\n"},
    };
    for (Case const& c : cases)
    {
        Clear();
        Universe::SectorVersions = {{{0, 6}}};
        WriteSet(0, 6, std::string("<planetType ID=\"4\"><biomes>") + c.Biomes + "</biomes></planetType>");
        EXPECT_EQ(Planet::Initialize(), c.Error == nullptr) << c.Biomes;
        if (c.Error != nullptr)
        {
            std::string const message =
                std::string("Planet type ID=4: Biome description contains the following error(s):\n");
            EXPECT_NE(StartupLog().find(message), std::string::npos) << c.Biomes;
            EXPECT_NE(StartupLog().find(c.Error), std::string::npos) << c.Biomes;
        }
    }
}

TEST_F(PlanetTypes, ReplaceBiomeFollowsOneBorderPerStep)
{
    Universe::SectorVersions = {{{0, 6}}};
    WriteSet(0, 6, R"(<planetType ID="1"><biomes><a Name="A"><changeToBiome Name="B" Condition="+h"/></a>
        <b Name="B"><changeToBiome Name="C" Condition="+h"/></b></biomes></planetType>)");
    ASSERT_TRUE(Planet::Initialize());
    Planet::PossibleBiomes_t const& table = Planet::GetTypeInfo({0, 6}, 1)->PossibleBiomes;
    using Block = Planet::PossibleBiomes_t::BlockInfo_t;
    EXPECT_EQ(table.ReplaceBiome(0, Block{50, 0, 0.0}), 0);
    EXPECT_EQ(table.ReplaceBiome(0, Block{120, 0, 0.0}), 1);
    EXPECT_EQ(table.ReplaceBiome(0, Block{300, 0, 0.0}), 2);
    EXPECT_EQ(table.ReplaceBiome(2, Block{-300, 0, 0.0}), 2); // C is unbounded
    EXPECT_EQ(table.ReplaceBiome(1, Block{50, 0, 0.0}), 0);
}

TEST_F(PlanetTypes, APlanetFindsItsType)
{
    SectorTest::FillPlanetTypes();
    PlanetInfo_t info;
    info.TypeKey = {1, 1};
    info.TypeId = 11;
    auto const make = [&info](unsigned long id) {
        return Planet(VECTOR3<unsigned long, unsigned long, unsigned long>(0, 0, 0),
                      SpaceObject::Address_t(VECTOR3<long, long, long>(0, 0, 0), id), 0, nullptr, Vector3d_t(0, 1, 0), 0.0,
                      0.0, Vector3d_t(0, 1, 0), 0.0, info, 100.0);
    };
    Planet const known = make(0);
    ASSERT_NE(known.GetTypeInfo(), nullptr);
    EXPECT_EQ(known.GetTypeInfo()->MinLevel, 23);
    EXPECT_EQ(known.GetPossibleBiomes(), &known.GetTypeInfo()->PossibleBiomes);
    info.TypeId = 12;
    Planet const unknown = make(1);
    EXPECT_EQ(unknown.GetTypeInfo(), nullptr);
    EXPECT_EQ(unknown.GetPossibleBiomes(), nullptr);
}

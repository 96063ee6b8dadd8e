// Species loading from "characters.xml": the two kinds, their attribute and child rules, start
// planet types checked against the planet-type tables, and the registries.
#include "content_fixture.h"

#include "content/abilityloader.h"
#include "content/species.h"
#include "terrain/biome.h"
#include "terrain/terrainobject_registry.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
class SpeciesTest : public contenttest::ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        Clear();
        // Planet type 1 of the set (0, 6) weighs 0.9, type 2 weighs 0.0005; type 3 is known but
        // has no weight in the newest sector version.
        Universe::SectorVersions = {{{0, 6}}};
        for (unsigned long type : {1ul, 2ul, 3ul})
            Planet::PossibleBiomes[{0, 6}][type];
        Planet::PossiblePlanetTypes[{0, {0, 6}}] = {{1, 0.9}, {2, 0.0005}};
        Planet::Biomes.try_emplace("Meadow", "Meadow").first->second.m_Versions[0];
    }
    void TearDown() override
    {
        Clear();
        ContentTest::TearDown();
    }
    static void Clear()
    {
        Species::IdMap.clear();
        Species::PlayableSpeciesByFaction.clear();
        Planet::PossibleBiomes.clear();
        Planet::PossiblePlanetTypes.clear();
        Planet::Biomes.clear();
        Universe::SectorVersions.clear();
    }
    bool Load(std::string const& body)
    {
        WriteData("characters.xml", "<characters>" + body + "</characters>");
        m_Deferred.clear();
        return Species::Initialize(m_Deferred, (m_Folder / "data" / "characters.xml").string());
    }
    template <class T> T const* Get(uint64_t id)
    {
        return dynamic_cast<T const*>(Species::Get(id).Get());
    }
    std::vector<std::function<void()>> m_Deferred;
};
} // namespace

TEST_F(SpeciesTest, NpcAttributesAndChildren)
{
    ASSERT_TRUE(Load(R"(
        <npc Name="No identifier"/>
        <npc ID="0"/>
        <creature ID="9"/>
        <npc ID="10" Name="Plain"/>
        <npc ID="11" Name="Bat" FileName="bat.anim" Scale="0.5" AI="4" Attitude="Hostile"
             Movement=" Flying | Walking " Spawn="Air">
          <buff ID="7"/><buff ID="8"/>
          <followerLimit Name="Pet" Count="2"/><followerLimit Name="Pet" Count="5"/>
          <immunity Stun="false" All="true"/>
          <npcAbilities GetPhase="PhaseA"/><npcAbilities GetPhase="PhaseB"/>
          <luaAttributes Sound="squeak"/>
        </npc>
        <npc ID="12" Attitude="Grumpy" Movement="Crawling" Spawn="Liquid|Ground">
          <immunity Fear="true" Silence="1"/>
        </npc>)"));
    EXPECT_EQ(Species::IdMap.size(), 3u);
    EXPECT_FALSE(Species::Get(9));

    NpcSpecies const* plain = Get<NpcSpecies>(10);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetType(), 1u);
    EXPECT_EQ(plain->GetAttitudeFlagsForNPCGeneration(), 1u);
    EXPECT_EQ(plain->GetPermittedMovement(), 3);
    EXPECT_EQ(plain->GetPermittedSpawn(), 0x10);
    EXPECT_FLOAT_EQ(plain->m_Scale, 1.0f);

    NpcSpecies const* bat = Get<NpcSpecies>(11);
    ASSERT_NE(bat, nullptr);
    EXPECT_EQ(bat->m_Name, "Bat");
    EXPECT_EQ(bat->m_FileName, "bat.anim");
    EXPECT_FLOAT_EQ(bat->m_Scale, 0.5f);
    EXPECT_EQ(bat->m_AI, 4u);
    EXPECT_EQ(bat->GetAttitudeFlagsForNPCGeneration(), 2u);
    EXPECT_EQ(bat->GetPermittedMovement(), 5);
    EXPECT_EQ(bat->GetPermittedSpawn(), 0x40);
    EXPECT_EQ(bat->m_Buffs, (std::unordered_set<uint64_t>{7, 8}));
    EXPECT_EQ(bat->m_FollowerLimits.at("Pet"), 5u);
    EXPECT_EQ(bat->m_Immunity.m_Flags, 0xFFFFFFFFu);
    EXPECT_EQ(bat->m_PhaseFunction, "PhaseB");
    EXPECT_EQ(bat->m_LuaAttributes.at("Sound"), "squeak");

    NpcSpecies const* odd = Get<NpcSpecies>(12);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->GetAttitudeFlagsForNPCGeneration(), 1u);
    EXPECT_EQ(odd->GetPermittedMovement(), 0);
    EXPECT_EQ(odd->GetPermittedSpawn(), 0x30);
    EXPECT_EQ(odd->m_Immunity.m_Flags, Species::Immunity_t::FEAR | Species::Immunity_t::SILENCE);
}

TEST_F(SpeciesTest, PlayableSpeciesAndTheirFactions)
{
    ASSERT_TRUE(Load(R"(
        <playableSpecies ID="1" Name="Tessari" FactionID="4">
          <habitat><planetType ID="1"/><planetType ID="77"/><planetType ID="1"/><biome Name="Meadow"/></habitat>
          <spaceship ID="3"/><spaceship ID="5"/>
          <vehicle ID="6" InitialSpawnPointName="Dock"/><vehicle ID="8" InitialSpawnPointName="Dock"/>
          <vehicle InitialSpawnPointName="Bay"/><vehicle ID="9"/>
          <ability Name="No such ability"/>
        </playableSpecies>
        <playableSpecies ID="1" FactionID="5"><habitat><planetType ID="1"/></habitat></playableSpecies>
        <playableSpecies ID="2" FactionID="4"><habitat><planetType ID="1"/></habitat></playableSpecies>)"));
    PlayableSpecies const* tessari = Get<PlayableSpecies>(1);
    ASSERT_NE(tessari, nullptr);
    EXPECT_EQ(tessari->GetType(), 0u);
    EXPECT_EQ(tessari->GetPermittedMovement(), 3);
    EXPECT_EQ(tessari->GetPermittedSpawn(), 0x10);
    EXPECT_EQ(tessari->m_FactionID, 4u);
    EXPECT_EQ(tessari->StartPlanetTypes, (std::unordered_set<uint64_t>{1}));
    EXPECT_TRUE(tessari->CanStartOn(1));
    EXPECT_EQ(tessari->m_ShipTypes, (std::unordered_set<uint64_t>{3, 5}));
    EXPECT_EQ(tessari->m_StartVehicles, (std::unordered_map<std::string, uint64_t>{{"Dock", 6}}));
    EXPECT_TRUE(tessari->m_Abilities.empty());
    EXPECT_NE(InitializationLog().find("Species ID=1: Cannot find planet type \"77\"."), std::string::npos);

    // The duplicate is dropped, but the first species joins the duplicate's faction too.
    ASSERT_EQ(Species::PlayableSpeciesByFaction[4].size(), 2u);
    EXPECT_EQ(Species::PlayableSpeciesByFaction[4][0]->m_ID, 1u);
    EXPECT_EQ(Species::PlayableSpeciesByFaction[4][1]->m_ID, 2u);
    ASSERT_EQ(Species::PlayableSpeciesByFaction[5].size(), 1u);
    EXPECT_EQ(Species::PlayableSpeciesByFaction[5][0].Get(), tessari);
    EXPECT_EQ(Species::Get(1)->m_Name, "Tessari");
}

TEST_F(SpeciesTest, StartPlanetTypesMustWeighEnough)
{
    struct Case
    {
        char const* Habitat;
        bool Loads;
    } const cases[] = {
        {"<planetType ID=\"1\"/>", true},
        {"<planetType ID=\"2\"/>", false},                        // 0.0005
        {"<planetType ID=\"2\"/><planetType ID=\"2\"/>", false}, // counted once
        {"<planetType ID=\"3\"/>", false},                        // known, no weight
        {"", false},
    };
    for (Case const& c : cases)
    {
        Species::IdMap.clear();
        EXPECT_EQ(Load("<npc ID=\"4\"/><playableSpecies ID=\"5\"><habitat>" + std::string(c.Habitat) +
                       "</habitat></playableSpecies><npc ID=\"6\"/>"),
                  c.Loads)
            << c.Habitat;
        // Species before the failing one stay, later ones are not loaded.
        EXPECT_TRUE(Species::Get(4));
        EXPECT_EQ(bool(Species::Get(5)), c.Loads) << c.Habitat;
        EXPECT_EQ(bool(Species::Get(6)), c.Loads) << c.Habitat;
    }
    EXPECT_NE(StartupLog().find("Species ID=5: The sum of the probabilities of the planet types on which this "
                                "species can spawn must be at least 0.001."),
              std::string::npos);
}

TEST_F(SpeciesTest, NpcHabitatsFillTheBiomeLists)
{
    ASSERT_TRUE(Load(R"(
        <npc ID="20">
          <habitat>
            <biome Name="Meadow" Probability="2" Density="-1" Strength="Boss" MinHeight="10"/>
            <biome Name="Meadow" Underground="true" Herd="true" Strength="Weak"/>
            <biome Name="Meadow" Probability="9"/>
            <biome Name="Swamp"/>
            <biome Name="Meadow" Underground="true" Probability="9"/>
          </habitat>
        </npc>)"));
    Biome_t const& meadow = Planet::Biomes.at("Meadow").m_Versions.at(0);
    ASSERT_EQ(meadow.m_SingleNPCs.size(), 1u);
    auto const& [record, probability] = meadow.m_SingleNPCs.front();
    EXPECT_EQ(record.SpeciesID, 20u);
    EXPECT_EQ(record.Flags, 2u << 2);
    EXPECT_EQ(record.Density, 0.0);
    EXPECT_EQ(record.AreaRestriction.MinHeight, 10);
    EXPECT_EQ(record.AreaRestriction.MaxHeight, INT32_MAX);
    EXPECT_EQ(probability, 2.0);
    ASSERT_EQ(meadow.m_UndergroundHerds.size(), 1u);
    EXPECT_EQ(meadow.m_UndergroundHerds.front().first.Flags, 3u << 2);
    EXPECT_TRUE(meadow.m_Herds.empty());
    EXPECT_TRUE(meadow.m_UndergroundSingleNPCs.empty());

    // The biome missing from the catalogue waits for the deferred step, which reports it.
    ASSERT_EQ(m_Deferred.size(), 1u);
    m_Deferred.front()();
    EXPECT_NE(InitializationLog().find("Species ID=20: Cannot find biome \"Swamp\"."), std::string::npos);
}

TEST_F(SpeciesTest, MissingOrMalformedFile)
{
    std::vector<std::function<void()>> deferred;
    EXPECT_FALSE(Species::Initialize(deferred, (m_Folder / "data" / "none.xml").string()));
    WriteData("characters.xml", "<characters><npc ID=\"1\"");
    EXPECT_FALSE(Species::Initialize(deferred, (m_Folder / "data" / "characters.xml").string()));
    EXPECT_TRUE(Species::IdMap.empty());
}

TEST_F(SpeciesTest, RandomVariationWithoutSlotsLeavesTheGeneratorAlone)
{
    ASSERT_TRUE(Load("<npc ID=\"30\"/>"));
    XOrShift_RNG_64 generator(99);
    uint64_t const state = generator.GetState();
    EXPECT_EQ(Species::Get(30)->GetRandomVariation(generator), (ModelVariationSlot::Variation_t{0, 0}));
    EXPECT_EQ(generator.GetState(), state);
}

namespace
{
// A terrain-object biome selector standing for one biome.
class SpeciesSingleBiome : public BiomeIdentifier
{
public:
    explicit SpeciesSingleBiome(BiomeBase_t* biome) : m_Biome(biome) {}
    BiomeBase_t const* GetSingleBiome() const override { return m_Biome; }
    BiomeBase_t* m_Biome;
};
} // namespace

TEST_F(SpeciesTest, DeferredHabitatsGoToTheTerrainObjectBiomes)
{
    ASSERT_TRUE(Load(R"(
        <npc ID="40">
          <habitat>
            <biome Name="Cave" Underground="true" Herd="true" Probability="0.5"/>
            <biome Name="Ruin" Underground="true"/>
            <biome Name="Ruin" Herd="true"/>
            <biome Name="Gone"/>
            <biome Name="Cave"/>
          </habitat>
        </npc>
        <npc ID="41"><habitat><biome Name="Cave"/></habitat></npc>
        <npc ID="42"><habitat><biome Name="Meadow"/></habitat></npc>)"));
    // The species living only in a catalogue biome queues nothing.
    ASSERT_EQ(m_Deferred.size(), 2u);

    Biome_t cave;
    BiomeBase_t ruin; // a biome base: no underground lists
    SpeciesSingleBiome caveSelector(&cave), ruinSelector(&ruin), emptySelector(nullptr);
    TerrainObject::Biomes = {{"Cave", &caveSelector}, {"Ruin", &ruinSelector}, {"Gone", &emptySelector}};
    for (auto const& step : m_Deferred)
        step();
    TerrainObject::Biomes.clear();

    ASSERT_EQ(cave.m_UndergroundHerds.size(), 1u);
    EXPECT_EQ(cave.m_UndergroundHerds[0].first.SpeciesID, 40u);
    EXPECT_EQ(cave.m_UndergroundHerds[0].second, 0.5);
    ASSERT_EQ(ruin.m_Herds.size(), 1u); // added after the underground warning
    EXPECT_TRUE(ruin.m_SingleNPCs.empty());
    // "Gone" has no biome: species 40 stops there, so its surface "Cave" entry is not added;
    // species 41 adds its own.
    ASSERT_EQ(cave.m_SingleNPCs.size(), 1u);
    EXPECT_EQ(cave.m_SingleNPCs[0].first.SpeciesID, 41u);
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Species ID=40: Biome \"Ruin\" does not support underground species."), std::string::npos);
    EXPECT_NE(log.find("Species ID=40: Cannot find biome \"Gone\"."), std::string::npos);
}

TEST_F(SpeciesTest, NpcAbilityRulesOfASpecies)
{
    AbilityLoader::ClearRegistry();
    for (auto const& [id, name] : {std::pair<unsigned long, char const*>{5, "Bite"}, {6, "Howl"}})
    {
        auto* ability = new Ability();
        ability->m_ID = id;
        ability->m_Name = name;
        AbilityLoader::Register(SharedPointer<Ability const>(MakeShared<Ability const>(ability)));
    }
    ASSERT_TRUE(Load(R"(
        <npc ID="50">
          <npcAbilities GetPhase="p::phase">
            <ability Name="Bite" Priority="3"/>
            <ability Name="Nothing"/>
            <sequence><ability Name="Howl"/><ability Name="Bite"/></sequence>
          </npcAbilities>
        </npc>)"));
    AbilityLoader::ClearRegistry();
    Species const* wolf = Species::Get(50).Get();
    ASSERT_NE(wolf, nullptr);
    EXPECT_EQ(wolf->m_PhaseFunction, "p::phase");
    ASSERT_EQ(wolf->m_NPCAbilities.size(), 3u);
    EXPECT_EQ(wolf->m_NPCAbilities[0].m_Ability->GetID(), 5u);
    EXPECT_EQ(wolf->m_NPCAbilities[0].m_Priority, 3u);
    EXPECT_EQ(wolf->m_NPCAbilities[0].m_SequenceID, ~0ull);
    EXPECT_EQ(wolf->m_NPCAbilities[1].m_Ability->GetID(), 6u);
    EXPECT_EQ(wolf->m_NPCAbilities[1].m_SequencePosition, 0u);
    EXPECT_EQ(wolf->m_NPCAbilities[2].m_SequencePosition, 1u);
    EXPECT_EQ(wolf->m_NPCAbilities[2].m_SequenceID, wolf->m_NPCAbilities[1].m_SequenceID);
    EXPECT_NE(InitializationLog().find("Species ID=50: Cannot find ability \"Nothing\"."), std::string::npos);
}

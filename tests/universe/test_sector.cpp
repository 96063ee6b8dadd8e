// Sector generation: the seed words and the seed expansion, golden object lists over two
// synthetic planet-type versions, the arithmetic tables (border clamp, width, level tiers), the
// mended temperature range, and the collision cells.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "test_sector_fixture.h"

namespace
{
// The seed expansion as the generator's contract writes it, independent of the library's
// seed sequence: both must fill the Mersenne Twister identically.
class WrittenSeedSequence
{
public:
    using result_type = uint32_t;
    explicit WrittenSeedSequence(std::array<uint32_t, 8> const& words) : m_Words(words) {}
    template <class It> void generate(It first, It last)
    {
        std::size_t const n = static_cast<std::size_t>(last - first);
        ASSERT_EQ(n, 624u);
        std::vector<uint32_t> b(n, 0x8B8B8B8Bu);
        auto const T = [](uint32_t v) { return v ^ (v >> 27); };
        for (std::size_t k = 0; k < n; ++k)
        {
            uint32_t const r1 = 1664525u * T(b[k] ^ b[(k + 306) % n] ^ b[(k + n - 1) % n]);
            uint32_t r2 = r1 + static_cast<uint32_t>(k);
            if (k == 0)
                r2 = r1 + 8;
            else if (k <= 8)
                r2 += m_Words[k - 1];
            b[(k + 306) % n] += r1;
            b[(k + 317) % n] += r2;
            b[k] = r2;
        }
        for (std::size_t k = n; k < 2 * n; ++k)
        {
            uint32_t const r3 = 1566083941u * T(b[k % n] + b[(k + 306) % n] + b[(k - 1) % n]);
            uint32_t const r4 = r3 - static_cast<uint32_t>(k % n);
            b[(k + 306) % n] ^= r3;
            b[(k + 317) % n] ^= r4;
            b[k % n] = r4;
        }
        std::copy(b.begin(), b.end(), first);
    }

private:
    std::array<uint32_t, 8> m_Words;
};

// 64-bit FNV-1a over the bytes of plain values.
struct Hash
{
    uint64_t Value = 0xCBF29CE484222325ull;
    template <class T> void Add(T const& v)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        for (unsigned char c : bytes)
            Value = (Value ^ c) * 0x100000001B3ull;
    }
};

uint64_t HashObjects(Sector const& sector)
{
    Hash h;
    for (auto const& object : sector.SpaceObjects)
    {
        h.Add(object->GetType());
        h.Add(object->GetID().x.x);
        h.Add(object->GetID().x.y);
        h.Add(object->GetID().x.z);
        h.Add(object->GetID().z);
        h.Add(object->GetSectorPosition().x);
        h.Add(object->GetSectorPosition().y);
        h.Add(object->GetSectorPosition().z);
        h.Add(object->GetMass());
        if (auto const* star = dynamic_cast<Star const*>(object.Get()))
            h.Add(star->GetRadius());
        if (auto const* planet = dynamic_cast<Planet const*>(object.Get()))
        {
            PlanetInfo_t const& info = planet->GetPlanetInfo();
            h.Add(planet->GetRadius());
            h.Add(info.TypeKey.first);
            h.Add(info.TypeKey.second);
            h.Add(info.TypeId);
            h.Add(info.Temperature);
            for (uint32_t seed : info.Seeds)
                h.Add(seed);
            h.Add(info.Width);
            h.Add(info.LevelMin);
            h.Add(info.LevelMax);
        }
        if (auto const* station = dynamic_cast<SpaceStation const*>(object.Get()))
            h.Add(station->GetStationTypeID());
    }
    return h.Value;
}

// Two synthetic generation versions (see the fixture header).
class SectorGenerationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Universe::Seed = 0x0123456789ABCDEFull;
        SectorTest::FillPlanetTypes();
    }
    void TearDown() override { SectorTest::ClearPlanetTypes(); }
    static Planet::PlanetTypeInfo_t Type(uint32_t low, uint32_t high, uint16_t minLevel)
    {
        return SectorTest::Type(low, high, minLevel);
    }
    static SharedPointer<Sector> Generate(VECTOR3<long, long, long> const& coordinates, unsigned long version)
    {
        SharedPointer<Sector> sector = MakeShared(new Sector(coordinates));
        sector->Initialize(version);
        return sector;
    }
};
} // namespace

TEST(SectorSeed, WordsAndExpansion)
{
    uint64_t const seed = 0x01234567'89ABCDEFull;
    EXPECT_EQ(Sector::GetSeedWords(seed, {1, -2, 3}),
              (std::array<uint32_t, 8>{0x89ABCDEFu, 0x01234567u, 1, 0, 0xFFFFFFFEu, 0xFFFFFFFFu, 3, 0}));
    EXPECT_EQ(Sector::GetSeedWords(0, {0, 0, 0}), (std::array<uint32_t, 8>{}));
    EXPECT_EQ(Sector::GetSeedWords(0, {-1, -1, -1}),
              (std::array<uint32_t, 8>{0, 0, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}));

    // The library's seed sequence expands the words exactly as written out.
    auto const words = Sector::GetSeedWords(seed, {1, -2, 3});
    std::seed_seq library(words.begin(), words.end());
    WrittenSeedSequence written(words);
    std::mt19937_64 a(library), b(written);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(a(), b()) << "draw " << i;
}

TEST(SectorArithmetic, BorderWidthAndLevelTiers)
{
    uint64_t const border = SectorGeneration::PositionBorder;
    uint64_t const top = (1ull << 63) - 1;
    struct
    {
        uint64_t In, Out;
    } const clamps[] = {{0, border}, {border - 1, border}, {border, border}, {1ull << 62, 1ull << 62},
                        {top - border, top - border}, {top - border + 1, top - border}, {top, top - border}};
    for (auto const& c : clamps)
        EXPECT_EQ(SectorGeneration::ClampToBorder(c.In), c.Out) << c.In;

    struct
    {
        double Radius;
        uint32_t Width;
    } const widths[] = {{1048576.0, 16384}, {4194304.0, 24576}, {4194304.0 + 67108863.0, 65536},
                        {5 * 8388607.5 - 1, 57344}, {5.5 * 8388607.5 + 1, 65536}};
    for (auto const& c : widths)
        EXPECT_EQ(SectorGeneration::PlanetWidth(c.Radius), c.Width) << c.Radius;

    using Range = std::pair<uint16_t, uint16_t>;
    Range const ranges[] = {{1, 10}, {10, 15}, {15, 20}, {20, 25}, {25, 30}, {30, 35}, {35, 40}, {40, 45}, {45, 50}};
    for (uint64_t tier = 1; tier <= 9; ++tier)
        EXPECT_EQ(SectorGeneration::LevelRange(tier), ranges[tier - 1]) << tier;
    for (uint64_t tier = 10; tier <= 20; ++tier)
        EXPECT_EQ(SectorGeneration::LevelRange(tier), Range(50, 50)) << tier;

    EXPECT_EQ(SectorGeneration::LevelTiers(false, 0), Range(1, 20));
    EXPECT_EQ(SectorGeneration::LevelTiers(true, 5), Range(1, 20));
    EXPECT_EQ(SectorGeneration::LevelTiers(true, 23), Range(4, 17)); // tiers 4 to 20
    EXPECT_EQ(SectorGeneration::LevelTiers(true, 49), Range(9, 12));
    EXPECT_EQ(SectorGeneration::LevelTiers(true, 50), Range(10, 11));
}

TEST_F(SectorGenerationTest, GoldenObjectListsOverTwoVersions)
{
    struct
    {
        VECTOR3<long, long, long> Coordinates;
        unsigned long Version;
        uint64_t Hash;
    } const cases[] = {
        {{0, 0, 0}, 0, 7601195426584890025ull},    {{1, -2, 3}, 0, 14593089128297569111ull},
        {{-1, -1, -1}, 0, 13382377994632185088ull}, {{0, 0, 0}, 1, 8022785020821216658ull},
        {{1, -2, 3}, 1, 2319815518724586940ull},    {{-1, -1, -1}, 1, 1451359079017581582ull},
    };
    for (auto const& c : cases)
    {
        SharedPointer<Sector> const sector = Generate(c.Coordinates, c.Version);
        SCOPED_TRACE(::testing::Message() << c.Coordinates.x << "," << c.Coordinates.y << "," << c.Coordinates.z
                                          << " v" << c.Version);
        EXPECT_EQ(HashObjects(*sector), c.Hash);

        // The shape every generated sector has.
        std::size_t stars = 0, stations = 0;
        for (std::size_t i = 0; i < sector->SpaceObjects.size(); ++i)
        {
            SpaceObject const& object = *sector->SpaceObjects[i];
            ASSERT_EQ(object.GetID().z, i);
            ASSERT_EQ(object.GetID().x, c.Coordinates);
            stars += object.GetType() == SpaceObject::TYPE_STAR;
            if (object.GetType() == SpaceObject::TYPE_STATION)
                ++stations;
            else
                ASSERT_EQ(stations, 0u) << "stations come last";
            if (object.GetType() == SpaceObject::TYPE_STAR || object.GetType() == SpaceObject::TYPE_STATION)
            {
                for (uint64_t v : {object.GetSectorPosition().x, object.GetSectorPosition().y, object.GetSectorPosition().z})
                    ASSERT_EQ(SectorGeneration::ClampToBorder(v), v);
            }
            if (auto const* planet = dynamic_cast<Planet const*>(&object))
            {
                PlanetInfo_t const& info = planet->GetPlanetInfo();
                ASSERT_EQ(info.Seeds.size(), 20u);
                auto const type = Planet::PossibleBiomes[info.TypeKey].find(info.TypeId);
                ASSERT_NE(type, Planet::PossibleBiomes[info.TypeKey].end());
                ASSERT_GE(info.Temperature, type->second.MinTemperature);
                ASSERT_LE(info.Temperature, type->second.MaxTemperature);
                ASSERT_GE(info.LevelMin, std::min(type->second.MinLevel / 5 * 5, 50));
            }
        }
        EXPECT_EQ(stars, 4096u);
        EXPECT_LE(stations, 4u);
        EXPECT_GT(sector->SpaceObjects.size(), 4096u);
    }
    // The same inputs again give the same list; another world seed another one.
    EXPECT_EQ(HashObjects(*Generate({1, -2, 3}, 1)), HashObjects(*Generate({1, -2, 3}, 1)));
    uint64_t const before = HashObjects(*Generate({1, -2, 3}, 1));
    Universe::Seed ^= 1ull << 40;
    EXPECT_NE(HashObjects(*Generate({1, -2, 3}, 1)), before);
}

TEST_F(SectorGenerationTest, StarsOnTheBorderAndTheEmptyTemperatureRange)
{
    // A type whose maximum is one below its minimum keeps every planet at its minimum instead
    // of dividing by a zero range.
    Planet::PossiblePlanetTypes.clear();
    Planet::PossiblePlanetTypes[{0, {1, 1}}] = {{30, 1.0}};
    Planet::PossibleBiomes[{1, 1}][30] = Type(280, 279, 1);
    SharedPointer<Sector> const sector = Generate({5, 6, 7}, 0);
    std::size_t planets = 0, onBorder = 0;
    for (auto const& object : sector->SpaceObjects)
    {
        if (auto const* planet = dynamic_cast<Planet const*>(object.Get()))
        {
            ++planets;
            EXPECT_EQ(planet->GetPlanetInfo().Temperature, 280u);
        }
        if (object->GetType() == SpaceObject::TYPE_STAR)
            for (uint64_t v : {object->GetSectorPosition().x, object->GetSectorPosition().y, object->GetSectorPosition().z})
                onBorder += v == SectorGeneration::PositionBorder || v == (1ull << 63) - 1 - SectorGeneration::PositionBorder;
    }
    EXPECT_GT(planets, 0u);
    // About 7 of the 3 x 4096 star coordinates fall within 1.1e13 units of a face.
    EXPECT_GT(onBorder, 0u);
}

TEST(SectorCollision, CellsAroundAPosition)
{
    Sector sector({0, 0, 0});
    auto const at = [](unsigned x, unsigned y, unsigned z) {
        return VECTOR3<unsigned long, unsigned long, unsigned long>((uint64_t(x) << 56) | 12345, (uint64_t(y) << 56) | 7,
                                                                     uint64_t(z) << 56);
    };
    struct
    {
        unsigned X, Y, Z;
    } const cells[] = {{0, 0, 0}, {1, 1, 1}, {2, 0, 0}, {4, 5, 6}, {6, 6, 6}, {7, 5, 5}, {5, 5, 3}, {126, 127, 127}, {127, 127, 127}};
    for (auto const& c : cells)
        sector.SpaceObjects.push_back(MakeShared<SpaceObject>(
            new Star(at(c.X, c.Y, c.Z), TerrainAddress_t({0, 0, 0}, sector.SpaceObjects.size()), 536870912.0)));
    sector.OptimizeForCollision();
    EXPECT_TRUE(sector.MovingObjects.empty());

    auto const found = [&](unsigned x, unsigned y, unsigned z) {
        std::vector<unsigned long> ids;
        for (SpaceObject* object : sector.GetSpaceObjectsForCollision(at(x, y, z)))
            ids.push_back(object->GetID().z);
        return ids;
    };
    EXPECT_EQ(found(0, 0, 0), (std::vector<unsigned long>{0, 1}));
    EXPECT_EQ(found(5, 5, 5), (std::vector<unsigned long>{3, 4}));
    EXPECT_EQ(found(127, 127, 127), (std::vector<unsigned long>{7, 8}));
    EXPECT_TRUE(found(60, 60, 60).empty());
}

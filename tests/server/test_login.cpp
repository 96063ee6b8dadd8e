// The road into the world in one process: character creation (type 18) and character entry
// (type 16) over a real world database, a generated universe and a species and ship type built
// in code; the answers are read from the client's send queues.
#include "characters/character_fixture.h"
#include "database/database_world_detail.h"
#include "database/test_world_fixture.h"

#include <bit>
#include <deque>

#include "characters/vehicles.h"
#include "content/species.h"
#include "network/networkpackets_catalogue.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

using namespace CharacterTest;

namespace
{
using Blob = std::vector<uint8_t>;
constexpr uint64_t SpeciesID = 1;
constexpr uint64_t ShipTypeID = 4;
constexpr uint64_t StartPlanetType = 10;

double LoadDouble(Blob const& bytes, size_t at)
{
    return std::bit_cast<double>(LoadBig64(bytes, at));
}

class LoginHandlers : public WorldTest
{
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        Universe::Initialize(0, 0x5EED5EED12345678ull, {{{1, 1}}});
        Planet::TypeKey_t const file{1, 1};
        Planet::PossiblePlanetTypes[{0, file}] = {{StartPlanetType, 1.0}};
        Planet::PlanetTypeInfo_t type;
        type.MinLevel = 1;
        Planet::PossibleBiomes[file][StartPlanetType] = type;
        // The client's copy of the planet-type file, as the loader builds it.
        PlanetTypeNetworkPackets[file] =
            MakeShared(new NetworkPacketPlanetType(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>()));

        auto* species = new PlayableSpecies;
        m_Species = species;
        species->m_ID = SpeciesID;
        species->StartPlanetTypes = {StartPlanetType};
        species->m_ShipTypes = {ShipTypeID, ShipTypeID + 10};
        Species::IdMap[SpeciesID] = MakeShared<Species const>(species);
        auto* npc = new NpcSpecies;
        npc->m_ID = 2;
        Species::IdMap[2] = MakeShared<Species const>(npc);

        // A vehicle bay first in name order, then the deck: the character starts on the deck.
        auto* ship = new SpaceShipType;
        ship->ID = ShipTypeID;
        ship->Spawnpoints["Bay"] = {{0, 2, 0}, {8, 4, 8}, SpaceshipSpawnpoint_t::EKind_VehicleDock};
        ship->Spawnpoints["Deck"] = {{10, 2, 12}, {4, 1, 4}, SpaceshipSpawnpoint_t::EKind_Spawn | (2 << 3)};
        SpaceShipType::Types[ShipTypeID] = MakeShared<SpaceShipType const>(ship);
    }

    PlayableSpecies* m_Species = nullptr; // owned by Species::IdMap

    void TearDown() override
    {
        for (TestPlayer& player : m_Players)
        {
            player.TakeSent();
            LOCK lock(*player.Player->GetDefaultMutex());
            NetworkClass::ForgetPlayer(player.Player.Get());
            player.Player->RemovePlayer();
        }
        m_Players.clear();
        Species::IdMap.erase(SpeciesID);
        Species::IdMap.erase(2);
        SpaceShipType::Types.clear();
        Planet::PossiblePlanetTypes.clear();
        Planet::PossibleBiomes.clear();
        PlanetTypeNetworkPackets.clear();
        LOCK lock(Universe::SectorMutex);
        Universe::Sectors.clear();
        Universe::GeneratedSectorVersions.clear();
    }

    TestPlayer& LoggedIn(uint64_t account = 1)
    {
        TestPlayer made;
        made.Client = MakeShared(new Client_t());
        made.Player = NetworkClass::CreatePlayer(made.Client);
        made.Player->m_ConnectionState = Player_t::ECS_AccountLoggedIn;
        made.Player->m_AccountID = account;
        m_Players.push_back(made);
        return m_Players.back();
    }

    // Error codes as numbers, every other packet as 1000 + its type.
    static std::vector<uint32_t> Answers(TestPlayer& player, std::vector<Sent_t>* sent = nullptr)
    {
        std::vector<uint32_t> answers;
        std::vector<Sent_t> const all = player.TakeSent();
        for (Sent_t const& s : all)
            answers.push_back(s.Type == 13 ? static_cast<uint32_t>(LoadBig32(s.Payload, 0)) : 1000 + s.Type);
        if (sent)
            *sent = all;
        return answers;
    }

    void Create(TestPlayer& player, std::string const& name, uint64_t species)
    {
        NetworkPacketCreateCharacter request(NetworkPacketID(player.Player, ~0ul), player.Player);
        request.m_Name = name;
        request.m_SpeciesID = species;
        request.m_ShipName = name + "'s Skiff";
        request.DoNetworkJob();
    }

    void Enter(TestPlayer& player, uint64_t character)
    {
        NetworkPacketEnterWorld request(NetworkPacketID(player.Player, ~0ul), player.Player);
        request.m_CharacterID = character;
        request.m_Language = "en";
        request.DoNetworkJob();
    }

    uint64_t CreatedCharacter(TestPlayer& player, std::string const& name)
    {
        Create(player, name, SpeciesID);
        std::vector<Sent_t> sent;
        EXPECT_EQ(Answers(player, &sent), (std::vector<uint32_t>{1017, 5}));
        return sent.empty() || sent[0].Payload.size() < 8 ? 0 : LoadBig64(sent[0].Payload, 0);
    }

    std::deque<TestPlayer> m_Players; // references stay valid as it grows
};
} // namespace

TEST_F(LoginHandlers, CreationChecksTheSpeciesAndStartsOnTheShipsDeck)
{
    TestPlayer& player = LoggedIn();
    // Unknown and non-playable species are refused with 9; nothing is written.
    for (uint64_t const species : {99ull, 2ull})
    {
        Create(player, "Nobody", species);
        EXPECT_EQ(Answers(player), (std::vector<uint32_t>{9})) << species;
    }
    EXPECT_TRUE(PlayersTable->Rows.empty());

    uint64_t const id = CreatedCharacter(player, "Walker");
    ASSERT_NE(PlayersTable->GetRow(id), nullptr);
    auto const& row = PlayersTable->GetRow(id)->Columns;
    // The middle of the deck's floor: corner / 2 + size / 4 across, corner / 2 up.
    EXPECT_EQ(std::get<1>(row), (DatabaseLayouts::V3D{6.0, 1.0, 7.0}));
    auto const ships = WorldDetail::Select<0, 1>(*SpaceShipTable, id, uint8_t(0));
    ASSERT_EQ(ships.size(), 1u);
    EXPECT_EQ(std::get<2>(ships[0]->Columns), ShipTypeID); // the lowest start ship type

    // Name rules answer through the handler as well.
    Create(player, "A#", SpeciesID);
    Create(player, "walker", SpeciesID);
    EXPECT_EQ(Answers(player), (std::vector<uint32_t>{24, 3}));
}

TEST_F(LoginHandlers, ASpeciesWithoutStartPlanetIsRefusedWithoutARow)
{
    m_Species->StartPlanetTypes = {12345};
    TestPlayer& player = LoggedIn();
    Create(player, "Homeless", SpeciesID);
    EXPECT_EQ(Answers(player), (std::vector<uint32_t>{9}));
    EXPECT_TRUE(PlayersTable->Rows.empty());
}

TEST_F(LoginHandlers, EntryTellsTheWorldThenTheCodeThenTheLoginData)
{
    TestPlayer& player = LoggedIn();
    uint64_t const id = CreatedCharacter(player, "Walker");

    // Refusals: unknown character 1, another account's character 1, no account login 52.
    Enter(player, id + 100);
    EXPECT_EQ(Answers(player), (std::vector<uint32_t>{1}));
    TestPlayer& stranger = LoggedIn(2);
    Enter(stranger, id);
    EXPECT_EQ(Answers(stranger), (std::vector<uint32_t>{1}));
    TestPlayer& fresh = LoggedIn();
    fresh.Player->m_ConnectionState = Player_t::ECS_Connected;
    Enter(fresh, id);
    EXPECT_EQ(Answers(fresh), (std::vector<uint32_t>{52}));
    // All ones is no character: no answer.
    Enter(player, ~0ull);
    EXPECT_TRUE(Answers(player).empty());

    Enter(player, id);
    std::vector<Sent_t> sent;
    std::vector<uint32_t> const answers = Answers(player, &sent);
    auto const at = [&](uint32_t answer) {
        return std::find(answers.begin(), answers.end(), answer) - answers.begin();
    };
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), 1015u);
    EXPECT_LT(at(1065), at(23));                // the planet types before code 23
    EXPECT_LT(at(23), at(1043));                // the login data after it: experience,
    EXPECT_LT(at(1043), at(1061));              // professions,
    EXPECT_LT(at(1061), at(1113));              // recipes and abilities
    EXPECT_LT(at(1113), static_cast<long>(answers.size()));
    EXPECT_EQ(player.Player->m_ConnectionState.load(), Player_t::ECS_InWorld);

    // The world information: aboard the ship (stored sector 0), the ship id, the deck position,
    // the character and its settings.
    Blob const& info = sent.front().Payload;
    ASSERT_GE(info.size(), 350u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(LoadBig64(info, i * 8), 0u);
    auto const& row = PlayersTable->GetRow(id)->Columns;
    EXPECT_EQ(LoadBig64(info, 48 + 24), std::get<4>(row));
    EXPECT_EQ(LoadDouble(info, 144), 6.0);
    EXPECT_EQ(LoadDouble(info, 152), 1.0);
    EXPECT_EQ(LoadDouble(info, 160), 7.0);

    // A second connection of the account asking for the same character: 51.
    TestPlayer& second = LoggedIn();
    Enter(second, id);
    EXPECT_EQ(Answers(second), (std::vector<uint32_t>{51}));
    EXPECT_EQ(second.Player->m_ConnectionState.load(), Player_t::ECS_AccountLoggedIn);
}

// A character that left the world sitting in a vehicle flying in space enters in it: the world
// information names the vehicle's sector, flags 1 and 2 and the vehicle's movement, and no
// terrain is entered (no place on a terrain, type 80, follows).
TEST_F(LoginHandlers, EntryInAVehicleFlyingInSpaceTakesNoTerrain)
{
    TestPlayer& player = LoggedIn();
    uint64_t const id = CreatedCharacter(player, "Flyer");
    constexpr unsigned long VehicleID = 7730;
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(VehicleID, SharedPointer<VehicleType const>()));
    vehicle->m_LocationKind = Vehicle::LOCATION_SPACE;
    vehicle->m_Position = UniversePositionHighPrecision_t(VECTOR3<long, long, long>(3, -1, 2),
                                                          VECTOR3<unsigned long, unsigned long, unsigned long>(5, 6, 7));
    vehicle->m_Velocity = VECTOR3<float, float, float>(0.5f, -1.0f, 2.0f);
    {
        LOCK registry(Vehicle::Mutex);
        Vehicle::Vehicles[VehicleID] = vehicle;
    }
    {
        DatabaseWriteTransaction transaction;
        auto* row = PlayersTable->GetRow(transaction, id);
        ASSERT_NE(row, nullptr);
        std::get<27>(row->Change()) = VehicleID;
        ASSERT_TRUE(transaction.Commit());
    }

    Enter(player, id);
    std::vector<Sent_t> sent;
    std::vector<uint32_t> const answers = Answers(player, &sent);
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers.front(), 1015u);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1080u), 0);
    EXPECT_EQ(player.Player->m_ConnectionState.load(), Player_t::ECS_InWorld);
    EXPECT_FALSE(player.Player->m_Position->m_Terrain);
    Blob const& info = sent.front().Payload;
    ASSERT_GE(info.size(), 218u);
    EXPECT_EQ(int64_t(LoadBig64(info, 24)), 3);  // the current sector: the vehicle's
    EXPECT_EQ(int64_t(LoadBig64(info, 32)), -1);
    EXPECT_EQ(int64_t(LoadBig64(info, 40)), 2);
    EXPECT_EQ(LoadBig64(info, 48), 5u); // the position in it
    EXPECT_EQ(LoadBig64(info, 80), SpaceObject::INVALID_ID.z); // nothing orbited
    EXPECT_EQ(std::bit_cast<float>(LoadBig32(info, 212)), 2.0f); // the vehicle's movement
    EXPECT_EQ(uint16_t(info[216] << 8 | info[217]) & 7u, 3u);

    Vehicle::RemoveFromRegistry(VehicleID);
    LOCK lock(*player.Player->GetDefaultMutex());
    player.Player->m_Position->m_VehicleID = ~0ul;
}

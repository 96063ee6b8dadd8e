// The login road seen from outside: the real server on a fresh world and test clients that log
// in as a new user would (local accounts, no login service).
#include <gtest/gtest.h>

#include "system_files.h"

#include "server/settings.h"
#include "support/deckwalker.h"
#include "support/serverprocess.h"
#include "support/testclient.h"
#include "terrain/column_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testclient::Packet;
using testclient::TestClient;

namespace
{
using SystemTest::kTimeLimit;
testclient::Hash64 HashOf(uint8_t fill)
{
    return testclient::Hash64(64, fill);
}

class LoginRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_login_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_Port = testserver::FreeServerPort();
        ASSERT_NE(m_Port, 0);
        // The server reads its content from "data/" under its working folder.
        fs::create_directories(m_Root / "run");
        fs::copy(fs::path(VS_SOURCE_DIR) / "data", m_Root / "run" / "data", fs::copy_options::recursive);
        m_Pid = testserver::SpawnInDirectory(m_Root / "run", {VS_SERVER_BINARY, "-s", (m_Root / "world").string(),
                                                              "--port", std::to_string(m_Port)});
        ASSERT_GT(m_Pid, 0);
        ASSERT_TRUE(testserver::WaitUntilAccepting(m_Pid, m_Port, kTimeLimit));
    }
    // Stops the server with SIGTERM (it saves on the way out) and starts it again on the same
    // world.
    void Restart()
    {
        // -1: it did not end on SIGTERM and had to be killed, so nothing was saved.
        ASSERT_NE(testserver::Stop(m_Pid, kTimeLimit), -1);
        m_Pid = testserver::SpawnInDirectory(m_Root / "run", {VS_SERVER_BINARY, "-s", (m_Root / "world").string(),
                                                              "--port", std::to_string(m_Port)});
        ASSERT_GT(m_Pid, 0);
        ASSERT_TRUE(testserver::WaitUntilAccepting(m_Pid, m_Port, kTimeLimit));
    }
    void TearDown() override
    {
        if (m_Pid > 0)
            testserver::Stop(m_Pid, kTimeLimit);
        fs::remove_all(m_Root);
    }

    // Sends `type` with `payload` on a fresh connection and returns the first answer.
    std::optional<Packet> AnswerOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        TestClient client;
        if (!client.Connect("127.0.0.1", m_Port) || !client.Send(type, payload))
            return std::nullopt;
        return client.ReadPacket();
    }

    // The error code of the first answer, or nothing.
    std::optional<uint32_t> CodeOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        std::optional<Packet> const answer = AnswerOf(type, payload);
        return answer ? testclient::ErrorCodeOf(*answer) : std::nullopt;
    }

    // The first answer as "<type>:<text of its payload>", for the wrong-hash answers.
    std::string SaltAnswerOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        std::optional<Packet> const answer = AnswerOf(type, payload);
        if (!answer)
            return "none";
        return std::to_string(answer->Head.Type) + ":" + std::string(answer->Payload.begin(), answer->Payload.end());
    }

    fs::path m_Root;
    uint16_t m_Port = 0;
    pid_t m_Pid = -1;
};
} // namespace

TEST_F(LoginRoad, LocalLoginCreatesChecksAndChangesAccounts)
{
    using testclient::ErrorCodeOf;
    using testclient::LoginPayload;
    using testclient::PasswordChangePayload;

    // A new user name registers the account; its character list is empty: code 2 alone.
    TestClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", m_Port));
    ASSERT_TRUE(first.Send(0, LoginPayload(HashOf(1), "Walker", "salt-a")));
    std::optional<Packet> answer = first.ReadPacket();
    ASSERT_TRUE(answer);
    EXPECT_EQ(ErrorCodeOf(*answer), 2u);
    // Logged in: a second login on the same connection is ignored.
    ASSERT_TRUE(first.Send(0, LoginPayload(HashOf(9), "Walker", "salt-a")));
    EXPECT_TRUE(first.StaysOpen(300));

    // A wrong hash gets the stored salt: type 2 with the same salt, type 3 with another one.
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(2), "Walker", "salt-a")), "2:salt-a");
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(2), "Walker", "other")), "3:salt-a");
    // The right hash logs in again.
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(1), "Walker", "salt-a")), 2u);

    // A password change: unknown user 7, wrong current hash 2, then the new hash and salt hold.
    EXPECT_EQ(CodeOf(1, PasswordChangePayload(HashOf(1), HashOf(3), "Nobody", "salt-b")), 7u);
    EXPECT_EQ(SaltAnswerOf(1, PasswordChangePayload(HashOf(4), HashOf(3), "Walker", "salt-b")), "2:salt-a");
    EXPECT_EQ(CodeOf(1, PasswordChangePayload(HashOf(1), HashOf(3), "Walker", "salt-b")), 2u);
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(1), "Walker", "salt-b")), "2:salt-b");
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(3), "Walker", "salt-b")), 2u);

    // User names are exact: a case variant is another account.
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(5), "walker", "salt-c")), 2u);
}

TEST_F(LoginRoad, SettingsAndEventsWaitForTheLogin)
{
    // Before the account login only the login types are admitted: anything else closes.
    for (uint32_t const type : {121u, 25u})
    {
        TestClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", m_Port));
        ASSERT_TRUE(client.Send(type, type == 25 ? testclient::EventsPayload({0}) : std::vector<uint8_t>{1, 2, 3}));
        EXPECT_TRUE(client.WaitForClose()) << type;
    }
}

namespace
{
// Reads answers until an error code arrives; the packets before it are kept in `before`.
std::optional<uint32_t> CodeAfter(TestClient& client, std::vector<Packet>& before, int timeoutMs = 10000)
{
    for (int i = 0; i < 256; ++i)
    {
        std::optional<Packet> packet = client.ReadPacket(timeoutMs);
        if (!packet)
            return std::nullopt;
        if (std::optional<uint32_t> const code = testclient::ErrorCodeOf(*packet))
            return code;
        before.push_back(std::move(*packet));
    }
    return std::nullopt;
}

// Logs `user` in on a fresh connection; true when the list ended with code 2.
bool LogIn(TestClient& client, uint16_t port, std::string const& user, std::vector<uint64_t>& characters)
{
    if (!client.Connect("127.0.0.1", port) ||
        !client.Send(0, testclient::LoginPayload(testclient::Hash64(64, 7), user, "salt")))
        return false;
    std::vector<Packet> list;
    if (CodeAfter(client, list) != 2u)
        return false;
    for (Packet const& packet : list)
        for (uint64_t const id : testclient::CharacterIdsOf(packet))
            characters.push_back(id);
    return true;
}
} // namespace

TEST_F(LoginRoad, CreationAndEntryAsANewUserWould)
{
    using testclient::CreateCharacterPayload;
    TestClient client;
    std::vector<uint64_t> none;
    ASSERT_TRUE(LogIn(client, m_Port, "Settler", none));
    EXPECT_TRUE(none.empty());

    std::vector<Packet> before;
    ASSERT_TRUE(client.Send(18, CreateCharacterPayload("Pioneer", 1, 3, 4, "Dawn")));
    std::optional<uint32_t> const created = CodeAfter(client, before);
    ASSERT_EQ(created, 5u);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].Payload.size(), testclient::CharacterEntrySize);
    std::vector<uint64_t> const ids = testclient::CharacterIdsOf(before[0]);
    ASSERT_EQ(ids.size(), 1u);

    // Name rules: one character 25, a forbidden sign 24, a case variant of a used name 3.
    for (auto const& [name, code] : {std::pair<char const*, uint32_t>{"P", 25u}, {"A#", 24u}, {"pioneer", 3u}})
    {
        before.clear();
        ASSERT_TRUE(client.Send(18, CreateCharacterPayload(name, 1, 0, 0, "Other")));
        EXPECT_EQ(CodeAfter(client, before), code) << name;
        EXPECT_TRUE(before.empty()) << name;
    }

    // Entry: the world information first, then the sector and planet-type packets, code 23.
    before.clear();
    ASSERT_TRUE(client.Send(16, testclient::EnterWorldPayload(ids[0], "en")));
    ASSERT_EQ(CodeAfter(client, before), 23u);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front().Head.Type, 15u);
    EXPECT_EQ(before.back().Head.Type, 65u);
    std::optional<testclient::WorldIdentity_t> const identity = testclient::WorldIdentityOf(before.front());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->CharacterID, ids[0]);

    // A second connection of the account asking for the same character: 51.
    TestClient second;
    std::vector<uint64_t> listed;
    ASSERT_TRUE(LogIn(second, m_Port, "Settler", listed));
    EXPECT_EQ(listed, ids);
    before.clear();
    ASSERT_TRUE(second.Send(16, testclient::EnterWorldPayload(ids[0], "en")));
    EXPECT_EQ(CodeAfter(second, before), 51u);

    // The status query names the account's one character and sees it online.
    std::optional<testclient::StatusAnswer_t> const status =
        testclient::QueryStatus(m_Port, "Settler", identity->QueryKey);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->CharacterCount, 1u);
    EXPECT_NE(status->Flags & 0x8000u, 0u);
    EXPECT_EQ(status->Flags & 0x0008u, 0u); // the same server pool

    // Out of the loading screen once the character has its place on the terrain (type 80), as a
    // client does, then back to the character selection (500); the character enters again once
    // its departure is saved.
    ASSERT_TRUE(client.ReadUntil(80, 30000));
    ASSERT_TRUE(client.Send(25, testclient::EventsPayload({2})));
    ASSERT_TRUE(client.Send(25, testclient::EventsPayload({0})));
    before.clear();
    EXPECT_EQ(CodeAfter(client, before), 500u);
    // Leaving the loading screen the first time brings the welcome (sender 1) and the notice
    // that the character is online (chat messages: sender, parameter, kind, text).
    std::vector<std::pair<uint64_t, std::string>> chat;
    for (Packet const& packet : before)
        if (packet.Head.Type == 21 && packet.Payload.size() >= 13)
            chat.emplace_back(testclient::GetBE(packet.Payload.data(), 8),
                              std::string(packet.Payload.begin() + 13, packet.Payload.end()));
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].first, 1u);
    EXPECT_EQ(chat[1], (std::pair<uint64_t, std::string>{0, "IS_ONLINE|name=Pioneer"}));
    // The departure is saved by the next run of the player's save event (every 5 s); until then
    // the server answers 51 after its own retries, and the client asks again, as a player would.
    std::optional<uint32_t> reentered;
    for (int attempt = 0; attempt < 10 && reentered != 23u; ++attempt)
    {
        before.clear();
        ASSERT_TRUE(client.Send(16, testclient::EnterWorldPayload(ids[0], "en")));
        reentered = CodeAfter(client, before);
        if (reentered != 51u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(reentered, 23u);
}

namespace
{
// What an entry shows after code 23: the items of the inventory and the place of the type-80
// packet that ends it.
struct EntryView_t
{
    std::set<uint64_t> Items;
    std::optional<testclient::Placement_t> Placement;
};

// Sends the entry request (asking again while the departure of an earlier session is being
// saved) and reads through code 23 to the first type-80 packet.
std::optional<EntryView_t> Enter(TestClient& client, uint64_t character)
{
    std::vector<Packet> before;
    std::optional<uint32_t> code;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        before.clear();
        if (!client.Send(16, testclient::EnterWorldPayload(character, "en")))
            return std::nullopt;
        code = CodeAfter(client, before);
        if (code != 51u)
            break;
        // The departure is still being saved: ask again a little later (a loaded machine may
        // take longer than a few immediate retries).
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (code != 23u)
        return std::nullopt;
    EntryView_t view;
    for (int i = 0; i < 256 && !view.Placement; ++i)
    {
        std::optional<Packet> const packet = client.ReadPacket();
        if (!packet)
            return std::nullopt;
        if (std::optional<uint64_t> const item = testclient::ItemIdOf(*packet))
            view.Items.insert(*item);
        view.Placement = testclient::PlacementOf(*packet);
    }
    return view;
}

bool SamePlace(testclient::Placement_t const& a, testclient::Placement_t const& b)
{
    return a.SectorX == b.SectorX && a.SectorY == b.SectorY && a.SectorZ == b.SectorZ && a.ObjectID == b.ObjectID &&
           a.X == b.X && a.Y == b.Y && a.Z == b.Z;
}

// Leaves the loading screen and reads until the play-time event that this brings; the inventory
// slots that arrive meanwhile (they may follow the placement) join `view`'s items.
std::optional<uint64_t> PlayTimeAfterLoading(TestClient& client, EntryView_t& view)
{
    if (!client.Send(25, testclient::EventsPayload({2})))
        return std::nullopt;
    for (int i = 0; i < 256; ++i)
    {
        std::optional<Packet> const packet = client.ReadPacket();
        if (!packet)
            return std::nullopt;
        if (std::optional<uint64_t> const item = testclient::ItemIdOf(*packet))
            view.Items.insert(*item);
        if (std::optional<uint64_t> const time = testclient::PlayTimeOf(*packet))
            return time;
    }
    return std::nullopt;
}

// The type-80 packets that arrive within `ms` of silence.
std::vector<testclient::Placement_t> CorrectionsWithin(TestClient& client, int ms)
{
    std::vector<testclient::Placement_t> corrections;
    while (std::optional<Packet> const packet = client.ReadPacket(ms))
        if (std::optional<testclient::Placement_t> const placement = testclient::PlacementOf(*packet))
            corrections.push_back(*placement);
    return corrections;
}

bool IsAt(testclient::Placement_t const& placement, testclient::DeckWalker::V3 const& at)
{
    return placement.X == at.x && placement.Y == at.y && placement.Z == at.z;
}
} // namespace

TEST_F(LoginRoad, TheShipDeckAndTheStartItemsOutliveTheDepartureAndARestart)
{
    TestClient client;
    std::vector<uint64_t> none;
    ASSERT_TRUE(LogIn(client, m_Port, "Sailor", none));
    std::vector<Packet> before;
    ASSERT_TRUE(client.Send(18, testclient::CreateCharacterPayload("Mariner", 1, 0, 0, "Gull")));
    ASSERT_EQ(CodeAfter(client, before), 5u);
    ASSERT_EQ(before.size(), 1u);
    uint64_t const character = testclient::CharacterIdsOf(before[0]).at(0);

    // The entry ends on the deck of the character's own ship: a stored ship's terrain.
    std::optional<EntryView_t> first = Enter(client, character);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Placement);
    testclient::Placement_t const deck = *first->Placement;
    EXPECT_GE(deck.ObjectID, 1ull << 32);
    EXPECT_LT(deck.ObjectID, 1ull << 63);
    std::optional<uint64_t> const newPlayTime = PlayTimeAfterLoading(client, *first);
    ASSERT_TRUE(newPlayTime);
    // The start items show, the bag items behind the satchel among them.
    std::set<uint64_t> const startItems{4001, 5101, 5001, 3001, 3101};
    EXPECT_EQ(first->Items, startItems);
    auto const played = std::chrono::steady_clock::now();

    // 64 steps across the deck, each reported as the client's physics step gave it and kept as
    // reported: no correction comes back. The client reads the game's data as the server does
    // (ship files are named relative to the working folder).
    fs::create_directories(m_Root / "client");
    Settings::WorldFolder = (m_Root / "client").string() + "/";
    fs::current_path(m_Root / "run");
    ColumnTest::StartWorkersOnce();
    testclient::DeckWalker walker("data/ships/skiff.ship", deck);
    testclient::DeckWalker::Movement const ahead(0.0f, 0.0f, 0.03125f); // two units a second along +z
    uint32_t sequence = deck.MovementSequence;
    for (int step = 0; step < 64; ++step)
    {
        ASSERT_TRUE(testclient::ReportDeckStep(client, walker.Step(ahead), ahead, sequence));
        std::this_thread::sleep_for(std::chrono::microseconds(15625)); // as the steps happen
    }
    EXPECT_GT(walker.Position().z - deck.Z, 1.5);
    EXPECT_EQ(walker.Position().y, deck.Y);

    // Two reports off the step's result: the first is overruled quietly, the second brings one
    // correction, to the place the true steps reach.
    for (int step = 0; step < 2; ++step)
        ASSERT_TRUE(testclient::ReportDeckStep(client, walker.Step(ahead), ahead, sequence, 0.5));
    // (The first type-80 packet is this one: a correction of any earlier step would carry
    // another place.)
    std::optional<Packet> const answer = client.ReadUntil(80, 30000);
    ASSERT_TRUE(answer);
    std::optional<testclient::Placement_t> const correction = testclient::PlacementOf(*answer);
    ASSERT_TRUE(correction);
    EXPECT_TRUE(IsAt(*correction, walker.Position()));
    EXPECT_EQ(correction->ObjectID, deck.ObjectID);
    EXPECT_EQ(correction->MovementSequence, sequence + 1);
    sequence = correction->MovementSequence;
    walker.MoveTo(*correction);
    // The client goes on from there with the new sequence, and is kept again: no second
    // correction, neither now nor before the departure's answer.
    for (int step = 0; step < 8; ++step)
        ASSERT_TRUE(testclient::ReportDeckStep(client, walker.Step(ahead), ahead, sequence));
    EXPECT_TRUE(CorrectionsWithin(client, 1000).empty());
    testclient::DeckWalker::V3 const walkedTo = walker.Position();
    std::this_thread::sleep_until(played + std::chrono::milliseconds(1200));

    // Back to the selection and in again: the same ship, the walked-to place, the items, and
    // the second that was played.
    ASSERT_TRUE(client.Send(25, testclient::EventsPayload({0})));
    before.clear();
    ASSERT_EQ(CodeAfter(client, before), 500u);
    for (Packet const& packet : before)
        EXPECT_NE(packet.Head.Type, 80u);
    std::optional<EntryView_t> second = Enter(client, character);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Placement);
    EXPECT_EQ(second->Placement->ObjectID, deck.ObjectID);
    EXPECT_TRUE(IsAt(*second->Placement, walkedTo));
    std::optional<uint64_t> const reenteredPlayTime = PlayTimeAfterLoading(client, *second);
    ASSERT_TRUE(reenteredPlayTime);
    EXPECT_EQ(second->Items, startItems);
    EXPECT_GT(*reenteredPlayTime, *newPlayTime);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    client.Close();

    // A restart after SIGTERM keeps them too, and the time played since.
    Restart();
    TestClient again;
    std::vector<uint64_t> listed;
    ASSERT_TRUE(LogIn(again, m_Port, "Sailor", listed));
    EXPECT_EQ(listed, std::vector<uint64_t>{character});
    std::optional<EntryView_t> third = Enter(again, character);
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->Placement);
    EXPECT_EQ(third->Placement->ObjectID, deck.ObjectID);
    EXPECT_TRUE(IsAt(*third->Placement, walkedTo));
    EXPECT_TRUE(SamePlace(*third->Placement, *second->Placement));
    std::optional<uint64_t> const restartedPlayTime = PlayTimeAfterLoading(again, *third);
    ASSERT_TRUE(restartedPlayTime);
    EXPECT_EQ(third->Items, startItems);
    EXPECT_GT(*restartedPlayTime, *reenteredPlayTime);
}

namespace
{
// One item packet (type 20) as the client reads it.
struct SlotView_t
{
    uint8_t Bag = 0;
    uint16_t Slot = 0;
    uint64_t Id = 0;
    uint16_t Count = 0;
    uint16_t Flags = 0;
};

std::optional<SlotView_t> SlotOf(Packet const& packet)
{
    if (packet.Head.Type != 20 || packet.Payload.size() < 23)
        return std::nullopt;
    auto const& p = packet.Payload;
    size_t const n = p.size();
    SlotView_t view;
    for (size_t i = 0; i < 8; ++i)
        view.Id = view.Id << 8 | p[i];
    view.Flags = static_cast<uint16_t>(p[n - 7] << 8 | p[n - 6]);
    view.Count = static_cast<uint16_t>(p[n - 5] << 8 | p[n - 4]);
    view.Slot = static_cast<uint16_t>(p[n - 3] << 8 | p[n - 2]);
    view.Bag = p[n - 1];
    return view;
}

std::vector<uint8_t> MovePayload(uint8_t fromBag, uint16_t fromSlot, uint8_t toBag, uint16_t toSlot, uint16_t count,
                                 uint64_t id = 0)
{
    std::vector<uint8_t> p;
    auto put = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            p.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(fromSlot, 2);
    put(fromBag, 1);
    put(toSlot, 2);
    put(toBag, 1);
    put(count, 2);
    put(id, 8);
    put(0, 1);
    put(0, 2);
    return p;
}

// Sends one request and reads its answer: the item packets up to the error code that ends it.
std::pair<std::vector<SlotView_t>, std::optional<Packet>> AnswerTo(TestClient& client, uint32_t type,
                                                                   std::vector<uint8_t> const& payload, uint32_t id)
{
    std::vector<SlotView_t> slots;
    testclient::Header head;
    head.Type = type;
    head.PacketID = id;
    head.PayloadSize = payload.size();
    if (!client.SendPacket(head, payload))
        return {slots, std::nullopt};
    for (int i = 0; i < 512; ++i)
    {
        std::optional<Packet> packet = client.ReadPacket();
        if (!packet)
            break;
        if (std::optional<SlotView_t> const slot = SlotOf(*packet))
            slots.push_back(*slot);
        else if (packet->Head.Type == 13)
            return {slots, packet};
    }
    return {slots, std::nullopt};
}

// The entry, collecting every occupied slot sent until the play time that follows the loading
// screen.
std::optional<std::map<std::pair<uint8_t, uint16_t>, SlotView_t>> EnterAndCollect(TestClient& client, uint64_t character)
{
    std::vector<Packet> before;
    std::optional<uint32_t> code;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        before.clear();
        if (!client.Send(16, testclient::EnterWorldPayload(character, "en")))
            return std::nullopt;
        code = CodeAfter(client, before);
        if (code != 51u)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (code != 23u)
        return std::nullopt;
    std::map<std::pair<uint8_t, uint16_t>, SlotView_t> slots;
    bool placed = false;
    for (int i = 0; i < 1024; ++i)
    {
        std::optional<Packet> const packet = client.ReadPacket();
        if (!packet)
            return std::nullopt;
        // The loading screen is left once the place has arrived.
        if (!placed && testclient::PlacementOf(*packet))
        {
            placed = true;
            if (!client.Send(25, testclient::EventsPayload({2})))
                return std::nullopt;
        }
        if (std::optional<SlotView_t> const slot = SlotOf(*packet))
        {
            if (packet->Payload.size() != 23u)
                return std::nullopt;
            slots[{slot->Bag, slot->Slot}] = *slot;
        }
        if (testclient::PlayTimeOf(*packet))
            return slots;
    }
    return std::nullopt;
}
} // namespace

TEST_F(LoginRoad, ItemMovesAnswerWithTheChangedSlotsAndSurviveARestart)
{
    TestClient client;
    std::vector<uint64_t> none;
    ASSERT_TRUE(LogIn(client, m_Port, "Porter", none));
    std::vector<Packet> before;
    ASSERT_TRUE(client.Send(18, testclient::CreateCharacterPayload("Carrier", 1, 0, 0, "Mule")));
    ASSERT_EQ(CodeAfter(client, before), 5u);
    uint64_t const character = testclient::CharacterIdsOf(before.at(0)).at(0);
    auto const start = EnterAndCollect(client, character);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->count({0, 0}), 1u);
    EXPECT_EQ(start->at({0, 0}).Id, 3001u);
    EXPECT_EQ(start->at({0, 0}).Count, 5);
    EXPECT_EQ(start->at({6, 4}).Id, 5001u);

    // A whole stack to a free slot: both positions in order, then 1600.
    auto moved = AnswerTo(client, 32, MovePayload(0, 0, 0, 5, 0xFFFF), 700);
    ASSERT_TRUE(moved.second);
    EXPECT_EQ(testclient::ErrorCodeOf(*moved.second), 1600u);
    ASSERT_EQ(moved.first.size(), 2u);
    EXPECT_EQ(moved.first[0].Count, 0);
    EXPECT_EQ(moved.first[1].Slot, 5);
    EXPECT_EQ(moved.first[1].Count, 5);

    // A move onto itself is refused with 1101 answering the request.
    auto refused = AnswerTo(client, 32, MovePayload(0, 5, 0, 5, 0xFFFF), 701);
    ASSERT_TRUE(refused.second);
    EXPECT_EQ(testclient::ErrorCodeOf(*refused.second), 1101u);
    EXPECT_EQ(refused.second->Head.AnsweredPacketID, 701u);
    EXPECT_TRUE(refused.first.empty());

    // The catalogue gives nothing in adventure mode: the next answer is the refusal of the move
    // sent after it.
    testclient::Header head;
    head.Type = 32;
    head.PacketID = 702;
    std::vector<uint8_t> const catalogue = MovePayload(0, 0, 110, 0, 10, 3001);
    head.PayloadSize = catalogue.size();
    ASSERT_TRUE(client.SendPacket(head, catalogue));
    auto after = AnswerTo(client, 32, MovePayload(0, 5, 0, 5, 0xFFFF), 703);
    ASSERT_TRUE(after.second);
    EXPECT_TRUE(after.first.empty());
    EXPECT_EQ(after.second->Head.AnsweredPacketID, 703u);

    // Splitting 2 off the stack of 5 keeps 2 and stores 3 elsewhere.
    auto split = AnswerTo(client, 32, MovePayload(0, 5, 108, 0, 2), 704);
    ASSERT_TRUE(split.second);
    EXPECT_EQ(testclient::ErrorCodeOf(*split.second), 1600u);
    uint32_t total = 0;
    for (SlotView_t const& slot : split.first)
        total += slot.Count;
    EXPECT_EQ(total, 5u);

    // Dropping the second start stack empties its slot.
    auto dropped = AnswerTo(client, 47, {0, 1, 0}, 705);
    ASSERT_TRUE(dropped.second);
    ASSERT_EQ(dropped.first.size(), 1u);
    EXPECT_EQ(dropped.first[0].Count, 0);
    EXPECT_EQ(dropped.first[0].Slot, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    client.Close();

    // After SIGTERM and a restart the inventory is as it was left.
    Restart();
    TestClient again;
    std::vector<uint64_t> listed;
    ASSERT_TRUE(LogIn(again, m_Port, "Porter", listed));
    auto const later = EnterAndCollect(again, character);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->count({0, 0}), 0u);
    EXPECT_EQ(later->count({0, 1}), 0u);
    ASSERT_EQ(later->count({0, 5}), 1u);
    EXPECT_EQ(later->at({0, 5}).Count, 2);
    EXPECT_EQ(later->at({6, 4}).Id, 5001u);
}

// 200 clients run the road at once against the real server on loopback: log in (each its own
// account), create a character, enter the world with it and go back to the selection. Each
// client comes from its own loopback address (the per-address cap on connections that have not
// logged in). Runs only when VS_LOAD_TESTS is set.
TEST(LoadTest, TwoHundredClientsRunTheRoadAtOnce)
{
    if (!std::getenv("VS_LOAD_TESTS"))
        GTEST_SKIP() << "set VS_LOAD_TESTS=1 to run the load test";
    constexpr int NumClients = 200;
    // Every entry checks its place on a column of the character's own ship, so the burst makes
    // the server generate 200 columns at once: creation and entry may wait their turn.
    constexpr int kBurstWaitMs = 120000;
    char pattern[] = "/tmp/vs_load_XXXXXX";
    fs::path const root = mkdtemp(pattern);
    uint16_t const port = testserver::FreeServerPort();
    ASSERT_NE(port, 0);
    fs::create_directories(root / "run");
    fs::copy(fs::path(VS_SOURCE_DIR) / "data", root / "run" / "data", fs::copy_options::recursive);
    pid_t pid = testserver::SpawnInDirectory(root / "run", {VS_SERVER_BINARY, "-s", (root / "world").string(),
                                                            "--port", std::to_string(port), "--maxplayers", "400"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testserver::WaitUntilAccepting(pid, port, kTimeLimit));

    // Every client runs the road on a thread of its own, all of them at once.
    std::atomic<int> entered{0};
    std::atomic<int> refused{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int i = 0; i < NumClients; ++i)
        threads.emplace_back([&, i] {
            do
            {
                TestClient client;
                std::string const name = "Load" + std::to_string(i);
                std::string const source = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
                auto const fail = [&](char const* step, std::optional<uint32_t> code) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back(name + ": " + step + " gave " + (code ? std::to_string(*code) : "nothing"));
                };
                std::vector<Packet> before;
                if (!client.Connect("127.0.0.1", port, 10000, true, source))
                {
                    fail("connect", std::nullopt);
                    continue;
                }
                std::optional<uint32_t> code;
                if (!client.Send(0, testclient::LoginPayload(HashOf(3), name, "salt")) ||
                    (code = CodeAfter(client, before)) != 2u)
                {
                    fail("login", code);
                    continue;
                }
                before.clear();
                if (!client.Send(18, testclient::CreateCharacterPayload(name, 1, 0, 0, "Ship")))
                {
                    fail("creation send", std::nullopt);
                    continue;
                }
                std::optional<uint32_t> const created = CodeAfter(client, before, kBurstWaitMs);
                if (created == 9u)
                {
                    ++refused; // no playable species in this build's sample world
                    continue;
                }
                std::vector<uint64_t> const ids = before.empty() ? std::vector<uint64_t>{}
                                                                 : testclient::CharacterIdsOf(before.front());
                if (created != 5u || ids.size() != 1)
                {
                    fail("creation", created);
                    continue;
                }
                before.clear();
                if (!client.Send(16, testclient::EnterWorldPayload(ids[0], "en")) ||
                    (code = CodeAfter(client, before, kBurstWaitMs)) != 23u)
                {
                    fail("entry", code);
                    continue;
                }
                // A client leaves its loading screen once it has its place on the terrain (type 80),
                // then goes back to the character selection.
                bool placed = false;
                for (int n = 0; n < 5000 && !placed; ++n)
                {
                    std::optional<Packet> packet = client.ReadPacket();
                    if (!packet)
                        break;
                    placed = packet->Head.Type == 80;
                }
                if (!placed)
                {
                    fail("place on the terrain", std::nullopt);
                    continue;
                }
                before.clear();
                if (!client.Send(25, testclient::EventsPayload({2})) ||
                    !client.Send(25, testclient::EventsPayload({0})) || (code = CodeAfter(client, before)) != 500u)
                {
                    fail("return to selection", code);
                    continue;
                }
                ++entered;
            } while (false);
        });
    for (std::thread& thread : threads)
        thread.join();
    testserver::Stop(pid, kTimeLimit);
    fs::remove_all(root);
    for (std::string const& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(entered.load() + refused.load(), NumClients);
}

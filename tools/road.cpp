// Runs the login road against a server step by step, as a game client would, and prints what
// the server answers at each step:
//
//   vs-road [--host 127.0.0.1] [--port 12345] [--user NAME] [--password TEXT] [--character NAME]
//           [--species ID] [--steps 64] [--data data/]
//
// Steps: log in (an unknown user name registers the account), create the character when the
// account has none of that name, enter the world with it (printing where it is placed), walk
// on the ship's deck (each 1/64 s step made with the system's own physics step on the client's
// copy of the ship terrain, read from the game data under --data, and reported as a game client
// would), leave to the character selection.
// Exit status 0 when every step got its expected answer (the walk: no correction), 1 when one
// did not.
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "content/items.h"
#include "server/settings.h"
#include "support/deckwalker.h"
#include "support/testclient.h"

using testclient::Packet;
using testclient::TestClient;

namespace
{
constexpr int StepTimeoutMs = 10000;
// The walk: at most this many steps; after the last one, corrections are awaited this long (a
// server's first steps on a terrain load its columns, which takes a second or more in a debug
// build, so a correction of an early step can come well after the last report).
constexpr unsigned long RoadMaxSteps = 1000000;
constexpr int RoadSettleMs = 5000;

struct Options
{
    std::string Host = "127.0.0.1";
    uint16_t Port = 12345;
    std::string User = "traveller";
    std::string Password = "traveller";
    std::string Character = "Traveller";
    uint64_t Species = 1;
    unsigned long Steps = 64;
    std::string Data = "data/";
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string const key = argv[i];
        std::string const value = argv[i + 1];
        if (key == "--host")
            options.Host = value;
        else if (key == "--port")
            options.Port = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "--user")
            options.User = value;
        else if (key == "--password")
            options.Password = value;
        else if (key == "--character")
            options.Character = value;
        else if (key == "--species")
            options.Species = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "--steps")
        {
            char* end = nullptr;
            options.Steps = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || options.Steps > RoadMaxSteps)
                return false;
        }
        else if (key == "--data")
            options.Data = value.empty() || value.back() == '/' ? value : value + "/";
        else
            return false;
    }
    return argc % 2 == 1;
}

// The client's password hash: SHA-512 of the salt followed by the password.
testclient::Hash64 ClientHash(std::string const& salt, std::string const& password)
{
    std::string const text = salt + password;
    testclient::Hash64 hash(64);
    SHA512(reinterpret_cast<unsigned char const*>(text.data()), text.size(), hash.data());
    return hash;
}

void Describe(char const* step, Packet const& packet)
{
    std::optional<uint32_t> const code = testclient::ErrorCodeOf(packet);
    if (code)
        std::printf("%-8s type 13, code %u\n", step, *code);
    else
        std::printf("%-8s type %u, %zu bytes\n", step, packet.Head.Type, packet.Payload.size());
}

// Reads answers until an error code arrives; collects character ids of character lists.
std::optional<uint32_t> ReadUntilCode(TestClient& client, char const* step, std::vector<uint64_t>* characters)
{
    for (;;)
    {
        std::optional<Packet> const packet = client.ReadPacket(StepTimeoutMs);
        if (!packet)
        {
            std::printf("%-8s no answer\n", step);
            return std::nullopt;
        }
        Describe(step, *packet);
        if (characters)
            for (uint64_t const id : testclient::CharacterIdsOf(*packet))
                characters->push_back(id);
        if (std::optional<uint32_t> const code = testclient::ErrorCodeOf(*packet))
            return code;
        // A refused login answers with the stored salt (types 2 and 3).
        if (packet->Head.Type == 2 || packet->Head.Type == 3)
            return packet->Head.Type;
    }
}
struct WalkResult_t
{
    unsigned long Reported = 0;
    // The steps reported since the last correction (all of them when none came): those the
    // server kept.
    unsigned long Kept = 0;
    unsigned long Corrections = 0;
};

// Handles what arrives until `deadline`: a type-80 packet corrects the walker, which goes on
// from there with the correction's movement sequence.
void ReadWhileWalking(TestClient& client, testclient::DeckWalker& walker, uint32_t& sequence, WalkResult_t& result,
                      std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return;
        std::optional<Packet> const packet = client.ReadPacket(static_cast<int>(left));
        if (!packet)
            return;
        std::optional<testclient::Placement_t> const at = testclient::PlacementOf(*packet);
        if (!at)
            continue;
        ++result.Corrections;
        result.Kept = 0;
        walker.MoveTo(*at);
        sequence = at->MovementSequence;
        std::printf("%-8s corrected to (%.4f, %.4f, %.4f), sequence %u\n", "walk", at->X, at->Y, at->Z,
                    at->MovementSequence);
    }
}

// Walks `steps` 1/64 s steps along +z (two units a second) on the deck the character was
// placed on, in real time, reporting each step.
std::optional<WalkResult_t> WalkOnDeck(TestClient& client, Options const& options, testclient::Placement_t const& deck)
{
    // The client's own world folder: the terrain looks there for saved columns before it reads
    // the ship file (a client has none).
    char pattern[] = "/tmp/vs-road-XXXXXX";
    if (!mkdtemp(pattern))
    {
        std::printf("%-8s no client folder\n", "walk");
        return std::nullopt;
    }
    std::filesystem::path const folder = pattern;
    Settings::WorldFolder = folder.string() + "/";
    ItemManager::DataFolder = options.Data;
    bool const started = testclient::StartDeckWorkers();
    WalkResult_t result;
    bool sent = true;
    {
        testclient::DeckWalker walker(options.Data + "ships/skiff.ship", deck);
        testclient::DeckWalker::Movement const ahead(0.0f, 0.0f, 0.03125f);
        uint32_t sequence = deck.MovementSequence;
        auto next = std::chrono::steady_clock::now();
        for (unsigned long step = 0; step < options.Steps && sent; ++step)
        {
            sent = testclient::ReportDeckStep(client, walker.Step(ahead), ahead, sequence);
            ++result.Reported;
            ++result.Kept;
            next += std::chrono::microseconds(15625);
            ReadWhileWalking(client, walker, sequence, result, next);
        }
        // Corrections of the last steps.
        if (sent)
            ReadWhileWalking(client, walker, sequence, result,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(RoadSettleMs));
        testclient::DeckWalker::V3 const& to = walker.Position();
        std::printf("%-8s %lu steps reported, %lu kept, %lu corrections received; from (%.4f, %.4f, %.4f) to "
                    "(%.4f, %.4f, %.4f)\n",
                    "walk", result.Reported, result.Kept, result.Corrections, deck.X, deck.Y, deck.Z, to.x, to.y, to.z);
    }
    if (started)
        testclient::StopDeckWorkers();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!sent)
    {
        std::printf("%-8s connection lost\n", "walk");
        return std::nullopt;
    }
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--host H] [--port P] [--user NAME] [--password TEXT] [--character NAME] [--species ID]"
                     " [--steps N (at most %lu)] [--data FOLDER]\n",
                     argv[0], RoadMaxSteps);
        return 2;
    }
    TestClient client;
    if (!client.Connect(options.Host, options.Port))
    {
        std::printf("connect  failed (%s:%u)\n", options.Host.c_str(), options.Port);
        return 1;
    }
    std::string const salt = "road-" + options.User;

    // Log in.
    std::vector<uint64_t> characters;
    client.Send(0, testclient::LoginPayload(ClientHash(salt, options.Password), options.User, salt));
    if (ReadUntilCode(client, "login", &characters) != 2u)
        return 1;

    // Create the character when the account has none yet.
    if (characters.empty())
    {
        client.Send(18, testclient::CreateCharacterPayload(options.Character, options.Species, 0, 0,
                                                          options.Character + "'s Skiff"));
        if (ReadUntilCode(client, "create", &characters) != 5u || characters.empty())
            return 1;
    }

    // Enter the world with the first character listed: the world information first, code 23
    // once the character is in.
    client.Send(16, testclient::EnterWorldPayload(characters.front(), "en"));
    if (ReadUntilCode(client, "enter", nullptr) != 23u)
        return 1;
    // The login data follows; the type-80 packet puts the character on its terrain (a ship's
    // deck for a new character).
    std::optional<testclient::Placement_t> placed;
    for (;;)
    {
        std::optional<Packet> const packet = client.ReadPacket(StepTimeoutMs);
        if (!packet)
        {
            std::printf("%-8s no placement\n", "place");
            return 1;
        }
        if (std::optional<testclient::Placement_t> const at = testclient::PlacementOf(*packet))
        {
            placed = at;
            std::printf("%-8s terrain (%lld, %lld, %lld) object %llu%s, position (%.4f, %.4f, %.4f)\n", "place",
                        static_cast<long long>(at->SectorX), static_cast<long long>(at->SectorY),
                        static_cast<long long>(at->SectorZ), static_cast<unsigned long long>(at->ObjectID),
                        at->ObjectID >= (1ull << 32) ? " (a ship)" : "", at->X, at->Y, at->Z);
            break;
        }
        Describe("data", *packet);
    }
    client.Send(25, testclient::EventsPayload({2}));

    // Walk on the ship's deck.
    bool corrected = false;
    if (options.Steps > 0)
    {
        if (placed->ObjectID < (1ull << 32))
            std::printf("%-8s skipped: not on a ship's deck\n", "walk");
        else
        {
            std::optional<WalkResult_t> const walked = WalkOnDeck(client, options, *placed);
            if (!walked)
                return 1;
            corrected = walked->Corrections > 0;
        }
    }

    // Leave to the character selection: code 500.
    client.Send(25, testclient::EventsPayload({0}));
    if (ReadUntilCode(client, "leave", nullptr) != 500u)
        return 1;
    if (corrected)
    {
        std::printf("done, but the walk was corrected\n");
        return 1;
    }
    std::printf("done\n");
    return 0;
}

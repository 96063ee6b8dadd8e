// Runs the login road against a server step by step, as a game client would, and prints what
// the server answers at each step:
//
//   vs-road [--host 127.0.0.1] [--port 12345] [--user NAME] [--password TEXT] [--character NAME]
//
// Steps: log in (an unknown user name registers the account), create the character when the
// account has none of that name, enter the world with it (printing where it is placed), leave
// to the character selection.
// Exit status 0 when every step got its expected answer, 1 at the first step that did not.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/testclient.h"

using testclient::Packet;
using testclient::TestClient;

namespace
{
constexpr int StepTimeoutMs = 10000;

struct Options
{
    std::string Host = "127.0.0.1";
    uint16_t Port = 12345;
    std::string User = "traveller";
    std::string Password = "traveller";
    std::string Character = "Traveller";
    uint64_t Species = 1;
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
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--host H] [--port P] [--user NAME] [--password TEXT] [--character NAME] [--species ID]\n",
                     argv[0]);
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
            std::printf("%-8s terrain (%lld, %lld, %lld) object %llu%s, position (%.4f, %.4f, %.4f)\n", "place",
                        static_cast<long long>(at->SectorX), static_cast<long long>(at->SectorY),
                        static_cast<long long>(at->SectorZ), static_cast<unsigned long long>(at->ObjectID),
                        at->ObjectID >= (1ull << 32) ? " (a ship)" : "", at->X, at->Y, at->Z);
            break;
        }
        Describe("data", *packet);
    }
    client.Send(25, testclient::EventsPayload({2}));

    // Leave to the character selection: code 500.
    client.Send(25, testclient::EventsPayload({0}));
    if (ReadUntilCode(client, "leave", nullptr) != 500u)
        return 1;
    std::printf("done\n");
    return 0;
}

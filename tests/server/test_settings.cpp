// Command-line passes, "config.xml" and their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/settings.h"
#include "server/tickevents.h"

namespace
{
struct TempFolder
{
    std::filesystem::path Path;
    TempFolder()
    {
        char pattern[] = "/tmp/vs_settings_XXXXXX";
        Path = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(Path); }
    std::string Write(std::string const& name, std::string const& text) const
    {
        std::ofstream(Path / name) << text;
        return (Path / name).string();
    }
};

StartupOptions Parse(std::vector<std::string> const& args, std::string const& configXml = {})
{
    StartupOptions options;
    ParseCommandLineFirstPass(args, options);
    if (!configXml.empty())
    {
        TempFolder folder;
        ReadConfigXml(folder.Write("config.xml", configXml), options);
    }
    ParseCommandLineSecondPass(args, options);
    return options;
}
} // namespace

TEST(Settings, PackedVersion)
{
    EXPECT_EQ(PACKED_PATCH_VERSION, 0x00181013u);
    EXPECT_EQ(PackVersion({0, 0, 6, 2, 10}), 1576970u);
    EXPECT_EQ(PackVersion({0, 0, 2, 0, 26}), 0x0008001Au);
}

TEST(Settings, DefaultsWithoutArgumentsOrFile)
{
    StartupOptions const o = Parse({});
    EXPECT_EQ(o.WorldFolder, "saves/default/");
    EXPECT_EQ(o.ServerName, "Server");
    EXPECT_EQ(o.Port, 12345);
    EXPECT_EQ(o.MaxPlayers, 100u);
    EXPECT_EQ(o.GameMode, 0u);
    EXPECT_TRUE(o.AutoUpdate);
    EXPECT_TRUE(o.SMTP_TLS);
    EXPECT_EQ(o.SMTP_Port, 587);
    EXPECT_FALSE(o.HasSeed);
    // The operator's services are off unless configured.
    EXPECT_TRUE(o.UpdateServerUrl.empty());
    EXPECT_TRUE(o.LoginServerHost.empty());
    EXPECT_TRUE(o.RelayListUrl.empty());
    EXPECT_TRUE(o.MirrorUrl.empty());
}

TEST(Settings, FirstPass)
{
    StartupOptions const o = Parse({"-s", "worlds/a", "--seed", " 12345xyz", "--smtp_use_ssl", "--admin", "alice",
                                    "--wait_for_port", "--admin", "bob", "--smtp_password", "--port",
                                    "--use_server_pool", "--perfreduced"});
    EXPECT_EQ(o.WorldFolder, "worlds/a/");
    EXPECT_TRUE(o.HasSeed);
    EXPECT_EQ(o.Seed, 12345u);
    EXPECT_FALSE(o.SMTP_TLS);
    EXPECT_EQ(o.SMTP_Port, 465);
    EXPECT_EQ(o.Admins, (std::set<std::string>{"alice", "bob"}));
    // A pending option takes the next argument whatever it looks like.
    EXPECT_EQ(o.SMTP_Password, "--port");
    EXPECT_TRUE(o.WaitForPort);
    EXPECT_TRUE(o.UseServerPool);
    EXPECT_EQ(o.Port, 12345);
    // "--wait_for_port" is not handed on to the updater.
    EXPECT_EQ(std::count(o.CommandLineArgs.begin(), o.CommandLineArgs.end(), "--wait_for_port"), 0);
    EXPECT_EQ(o.CommandLineArgs.size(), 13u);
}

TEST(Settings, SecondPassCases)
{
    struct Case
    {
        std::vector<std::string> Args;
        uint16_t Port;
        uint64_t MaxPlayers;
        uint32_t GameMode;
        uint32_t OnlineMode;
    };
    Case const cases[] = {
        {{"--port"}, 12345, 100, 0, 0},                       // a value option at the end changes nothing
        {{"--port", "--maxplayers", "7"}, 0, 100, 0, 0},      // "--maxplayers" is the port's value
        {{"--gamemode", "5"}, 12345, 100, 0, 0},              // 3 and above become 0
        {{"--gamemode", "2", "--onlinemode", "3"}, 12345, 100, 2, 3},
        {{"--onlinemode", "4"}, 12345, 100, 0, 0},
        {{"--port", "70000"}, 4464, 100, 0, 0},               // low 16 bits
        {{"--port", "1", "--port", "2"}, 2, 100, 0, 0},       // a later occurrence wins
        {{"--maxplayers", "abc"}, 12345, 0, 0, 0},            // no digits give 0
        {{"-s", "--port", "--port", "9"}, 9, 100, 0, 0},      // "--port" is the world folder here
    };
    for (auto const& c : cases)
    {
        StartupOptions const o = Parse(c.Args);
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        EXPECT_EQ(o.Port, c.Port);
        EXPECT_EQ(o.MaxPlayers, c.MaxPlayers);
        EXPECT_EQ(o.GameMode, c.GameMode);
        EXPECT_EQ(o.OnlineMode, c.OnlineMode);
    }
}

TEST(Settings, ConfigFileThenCommandLine)
{
    std::string const xml = R"(<Config>
        <ServerName>From file</ServerName>
        <Port>70000</Port>
        <MaxPlayers></MaxPlayers>
        <Gamemode>5</Gamemode>
        <OnlineMode>3</OnlineMode>
        <AutoUpdate>false</AutoUpdate>
        <ForceIPv4>true</ForceIPv4>
        <Unknown>ignored</Unknown>
        <GenerateWorldAhead>1</GenerateWorldAhead>
    </Config>)";
    StartupOptions o = Parse({}, xml);
    EXPECT_EQ(o.ServerName, "From file");
    EXPECT_EQ(o.Port, 4464);
    EXPECT_EQ(o.MaxPlayers, 0u); // an empty element gives 0, not the default
    EXPECT_EQ(o.GameMode, 0u);
    EXPECT_EQ(o.OnlineMode, 3u);
    EXPECT_FALSE(o.AutoUpdate);
    EXPECT_TRUE(o.ForceIPv4);
    EXPECT_TRUE(o.GenerateWorldAhead);

    o = Parse({"--n", "From line", "--port", "2000", "--enable_auto_update", "--maxplayers", "8"}, xml);
    EXPECT_EQ(o.ServerName, "From line");
    EXPECT_EQ(o.Port, 2000);
    EXPECT_EQ(o.MaxPlayers, 8u);
    EXPECT_TRUE(o.AutoUpdate);

    o = Parse({"--disable_auto_update"}, "<c><AutoUpdate>true</AutoUpdate></c>");
    EXPECT_FALSE(o.AutoUpdate);
}

TEST(Settings, UnreadableConfigKeepsDefaults)
{
    StartupOptions o = Parse({}, "<Config><Port>1</Port");
    EXPECT_EQ(o.Port, 12345);
    o = Parse({"--n", "x"});
    ReadConfigXml("/nonexistent/config.xml", o);
    EXPECT_EQ(o.ServerName, "x");
}

TEST(Settings, WelcomeMessages)
{
    StartupOptions const o = Parse({}, R"(<c>
        <WelcomeMessage Language="EN">Hello</WelcomeMessage>
        <WelcomeMessage>Default</WelcomeMessage>
        <WelcomeMessage Language="en">Second English</WelcomeMessage>
    </c>)");
    EXPECT_TRUE(o.WelcomeReplaced);
    EXPECT_EQ(o.WelcomeDefault, "Default");
    ASSERT_EQ(o.WelcomeByLanguage.size(), 2u);
    EXPECT_EQ(o.WelcomeByLanguage[0], (std::pair<std::string, std::string>{"EN", "Hello"}));
    EXPECT_FALSE(Parse({}).WelcomeReplaced);
}

TEST(ShutdownCountdown, Announcements)
{
    struct Case
    {
        int32_t Seconds;
        System::EShutdown Kind;
        char const* Text;
    };
    Case const cases[] = {
        {0, System::Stop, ""},
        {1, System::Stop, "SERVER_SHUTDOWN_S"},
        {1, System::Restart, "SERVER_RESTART_S"},
        {5, System::Stop, "SERVER_SHUTDOWN_SP|t=5"},
        {6, System::Stop, ""},
        {10, System::RestartForUpdate, "SERVER_RESTART_SP|t=10"},
        {30, System::Stop, "SERVER_SHUTDOWN_SP|t=30"},
        {59, System::Stop, ""},
        {60, System::Stop, "SERVER_SHUTDOWN_M"},
        {120, System::Restart, "SERVER_RESTART_MP|t=2"},
        {300, System::Stop, "SERVER_SHUTDOWN_MP|t=5"},
        {360, System::Stop, ""},
        {600, System::Stop, "SERVER_SHUTDOWN_MP|t=10"},
        {3600, System::Stop, "SERVER_SHUTDOWN_MP|t=60"},
        {3900, System::Stop, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(TickEventShutdown::GetAnnouncement(c.Seconds, c.Kind), c.Text) << c.Seconds;

    // seconds + 1 runs, capped so the count stays a positive 32-bit number.
    EXPECT_EQ(TickEventShutdown(10, System::Stop).m_RemainingRuns, 11);
    EXPECT_EQ(TickEventShutdown(0xFFFFFFFFu, System::Stop).m_RemainingRuns, 2147483647);
}

// Server configuration: the program version, the static `Settings` that the rest of the
// server reads, and the three layers that fill them at start-up (built-in defaults,
// "config.xml" in the world folder, the command line in two passes around that file).
//
// Every `Settings` field is written once on the main thread during start-up, before any
// other server thread exists, and read without a lock afterwards; only the experience
// settings are read under `Settings::Mutex`. The parsers below are pure functions over
// a `StartupOptions` record so that start-up and the tests share them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"

// The program's version and the oldest version it still talks to, as five numbers.
inline constexpr std::array<uint32_t, 5> PATCH_VERSION = {0, 0, 6, 2, 19};
inline constexpr std::array<uint32_t, 5> MIN_SUPPORTED_PATCH_VERSION = {0, 0, 6, 2, 19};

// Packs a.b.c.d.e into 2, 6, 6, 7 and 11 bits from the top; packed versions compare as
// plain unsigned numbers.
constexpr uint32_t PackVersion(std::array<uint32_t, 5> const& v)
{
    return (v[0] << 30) | (v[1] << 24) | (v[2] << 18) | (v[3] << 11) | v[4];
}
inline constexpr uint32_t PACKED_PATCH_VERSION = PackVersion(PATCH_VERSION);
static_assert(PACKED_PATCH_VERSION == 1576979u, "0.0.6.2.19 packs to 0x181013");

// The longest server name start-up accepts, in bytes.
inline constexpr size_t MAX_SERVER_NAME_LENGTH = 64;

class Settings
{
public:
    static bool Initialize(std::string const& worldFolder, std::string const& serverName, uint16_t port,
                           uint64_t maxNumPlayers, std::string const& smtpServer, std::string const& smtpUser,
                           std::string const& smtpPassword, std::string const& smtpMail, bool smtpTLS,
                           uint16_t smtpPort, bool forceIPv4, std::set<std::string>&& usersToSetToAdmin,
                           bool allowShuttleOnAllPlanets, bool generateWorldAhead);

    static std::string const& GetWorldFolder() { return WorldFolder; }
    static std::string const& GetServerName() { return ServerName; }
    static uint64_t GetMaxNumPlayers() { return MaxNumPlayers; }

    static std::string WorldFolder;
    static std::string ServerName;
    static uint16_t Port;
    static uint64_t MaxNumPlayers;
    static bool ForceIPv4;
    static bool AllowShuttleOnAllPlanets;
    static bool GenerateWorldAhead;
    static std::string SMTP_Server;
    static uint16_t SMTP_Port;
    static std::string SMTP_User;
    static std::string SMTP_Password; // never written to any log
    static std::string SMTP_Mail;
    static bool SMTP_TLS;
    static std::set<std::string> UsersToSetToAdmin;
    static int32_t Difficulty;
    static double RestedExperiencePerDay;
    static double MaxRestedExperience;
    static double ExperienceFactor;
    static std::map<uint8_t, double> ExperienceFactors;
    static std::string Domain;
    static bool ServerHasStaticIP;
    static MUTEX Mutex; // guards the experience settings where they are read

    // Addresses of the operator's services. Empty means the service is off, so a default
    // start never reaches for the network; set from "config.xml" only.
    static std::string UpdateServerUrl;  // download server base URL ("https://.../"): update check
    static std::string MirrorUrl;        // content-delivery mirror base URL accepted from the mirror list
    static std::string LoginServerHost;  // login service host name (peer link, port 12346)
    static std::string RelayListUrl;     // where "relay-servers.xml" is refreshed from
    static std::string ForumAddress;     // named in the built-in welcome message
};

// Everything start-up learns from the command line and "config.xml". Values that do not
// live in `Settings` (seed, game mode, online mode, update and pool flags, welcome texts)
// are taken from here by `System::Initialize`.
struct StartupOptions
{
    // First command-line pass.
    std::vector<std::string> CommandLineArgs; // all arguments but "--wait_for_port", in order
    std::string WorldFolder = "saves/default/";
    bool HasSeed = false;
    uint64_t Seed = 0;
    std::string SMTP_Server, SMTP_User, SMTP_Password, SMTP_Mail;
    bool HasSMTPPort = false;
    uint16_t SMTP_Port = 0;
    bool SMTP_TLS = true;
    std::string TestSmtpMail;
    std::set<std::string> Admins;
    bool UsePublicTestBranch = false;
    bool WaitForPort = false;
    bool UseServerPool = false;

    // "config.xml", then the second pass.
    std::string ServerName = "Server";
    uint16_t Port = 12345;
    uint64_t MaxPlayers = 100;
    uint32_t GameMode = 0;
    uint32_t OnlineMode = 0;
    bool PortForwarding = false;
    bool ForceIPv4 = false;
    bool AllowShuttleOnAllPlanets = false;
    bool GenerateWorldAhead = false;
    bool AutoUpdate = true;

    // Welcome messages; `WelcomeReplaced` turns true at the first "WelcomeMessage" element,
    // which discards the built-in texts. Languages are keyed by their lower-case form.
    bool WelcomeReplaced = false;
    std::string WelcomeDefault;
    std::vector<std::pair<std::string, std::string>> WelcomeByLanguage; // (language, text), first wins

    // Operator services ("config.xml" only; empty = off).
    std::string UpdateServerUrl, MirrorUrl, LoginServerHost, RelayListUrl, ForumAddress;
};

// The first pass: world folder (a "/" appended when missing), seed, mail settings,
// administrators and the start-up flags; fills `CommandLineArgs`; applies the SMTP port
// default (587 with TLS, 465 with SSL) when "--smtp_port" was not given.
void ParseCommandLineFirstPass(std::vector<std::string> const& args, StartupOptions& options);

// Reads "config.xml" at `path` over the options. A missing or unparsable file leaves them
// as they are and reports nothing.
void ReadConfigXml(std::string const& path, StartupOptions& options);

// The second pass: port, game mode, online mode, player limit, server name and the flags
// that override "config.xml".
void ParseCommandLineSecondPass(std::vector<std::string> const& args, StartupOptions& options);

// The C library's base-10 conversion: leading white space skipped, stops at the first
// non-digit, no digits give 0.
uint64_t ParseUnsigned(std::string const& text);

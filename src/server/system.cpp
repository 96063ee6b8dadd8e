#include "server/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <thread>

#include "characters/ai.h"
#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/file.h"
#include "common/logger.h"
#include "common/serialization.h"
#include "content/abilityloader.h"
#include "content/achievement.h"
#include "content/buffmanager.h"
#include "content/factions.h"
#include "content/items.h"
#include "content/professions.h"
#include "content/species.h"
#include "content/talentmanager.h"
#include "content/xmlmodification.h"
#include "database/database.h"
#include "network/CSmtp.h"
#include "network/network.h"
#include "quests/quest.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/tick.h"
#include "server/tickevents.h"
#include "server/tool.h"
#include "terrain/biome.h"
#include "terrain/planetterrain.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"
#include "terrain/terrainobjectgenerator.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

std::atomic<int32_t> System::m_Shutdown{0};
std::atomic<bool> System::ForceShutdown{false};
std::atomic<bool> System::AutoUpdate{false};
bool System::AutoUpdateUsePublicTest = false;
std::atomic<bool> System::CanSave{false};
int32_t System::CPU_Count = 0;
std::atomic<uint32_t> System::MaxNumThreadsToUse{std::max(1u, std::thread::hardware_concurrency())};
int32_t System::QueueThreadCountPerPriority = 0;
std::atomic<uint64_t> System::NumThreadsToWaitForOnShutdown{0};
std::array<unsigned char, 16> System::ServerPoolPublicID{};
std::array<unsigned char, 64> System::ServerPoolPrivateID{};
std::array<unsigned char, 64> System::P2PServerLoginID{};
std::atomic<uint32_t> System::WorldVersionToSave{PACKED_PATCH_VERSION};
MUTEX System::SaveGlobalsMutex;
std::atomic<TickManager*> System::TickManagers[2] = {nullptr, nullptr};
SharedMutex System::TickManagersMutex;
SharedPointer<::TickEvent> System::ShutdownTickEvent;
MUTEX System::ShutdownTickEventMutex;
std::string System::ServerWelcomeMessage;
std::map<CaseInsensitiveString, std::string> System::ServerWelcomeMessagesByLanguage;

std::string ServerUpdaterFile = "server_updater_ubuntu";
std::vector<std::string> CommandLineArgs;

namespace
{
// The world folder's "lock" file, held with an exclusive lock while the server runs.
File_t gLockFile;

// Record layout of "server.info": a uint32 record version, then a body whose length grows
// with the version. The writer always writes version 8 (128 bytes).
constexpr uint32_t kServerInfoVersion = 8;
constexpr size_t kServerInfoSize = 128;
constexpr uint32_t kServerInfoBodyLength[kServerInfoVersion + 1] = {0, 16, 24, 32, 36, 44, 52, 116, 124};
// Records up to this version predate the stored program version: every upgrade applies.
constexpr uint32_t kLastServerInfoWithoutProgramVersion = 3;

// "planettypes.dat": uint32 format (1), uint64 version count, then per version a uint32
// entry count and that many (uint32 file number, uint32 file version) pairs.
constexpr uint32_t kPlanetTypesFormat = 1;
constexpr size_t kPlanetTypesHeaderSize = 12;
// No legitimate store comes near this; a larger file is refused rather than read.
constexpr uint64_t kMaxPlanetTypesFileSize = 16u * 1024 * 1024;
// The planet-type version of this program: file 0 in version 6.
std::map<uint32_t, uint32_t> const kCurrentPlanetTypeVersion = {{0, 6}};

// Worlds written by these versions or older get the upgrades.
constexpr uint32_t kLastVersionWithoutPlanetTypeStore = 0x0008001A; // 0.0.2.0.26
constexpr uint32_t kLastVersionWithOldNpcFiles = 0x0018100A;        // 0.0.6.2.10

constexpr size_t kServerPoolFileSize = 80;

// The periodic update check.
constexpr uint32_t kUpdateCheckIntervalMs = 600000;
constexpr unsigned int kUpdateRestartCountdownSeconds = 3600;

void LogStartup(ELogLevel level, std::string const& text)
{
    Logger::Write(Logger::STARTUP_LOG, level, text);
}

// A line for the operator's console as well as the start-up log.
void Announce(std::string const& text)
{
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_INFO, text);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool StartsWith(std::string const& text, char const* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool IsDirectory(std::string const& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Sector folders of the world folder: directories named "Sector_" plus at least one character.
template <typename Function> void ForEachSectorFolder(std::string const& worldFolder, Function function)
{
    FileList_t list(worldFolder.c_str());
    for (auto const& entry : list)
        if (entry.IsDirectory && entry.Name.size() > 7 && StartsWith(entry.Name, "Sector_"))
            function(worldFolder + entry.Name);
}

// Writes "info.dat" (format 1, the sector version) into a sector folder that has none.
void WriteSectorVersionIfMissing(std::string const& sectorFolder, uint64_t version)
{
    File_t file;
    if (file.Open(sectorFolder + "/info.dat", File_t::ACCESS_WRITE, 0, File_t::CREATE_NEW) != 0)
        return;
    uint8_t bytes[12];
    Network::Buffer_t cursor(bytes, sizeof bytes);
    cursor = Network::Serialize(cursor, uint32_t(1));
    cursor = Network::Serialize(cursor, version);
    unsigned int done = 0;
    file.Write(bytes, sizeof bytes, done);
}

// Parses one "server.info" record. False, with a reason, when it is damaged.
bool ParseServerInfo(std::vector<uint8_t> const& bytes, WorldStartValues_t& values, std::string& reason)
{
    Network::CBuffer_t cursor(bytes);
    uint32_t version = 0;
    if (bytes.size() < 4)
    {
        reason = "it holds " + std::to_string(bytes.size()) + " bytes, fewer than a record version";
        return false;
    }
    cursor = Network::Deserialize(cursor, version);
    if (version == 0 || version > kServerInfoVersion)
    {
        reason = "its record version " + std::to_string(version) + " is unknown";
        return false;
    }
    if (cursor.m_Size < kServerInfoBodyLength[version])
    {
        reason = "record version " + std::to_string(version) + " needs " +
                 std::to_string(kServerInfoBodyLength[version]) + " bytes after the version, the file has " +
                 std::to_string(cursor.m_Size);
        return false;
    }

    WorldStartValues_t read;
    read.WorldVersion = PACKED_PATCH_VERSION;
    cursor = Network::Deserialize(cursor, read.NextNpcId);
    cursor = Network::Deserialize(cursor, read.UniverseTimeMs);
    if (version >= 2)
        cursor = Network::Deserialize(cursor, read.Seed);
    if (version >= 3)
        cursor = Network::Deserialize(cursor, read.NextQuestSpawnId);
    if (version >= 4)
        cursor = Network::Deserialize(cursor, read.WorldVersion);
    if (version >= 5)
        cursor = Network::Deserialize(cursor, read.NextDroppedItemId);
    if (version >= 6)
        cursor = Network::Deserialize(cursor, read.NextInstanceId);
    if (version >= 7)
    {
        std::copy_n(cursor.m_Data, read.P2PServerLoginID.size(), read.P2PServerLoginID.begin());
        cursor = Network::CBuffer_t(cursor.m_Data + 64, cursor.m_Size - 64);
    }
    if (version >= 8)
        cursor = Network::Deserialize(cursor, read.ServerIdCounter);
    if (version <= kLastServerInfoWithoutProgramVersion)
        read.WorldVersion = 0;
    values = read;
    return true;
}

// Reads a whole small file into `bytes` (at most `limit` bytes). 0 on success, 2 when it
// cannot be opened, 30 when it is larger than the limit or cannot be read.
int ReadSmallFile(std::string const& path, size_t limit, std::vector<uint8_t>& bytes)
{
    File_t file;
    int const result = file.Open(path, File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING);
    if (result != 0)
        return result;
    uint64_t const size = file.GetSize();
    if (size > limit)
        return FILE_RESULT_SHORT_TRANSFER;
    bytes.resize(size);
    unsigned int done = 0;
    if (size > 0 && file.Read(bytes.data(), static_cast<unsigned int>(size), done) != 0)
        return FILE_RESULT_SHORT_TRANSFER;
    return 0;
}

// Entries of a world folder that only an existing world has; their presence without usable
// globals means the world must not be started as a new one.
std::string FindWorldFile(std::string const& worldFolder)
{
    FileList_t list(worldFolder.c_str());
    for (auto const& entry : list)
    {
        std::string const& name = entry.Name;
        // A first start creates the "lock", "private", "planettypes" and "planettypes.dat" (and
        // "server.info.tmp") before its first save: a folder holding only those never held a world.
        if (entry.IsDirectory)
        {
            if (StartsWith(name, "Sector_"))
                return name;
            continue;
        }
        if (name == "server.info" || name == "server.info.backup" || name == "universeseed.info" ||
            name == "quests.dat" || name == "db.commit" ||
            (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0))
            return name;
    }
    return {};
}

// The first output of a standard mt19937_64 seeded with the current Unix time in seconds.
uint64_t TimeDerivedSeed()
{
    std::mt19937_64 engine(static_cast<uint64_t>(std::time(nullptr)));
    return engine();
}

bool LoadOrCreateServerPoolIds(std::string const& worldFolder)
{
    std::string const path = worldFolder + "private/serverpool.dat";
    uint8_t bytes[kServerPoolFileSize];
    File_t file;
    if (file.Open(path, File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING) == 0)
    {
        unsigned int done = 0;
        if (file.Read(bytes, sizeof bytes, done) != 0)
        {
            LogStartup(LOGLEVEL_ERROR, "\"private/serverpool.dat\" is shorter than 80 bytes; it is left as it is.");
            return false;
        }
        std::copy_n(bytes, 16, System::ServerPoolPublicID.begin());
        std::copy_n(bytes + 16, 64, System::ServerPoolPrivateID.begin());
        return true;
    }
    if (!GenerateSecureRandomBytes(System::ServerPoolPublicID.data(), System::ServerPoolPublicID.size()) ||
        !GenerateSecureRandomBytes(System::ServerPoolPrivateID.data(), System::ServerPoolPrivateID.size()))
    {
        LogStartup(LOGLEVEL_ERROR, "No cryptographic random bytes for the server-pool identifiers.");
        return false;
    }
    if (file.Open(path, File_t::ACCESS_READ_WRITE, 0, File_t::CREATE_NEW) != 0)
    {
        LogStartup(LOGLEVEL_ERROR, "Could not create \"private/serverpool.dat\".");
        return false;
    }
    std::copy(System::ServerPoolPublicID.begin(), System::ServerPoolPublicID.end(), bytes);
    std::copy(System::ServerPoolPrivateID.begin(), System::ServerPoolPrivateID.end(), bytes + 16);
    unsigned int done = 0;
    if (file.Write(bytes, sizeof bytes, done) != 0 || file.Flush() != 0)
    {
        file.Close();
        File_t::Delete(path); // a partial file would be refused on every later start
        LogStartup(LOGLEVEL_ERROR, "Could not write \"private/serverpool.dat\".");
        return false;
    }
    return true;
}

void RunSmtpTest(StartupOptions const& options)
{
    try
    {
        CSmtp mail;
        mail.SetSMTPServer(Settings::SMTP_Server, Settings::SMTP_Port, true);
        mail.SetSecurityType(Settings::SMTP_TLS ? USE_TLS : USE_SSL);
        mail.SetSenderMail(Settings::SMTP_Mail);
        mail.SetSubject("SMTP Test");
        mail.AddRecipient(options.TestSmtpMail, nullptr);
        mail.SetXPriority(3);
        mail.SetLogin(Settings::SMTP_User);
        mail.SetPassword(Settings::SMTP_Password);
        mail.SetSenderName("Quarnis Game Server");
        mail.AddMsgLine("Your SMTP settings are correct.");
        mail.Send();
    }
    catch (...)
    {
        std::fputs("SMTP test failed.\n", stdout);
        std::fflush(stdout);
    }
}

void ApplyWelcomeMessages(StartupOptions const& options)
{
    if (!options.WelcomeReplaced)
        return;
    System::ServerWelcomeMessage = options.WelcomeDefault;
    System::ServerWelcomeMessagesByLanguage.clear();
    for (auto const& [language, text] : options.WelcomeByLanguage)
        System::ServerWelcomeMessagesByLanguage.emplace(CaseInsensitiveString(language), text); // first one stays
}

void SetBuiltInWelcomeMessages()
{
    // The built-in texts point at the operator's forum; without a forum address they say
    // only the greeting.
    std::string const& forum = Settings::ForumAddress;
    System::ServerWelcomeMessage =
        forum.empty() ? "Welcome to Quarnis."
                      : "Welcome to Quarnis. Find the latest patch notes in the forums at " + forum + ".";
    System::ServerWelcomeMessagesByLanguage.clear();
    System::ServerWelcomeMessagesByLanguage[CaseInsensitiveString("de")] =
        forum.empty() ? "Willkommen in Quarnis."
                      : "Willkommen in Quarnis. Ihr könnt die neuesten Patchnotizen im Forum auf " + forum + " finden.";
}
} // namespace

// ---------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------

bool System::Initialize(int argc, char const** argv)
{
    // The start-up log exists before the world folder is known, so that the early refusals
    // reach it; Logger::Initialize keeps it.
    Logger::AddLogger(Logger::STARTUP_LOG, "startup-log.txt", false, 10000);
    // Refusals and warnings of start-up reach the operator's console too.
    Logger::SetEchoToStandardError(Logger::STARTUP_LOG, LOGLEVEL_WARNING);

    std::setlocale(LC_ALL, "en_US.UTF-8");
    SetBuiltInWelcomeMessages();
    mallopt(M_MMAP_THRESHOLD, 0x20000);
    mallopt(M_TRIM_THRESHOLD, 0x20000);
    MkDir("data/cache");

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    StartupOptions options;
    ParseCommandLineFirstPass(args, options);
    CommandLineArgs = options.CommandLineArgs;
    AutoUpdateUsePublicTest = options.UsePublicTestBranch;

    CPU_Count = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    MkDir("saves");

    std::string const& worldFolder = options.WorldFolder;
    int const made = MkDir(worldFolder);
    if ((made != 0 && made != FILE_RESULT_ALREADY_EXISTS) || !IsDirectory(worldFolder))
    {
        LogStartup(LOGLEVEL_ERROR, "Invalid world folder.");
        return false;
    }

    if (gLockFile.Open(worldFolder + "lock", File_t::ACCESS_READ, 0, File_t::OPEN_ALWAYS) != 0)
    {
        LogStartup(LOGLEVEL_ERROR, "A server is already running for the specified savegame.");
        return false;
    }

    AutoUpdate = true;
    ReadConfigXml(worldFolder + "config.xml", options);
    ParseCommandLineSecondPass(args, options);
    AutoUpdate = options.AutoUpdate;
    Player_t::DefaultGameMode = static_cast<int32_t>(options.GameMode);

    if (options.ServerName.size() > MAX_SERVER_NAME_LENGTH)
    {
        LogStartup(LOGLEVEL_ERROR, "Server name is too long: " + std::to_string(options.ServerName.size()) +
                                         " characters, but only " + std::to_string(MAX_SERVER_NAME_LENGTH) +
                                         " characters allowed).");
        return false;
    }

    Logger::Initialize(worldFolder);
    Settings::UpdateServerUrl = options.UpdateServerUrl;
    Settings::MirrorUrl = options.MirrorUrl;
    Settings::LoginServerHost = options.LoginServerHost;
    Settings::RelayListUrl = options.RelayListUrl;
    Settings::ForumAddress = options.ForumAddress;
    SetBuiltInWelcomeMessages();
    ApplyWelcomeMessages(options);
    std::set<std::string> admins = options.Admins;
    Settings::Initialize(worldFolder, options.ServerName, options.Port, options.MaxPlayers, options.SMTP_Server,
                         options.SMTP_User, options.SMTP_Password, options.SMTP_Mail, options.SMTP_TLS,
                         options.SMTP_Port, options.ForceIPv4, std::move(admins), options.AllowShuttleOnAllPlanets,
                         options.GenerateWorldAhead);
    // The command line is not logged: it may carry the mail password.
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_INFO,
                  "Starting \"" + options.ServerName + "\" with the world folder \"" + worldFolder +
                      "\": port " + std::to_string(options.Port) + ", player limit " +
                      std::to_string(options.MaxPlayers) + ", game mode " + std::to_string(options.GameMode) +
                      ", online mode " + std::to_string(options.OnlineMode) +
                      ", self-update off (not built yet; \"AutoUpdate\" has no effect).");

    {
        File_t marker;
        if (marker.Open("first_initialization", File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING) == 0)
        {
            marker.Close();
            UpdateToNewVersion(false, true, AutoUpdateUsePublicTest, CommandLineArgs);
            AutoUpdate = false;
            LogStartup(LOGLEVEL_INFO, "\"first_initialization\" found: the installation is being completed.");
            return false;
        }
    }
    if (AutoUpdate && UpdateToNewVersion(false, false, AutoUpdateUsePublicTest, CommandLineArgs))
    {
        AutoUpdate = false;
        LogStartup(LOGLEVEL_INFO, "An update is being installed.");
        return false;
    }

    XmlModification::Initialize();

    WorldStartValues_t world;
    std::string reason;
    switch (ReadWorldGlobals(worldFolder, world, reason))
    {
    case EWorldGlobalsRead::Refused:
        LogStartup(LOGLEVEL_ERROR, reason);
        return false;
    case EWorldGlobalsRead::FromBackup:
        LogStartup(LOGLEVEL_WARNING, reason);
        break;
    case EWorldGlobalsRead::New:
        world.Seed = options.HasSeed ? options.Seed : TimeDerivedSeed();
        // What an earlier first start wrote before it was stopped short of its first save
        // belongs to no world yet and may be cut short: it is made again.
        File_t::Delete(worldFolder + "planettypes.dat");
        File_t::Delete(worldFolder + "server.info.tmp");
        break;
    case EWorldGlobalsRead::Loaded:
        break;
    }
    // Saves before the upgrades below keep the version the world was read with.
    WorldVersionToSave = world.WorldVersion;
    {
        LOCK lock(SaveGlobalsMutex, INFINITE);
        P2PServerLoginID = world.P2PServerLoginID;
    }

    MkDir(worldFolder + "private");
    if (options.UseServerPool && !LoadOrCreateServerPoolIds(worldFolder))
        return false;

    std::vector<std::map<uint32_t, uint32_t>> versions;
    if (!UpdateSaveFile(world.WorldVersion, versions))
        return false;

    Universe::Initialize(world.UniverseTimeMs, world.Seed, std::move(versions));
    NPC_t::Initialize(world.NextNpcId);
    DroppedItem_t::Initialize(world.NextDroppedItemId);
    VehicleType::Initialize();
    Terrain::Initialize(world.NextQuestSpawnId);
    TerrainInstance::Initialize(world.NextInstanceId);

    CanSave = true;
    std::string saveFailure;
    if (!ForceSave(&saveFailure))
    {
        LogStartup(LOGLEVEL_ERROR, "Could not save the world globals: " + saveFailure + ".");
        return false;
    }

    JobManager::Initialize();
    Buff::Initialize();
    TerrainEffectType::Initialize();
    LootTable::Initialize();
    TickManager::Initialize();

    if (!Talent_t::Initialize())
        LogStartup(LOGLEVEL_ERROR, "Could not initialize talents.");
    AbilityLoader::Initialize();
    Talent_t::Initialize2();
    ItemManager::Initialize1();
    Player_t::Initialize(world.ServerIdCounter);
    Profession::Initialize();
    SpaceShipType::Initialize();
    if (!Planet::Initialize())
        LogStartup(LOGLEVEL_ERROR, "Could not initialize biomes or planet types.");

    std::vector<std::function<void()>> deferredSpeciesSteps;
    if (!Species::Initialize(deferredSpeciesSteps))
        LogStartup(LOGLEVEL_ERROR, "Could not initialize species.");
    if (!AI_Base::Initialize())
        LogStartup(LOGLEVEL_ERROR, "Could not initialize AI.");
    Achievement::Initialize();
    Faction::Initialize();
    ItemManager::Initialize2();
    PlanetTerrain::InitializeStatic();

    SharedPointer<TerrainObjectGenerator> generator = MakeShared(new TerrainObjectGenerator(nullptr));
    for (auto const& step : deferredSpeciesSteps)
        step();
    QueueThreadMemory_t::InitializeOnThread(generator.Get(), QUEUE_PRIORITY_0);

    if (!Quest::Initialize())
        LogStartup(LOGLEVEL_ERROR, "Could not initialize quests.");
    // Tables in older row layouts are rewritten, all or nothing; a copy left by an interrupted
    // upgrade is put back first. A failure stops start-up with the store's message.
    {
        std::string failure;
        if (!Database::RecoverUpgrade(world.WorldVersion, &failure) ||
            !Database::UpdateVersion(world.WorldVersion, &failure))
        {
            LogStartup(LOGLEVEL_ERROR, "Could not upgrade the world database: " + failure +
                                           " The world is left as it was before the upgrade.");
            return false;
        }
    }
    if (world.WorldVersion <= kLastVersionWithOldNpcFiles)
        DeleteOldNpcFiles(worldFolder);
    // A journal or table that cannot be used stops start-up; its files stay as they are.
    try
    {
        Database::Initialize();
    }
    catch (std::exception const& error)
    {
        LogStartup(LOGLEVEL_ERROR, std::string("Could not open the world database: ") + error.what());
        return false;
    }
    // Every upgrade has run and the tables are open: the world is now of this version.
    // The copy of the upgraded tables goes only once the raised version is stored.
    if (WorldVersionToSave.exchange(PACKED_PATCH_VERSION) != PACKED_PATCH_VERSION && SaveGlobals())
        Database::FinishUpgrade();

    {
        LuaPluginManager plugins;
        plugins.OnInitialization();
    }

    QueueThreadCountPerPriority = 5 * CPU_Count < 8 ? 1 : (5 * CPU_Count) / 4;

    std::function<void()> const tickThreadStart = [generator]() {
        QueueThreadMemory_t::InitializeOnThread(generator.Get(), QUEUE_PRIORITY_0);
    };
    TickManagers[TickEvent::Fast] = new TickManager(5, THREAD_PRIORITY_REALTIME, tickThreadStart);
    TickManagers[TickEvent::Slow] = new TickManager(100, 2, tickThreadStart);

    JobManager::StartWorkers(static_cast<uint32_t>(QueueThreadCountPerPriority), generator);

    if (options.OnlineMode != 0)
        LogStartup(LOGLEVEL_WARNING, "Online mode " + std::to_string(options.OnlineMode) +
                                         ": the login service is not available in this build; players log in "
                                         "locally.");
    if (!NetworkClass::Initialize(options.PortForwarding, static_cast<EOnlineMode>(options.OnlineMode),
                                  options.WaitForPort))
    {
        LogStartup(LOGLEVEL_ERROR, "Could not initialize network.");
        return false;
    }

    if (!options.TestSmtpMail.empty())
        RunSmtpTest(options);

    NetworkClass::StartClientThreads();

    if (AutoUpdate)
    {
        auto check = MakeShared<::TickEvent>(new TickEventLambda(
            false, kUpdateCheckIntervalMs, -1,
            [](::TickEvent const&, TIME) {
                if (UpdateToNewVersion(true, false, AutoUpdateUsePublicTest, CommandLineArgs))
                    Shutdown(kUpdateRestartCountdownSeconds, RestartForUpdate);
                return true;
            },
            nullptr));
        AddTickEvent(check, TickEvent::Slow, nullptr, 0);
    }

    JobManager::AddNewJob(QUEUE_PRIORITY_3, MakeShared<QueueJob>(new QueueJobLambda(&Quest::DoAutomaticQuestGeneration)));

    uint16_t const port = Settings::Port;
    Announce("Server \"" + options.ServerName + "\" is ready: game port " + std::to_string(port) +
             " (TCP, TLS), administrator port " + std::to_string(uint32_t(port) + 1) +
             " (TCP, TLS), server queries on UDP port " + std::to_string(port) + "; every port listens on all " +
             (Settings::ForceIPv4 ? "IPv4 interfaces." : "interfaces, IPv4 and IPv6."));
    return true;
}

void System::Run()
{
    while (m_Shutdown.load() == 0)
    {
        while (AcceptClients())
        {
        }
        Sleep(50);
    }
}

// ---------------------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------------------

void System::Shutdown(unsigned int seconds, EShutdown kind)
{
    LOCK lock(ShutdownTickEventMutex, INFINITE);
    if (ShutdownTickEvent)
        return;
    ShutdownTickEvent = MakeShared<::TickEvent>(new TickEventShutdown(seconds, kind));
    AddTickEvent(ShutdownTickEvent, TickEvent::Slow, nullptr, 0);
}

void System::Shutdown()
{
    ForceShutdown = true;
    // Client threads, handshake threads, the waiting queue and the UDP thread, in that order.
    NetworkClass::ShutdownStatic();

    JobManager::JoinWorkers();

    for (auto type : {TickEvent::Fast, TickEvent::Slow})
    {
        TickManager* manager;
        {
            LOCK lock(TickManagersMutex, INFINITE);
            manager = TickManagers[type].exchange(nullptr);
        }
        delete manager;
    }

    ForceSave();

    while (NumThreadsToWaitForOnShutdown.load() != 0)
        Sleep(100);

    Announce("Server stopped.");
    // The logs are written last, after the final save, while the world is still ours.
    Logger::Shutdown();
    gLockFile.Close();

    if (AutoUpdate)
        UpdateToNewVersion(false, false, AutoUpdateUsePublicTest, CommandLineArgs);
    else if (m_Shutdown.load() == 2)
    {
        std::vector<std::string> arguments{"--restart"};
        arguments.insert(arguments.end(), CommandLineArgs.begin(), CommandLineArgs.end());
        CreateProcess(ServerUpdaterFile, arguments);
    }
}

// ---------------------------------------------------------------------------------------
// Tick events
// ---------------------------------------------------------------------------------------

bool System::AddTickEvent(SharedPointer<::TickEvent> const& event, TickEvent::Type type, TIME const* start,
                          uint64_t alignmentMs)
{
    if (type >= 2)
        return false;
    SHAREDLOCK lock(TickManagersMutex, INFINITE);
    TickManager* manager = TickManagers[type].load();
    if (!manager)
        return false;
    manager->AddEvent(event, start ? *start : GetHighPrecisionTime(), alignmentMs / manager->GetTickLength());
    return true;
}

std::string const& System::GetServerWelcomeMessage(std::string const& language)
{
    auto found = ServerWelcomeMessagesByLanguage.find(CaseInsensitiveString(language));
    return found != ServerWelcomeMessagesByLanguage.end() ? found->second : ServerWelcomeMessage;
}

// ---------------------------------------------------------------------------------------
// World globals
// ---------------------------------------------------------------------------------------

EWorldGlobalsRead System::ReadWorldGlobals(std::string const& worldFolder, WorldStartValues_t& values,
                                           std::string& reason)
{
    values = WorldStartValues_t();
    values.WorldVersion = PACKED_PATCH_VERSION;

    std::string mainProblem;
    std::vector<uint8_t> bytes;
    int const mainResult = ReadSmallFile(worldFolder + "server.info", 4096, bytes);
    if (mainResult == 0)
    {
        if (ParseServerInfo(bytes, values, mainProblem))
            return EWorldGlobalsRead::Loaded;
        mainProblem = "\"server.info\" is damaged (" + mainProblem + ")";
    }
    else if (mainResult == FILE_RESULT_LOCK_REFUSED)
        mainProblem = "\"server.info\" is locked by another process";
    else if (mainResult == FILE_RESULT_OPEN_FAILED && !File_t::Exists(worldFolder + "server.info"))
        mainProblem = "\"server.info\" is missing";
    else
        mainProblem = "\"server.info\" cannot be read";

    // A save interrupted between its steps, or a damaged file: the backup holds the last
    // globals that were complete.
    std::string backupProblem;
    bytes.clear();
    int const backupResult = ReadSmallFile(worldFolder + "server.info.backup", 4096, bytes);
    if (backupResult == 0)
    {
        WorldStartValues_t backup;
        if (ParseServerInfo(bytes, backup, backupProblem))
        {
            values = backup;
            reason = mainProblem + "; the world globals are read from \"server.info.backup\".";
            return EWorldGlobalsRead::FromBackup;
        }
        backupProblem = "\"server.info.backup\" is damaged (" + backupProblem + ")";
    }

    if (mainResult == FILE_RESULT_OPEN_FAILED && backupResult == FILE_RESULT_OPEN_FAILED &&
        !File_t::Exists(worldFolder + "server.info") && !File_t::Exists(worldFolder + "server.info.backup"))
    {
        // A save stopped between writing its new record and renaming it into place: the record
        // is whole (it is complete before the rename is tried), so it is the globals.
        std::string const temporary = worldFolder + "server.info.tmp";
        std::string temporaryProblem;
        bytes.clear();
        if (ReadSmallFile(temporary, 4096, bytes) == 0 && ParseServerInfo(bytes, values, temporaryProblem))
        {
            if (!File_t::Move(temporary, worldFolder + "server.info", false))
            {
                reason = "\"server.info\" is missing and \"server.info.tmp\" cannot be renamed to it.";
                return EWorldGlobalsRead::Refused;
            }
            if (int fd = ::open(worldFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
            {
                ::fsync(fd);
                ::close(fd);
            }
            return EWorldGlobalsRead::Loaded;
        }
        values = WorldStartValues_t();
        values.WorldVersion = PACKED_PATCH_VERSION;
    }
    if (mainResult == FILE_RESULT_OPEN_FAILED && backupResult == FILE_RESULT_OPEN_FAILED)
    {
        std::string const worldFile = FindWorldFile(worldFolder);
        if (worldFile.empty())
            return EWorldGlobalsRead::New;
        reason = "\"server.info\" and \"server.info.backup\" are missing, but the world folder holds world files "
                 "(\"" + worldFile + "\"). The server does not start a new world over them.";
        return EWorldGlobalsRead::Refused;
    }
    reason = mainProblem + (backupProblem.empty() ? std::string() : "; " + backupProblem) +
             ". The server does not start a new world over them.";
    values = WorldStartValues_t();
    values.WorldVersion = PACKED_PATCH_VERSION;
    return EWorldGlobalsRead::Refused;
}

std::array<unsigned char, 64> System::GetP2PServerLoginID()
{
    LOCK lock(SaveGlobalsMutex, INFINITE);
    return P2PServerLoginID;
}

void System::SetP2PServerLoginID(std::array<unsigned char, 64> const& id)
{
    {
        LOCK lock(SaveGlobalsMutex, INFINITE);
        P2PServerLoginID = id;
    }
    SaveGlobals();
}

bool System::SaveGlobals(std::string* failure)
{
    if (!CanSave.load())
        return true;
    LOCK lock(SaveGlobalsMutex, INFINITE);

    std::string const& folder = Settings::GetWorldFolder();
    std::string const path = folder + "server.info";
    std::string const temporary = path + ".tmp";

    uint8_t record[kServerInfoSize];
    Network::Buffer_t cursor(record, sizeof record);
    cursor = Network::Serialize(cursor, kServerInfoVersion);
    cursor = Network::Serialize(cursor, NPC_t::IdCounter.load());
    cursor = Network::Serialize(cursor, Universe::GetCurrentTimeMs());
    cursor = Network::Serialize(cursor, Universe::Seed);
    cursor = Network::Serialize(cursor, Terrain::CurrentQuestSpawnID.load());
    cursor = Network::Serialize(cursor, WorldVersionToSave.load());
    cursor = Network::Serialize(cursor, DroppedItem_t::IdCounter.load());
    cursor = Network::Serialize(cursor, TerrainInstance::CurrentInstanceID.load());
    std::copy(P2PServerLoginID.begin(), P2PServerLoginID.end(), cursor.m_Data);
    cursor = Network::Buffer_t(cursor.m_Data + 64, cursor.m_Size - 64);
    cursor = Network::Serialize(cursor, Player_t::ServerIdCounter.load());

    auto const describe = [](char const* what, std::string const& name, int result) {
        return std::string(what) + " \"" + name + "\" (" +
               (result > 0 ? std::string(std::strerror(result)) : "result " + std::to_string(result)) + ")";
    };
    std::string problem;

    // The new record is complete on disk before it replaces the old one, so a crash at any
    // step leaves either the old or the new globals in "server.info".
    {
        File_t file;
        int result = file.Open(temporary, File_t::ACCESS_WRITE, 0, File_t::CREATE_ALWAYS);
        if (result != 0)
            problem = describe("cannot create", temporary, result);
        else
        {
            unsigned int done = 0;
            errno = 0;
            result = file.Write(record, sizeof record, done);
            if (result != 0 || done != sizeof record)
                problem = describe("cannot write", temporary, result == FILE_RESULT_SHORT_TRANSFER && errno ? errno : result);
            else if ((result = file.Flush()) != 0)
                problem = describe("cannot sync", temporary, result);
        }
    }
    if (problem.empty() && !File_t::Move(temporary, path, true))
        problem = describe("cannot rename", temporary, errno);
    if (!problem.empty())
    {
        File_t::Delete(temporary);
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "Could not save the world globals; \"server.info\" keeps its previous contents.");
    }
    else
    {
        File_t::Delete(path + ".backup");
        // Make the rename itself durable.
        if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0)
        {
            if (::fsync(fd) != 0)
                problem = describe("cannot sync the world folder", folder, errno);
            ::close(fd);
        }
    }

    // Written once, by the first save; a first save that cannot write it whole fails.
    std::string const seedPath = folder + "universeseed.info";
    File_t seedFile;
    if (seedFile.Open(seedPath, File_t::ACCESS_WRITE, 0, File_t::CREATE_NEW) == 0)
    {
        uint8_t seed[8];
        Network::Serialize(Network::Buffer_t(seed, sizeof seed), Universe::Seed);
        unsigned int done = 0;
        errno = 0;
        int result = seedFile.Write(seed, sizeof seed, done);
        if (result == 0 && done == sizeof seed)
            result = seedFile.Flush();
        else if (result == 0 || (result == FILE_RESULT_SHORT_TRANSFER && errno))
            result = errno ? errno : FILE_RESULT_SHORT_TRANSFER;
        seedFile.Close();
        if (result != 0)
        {
            File_t::Delete(seedPath);
            if (problem.empty())
                problem = describe("cannot write", seedPath, result);
        }
    }
    if (!problem.empty() && failure)
        *failure = problem;
    return problem.empty();
}

bool System::ForceSave(std::string* failure)
{
    if (!CanSave.load())
        return true;
    bool const saved = SaveGlobals(failure);
    Quest::ForceSave();
    Player_t::ForceSave();
    Universe::ForceSave();
    SpaceShip::ForceSave();
    TerrainInstance::Save();

    if (Universe::SectorVersions.empty())
        return saved;
    uint64_t const newest = Universe::SectorVersions.size() - 1;
    ForEachSectorFolder(Settings::GetWorldFolder(),
                        [newest](std::string const& sector) { WriteSectorVersionIfMissing(sector, newest); });
    return saved;
}

// ---------------------------------------------------------------------------------------
// World-folder upgrades
// ---------------------------------------------------------------------------------------

namespace
{
// Parses "planettypes.dat". Every count is bounded by the bytes that remain; a file cut
// short, an empty version or an impossible count is damage. Bytes after the last version
// are ignored (an append cut short by a crash leaves them, and the next append overwrites
// them). `end` receives the offset just after the last version.
bool ParsePlanetTypes(std::vector<uint8_t> const& bytes, std::vector<std::map<uint32_t, uint32_t>>& versions,
                      uint64_t& end, std::string& reason)
{
    if (bytes.size() < kPlanetTypesHeaderSize)
    {
        reason = "it holds " + std::to_string(bytes.size()) + " bytes, fewer than its header";
        return false;
    }
    Network::CBuffer_t cursor(bytes);
    uint32_t format = 0;
    uint64_t count = 0;
    cursor = Network::Deserialize(cursor, format);
    cursor = Network::Deserialize(cursor, count);
    if (count > cursor.m_Size / 4)
    {
        reason = "it announces " + std::to_string(count) + " versions in " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    versions.assign(count, {});
    for (uint64_t i = 0; i < count; ++i)
    {
        uint32_t entries = 0;
        if (cursor.m_Size < 4)
        {
            reason = "version " + std::to_string(i) + " is cut short";
            return false;
        }
        cursor = Network::Deserialize(cursor, entries);
        if (entries == 0)
        {
            reason = "version " + std::to_string(i) + " is empty";
            return false;
        }
        if (entries > cursor.m_Size / 8)
        {
            reason = "version " + std::to_string(i) + " announces " + std::to_string(entries) +
                     " entries but the file ends before them";
            return false;
        }
        for (uint32_t e = 0; e < entries; ++e)
        {
            uint32_t file = 0, fileVersion = 0;
            cursor = Network::Deserialize(cursor, file);
            cursor = Network::Deserialize(cursor, fileVersion);
            versions[i].emplace(file, fileVersion); // a repeated file number keeps its first version
        }
    }
    end = bytes.size() - cursor.m_Size;
    return true;
}

void SerializeHeader(uint8_t (&header)[kPlanetTypesHeaderSize], uint64_t count)
{
    Network::Buffer_t cursor(header, sizeof header);
    cursor = Network::Serialize(cursor, kPlanetTypesFormat);
    Network::Serialize(cursor, count);
}
} // namespace

bool System::UpdateSaveFile(uint32_t worldVersion, std::vector<std::map<uint32_t, uint32_t>>& versions)
{
    std::string const& folder = Settings::GetWorldFolder();
    std::string const storePath = folder + "planettypes.dat";
    std::string const currentCopy = folder + "planettypes/0_6.xml";

    if (worldVersion <= kLastVersionWithoutPlanetTypeStore)
    {
        // Worlds older than the store were generated with planet-type version 0.
        MkDir(folder + "planettypes");
        File_t::Copy("data/planettypes0.xml", folder + "planettypes/0_0.xml", true);
        File_t file;
        if (file.Open(storePath, File_t::ACCESS_WRITE, 0, File_t::OPEN_ALWAYS) == 0)
        {
            uint8_t bytes[24];
            Network::Buffer_t cursor(bytes, sizeof bytes);
            cursor = Network::Serialize(cursor, kPlanetTypesFormat);
            cursor = Network::Serialize(cursor, uint64_t(1));
            cursor = Network::Serialize(cursor, uint32_t(1));
            cursor = Network::Serialize(cursor, uint32_t(0));
            cursor = Network::Serialize(cursor, uint32_t(0));
            unsigned int done = 0;
            file.Write(bytes, sizeof bytes, done);
        }
        ForEachSectorFolder(folder, [](std::string const& sector) { WriteSectorVersionIfMissing(sector, 0); });
    }

    File_t store;
    uint64_t writePosition = kPlanetTypesHeaderSize;
    int const opened = store.Open(storePath, File_t::ACCESS_READ_WRITE, 0, File_t::OPEN_EXISTING);
    if (opened == 0)
    {
        uint64_t const size = store.GetSize();
        std::vector<uint8_t> bytes;
        std::string problem;
        if (size > kMaxPlanetTypesFileSize)
            problem = "it is " + std::to_string(size) + " bytes long";
        else
        {
            bytes.resize(size);
            unsigned int done = 0;
            if (size > 0 && store.Read(bytes.data(), static_cast<unsigned int>(size), done) != 0)
                problem = "it cannot be read";
            else
                ParsePlanetTypes(bytes, versions, writePosition, problem);
        }
        if (!problem.empty())
        {
            versions.clear();
            Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                          "\"planettypes.dat\" in the world folder is damaged (" + problem +
                              "). It is left as it is; the server does not start.");
            return false;
        }
    }
    else if (opened == FILE_RESULT_LOCK_REFUSED || File_t::Exists(storePath))
    {
        Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                      "\"planettypes.dat\" in the world folder cannot be opened; the server does not start.");
        return false;
    }
    else
    {
        versions.clear();
        if (store.Open(storePath, File_t::ACCESS_READ_WRITE, 0, File_t::CREATE_ALWAYS) == 0)
        {
            uint8_t header[kPlanetTypesHeaderSize];
            SerializeHeader(header, 0);
            unsigned int done = 0;
            store.Write(header, sizeof header, done);
        }
    }

    if (versions.empty() || versions.back() != kCurrentPlanetTypeVersion)
    {
        if (store.IsGood())
        {
            std::vector<uint8_t> bytes(4 + 8 * kCurrentPlanetTypeVersion.size());
            Network::Buffer_t cursor(bytes.data(), bytes.size());
            cursor = Network::Serialize(cursor, static_cast<uint32_t>(kCurrentPlanetTypeVersion.size()));
            for (auto const& [file, fileVersion] : kCurrentPlanetTypeVersion)
            {
                cursor = Network::Serialize(cursor, file);
                cursor = Network::Serialize(cursor, fileVersion);
            }
            unsigned int done = 0;
            // The new version is written before the header counts it, so a crash between
            // the two leaves the old list intact.
            if (store.MoveFilePointer(static_cast<long>(writePosition), File_t::FILE_BEGIN) == 0 &&
                store.Write(bytes.data(), static_cast<unsigned int>(bytes.size()), done) == 0 && store.Flush() == 0)
            {
                uint8_t header[kPlanetTypesHeaderSize];
                SerializeHeader(header, versions.size() + 1);
                if (store.MoveFilePointer(0, File_t::FILE_BEGIN) == 0)
                    store.Write(header, sizeof header, done);
                store.Flush();
            }
        }
        MkDir(folder + "planettypes");
        File_t::Copy("data/planettypes.xml", currentCopy, true);
        versions.push_back(kCurrentPlanetTypeVersion);
    }
    store.Close();

    if (!File_t::Exists(currentCopy))
        File_t::Copy("data/planettypes.xml", currentCopy, true);
    return true;
}

void System::DeleteOldNpcFiles(std::string const& worldFolder)
{
    std::deque<std::string> folders;
    for (auto const& entry : FileList_t(worldFolder.c_str()))
        if (entry.IsDirectory && StartsWith(entry.Name, "Sector"))
            folders.push_back(worldFolder + entry.Name);

    while (!folders.empty())
    {
        std::string const folder = std::move(folders.front());
        folders.pop_front();
        for (auto const& entry : FileList_t(folder.c_str()))
        {
            if (entry.IsDirectory)
            {
                if (!entry.Name.empty() && entry.Name[0] != '.')
                    folders.push_back(folder + "/" + entry.Name);
                continue;
            }
            size_t const dot = entry.Name.rfind('.');
            if (dot == std::string::npos)
                continue;
            std::string extension = entry.Name.substr(dot + 1);
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == "npcs")
                File_t::Delete(folder + "/" + entry.Name);
        }
    }
}

// The server process: start-up in a fixed order, the accept loop, the world globals file
// ("server.info") and the global save, the world-folder upgrades, the shutdown countdown
// and the orderly teardown. `System` has only static members.
//
// Threads: `Initialize` and `Shutdown()` run on the main thread. The flags are atomics and
// may be read anywhere; `SaveGlobals`, `ForceSave` and `Shutdown(seconds, kind)` may be
// called from any thread. `SaveGlobalsMutex` guards the login identifier and whole runs
// of `SaveGlobals`; `ShutdownTickEventMutex` guards the single countdown event;
// `TickManagersMutex` guards the two manager pointers against their removal at shutdown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/algorithms.h"
#include "common/crossplatform.h"
#include "common/mutex.h"

class TickEvent;
class TickManager;
class Player_t;
struct StartupOptions;

// The values "server.info" hands to the subsystems at start-up.
struct WorldStartValues_t
{
    uint32_t WorldVersion = 0;          // packed version of the program that last wrote the world
    uint64_t UniverseTimeMs = 0;
    uint64_t Seed = 0;
    uint64_t NextNpcId = 0;
    uint64_t NextDroppedItemId = 0;
    uint64_t NextInstanceId = 0;
    uint64_t NextQuestSpawnId = 0;
    uint64_t ServerIdCounter = 0;
    std::array<unsigned char, 64> P2PServerLoginID{};
};

// Result of reading the world globals of a world folder.
enum class EWorldGlobalsRead
{
    New,        // neither "server.info" nor a backup, and no world files: a new world
    Loaded,     // read from "server.info"
    FromBackup, // "server.info" missing or damaged; read from "server.info.backup"
    Refused,    // no usable globals but the folder holds world files: do not start
};

class System
{
public:
    enum EShutdown : int32_t
    {
        Stop = 0,
        Restart = 1,
        RestartForUpdate = 2,
    };

    struct TickEvent
    {
        enum Type : uint32_t
        {
            Fast = 0, // 5 ms ticks
            Slow = 1, // 100 ms ticks
        };
    };

    // Start-up; true when the server is ready to accept clients. On false the reason (if
    // any) is in "startup-log.txt".
    static bool Initialize(int argc, char const** argv);
    // The accept loop; returns when `m_Shutdown` is not 0.
    static void Run();
    // One pass of the accept loop; true when a connection was accepted.
    static bool AcceptClients();
    static void WaitListAdd(SharedPointer<Player_t> const& player);
    // The teardown; once, on the main thread, also after a failed start-up.
    static void Shutdown();
    // Starts the one countdown of this run; later requests are ignored.
    static void Shutdown(unsigned int seconds, EShutdown kind);

    // Both report whether "server.info" (and, on a first save, "universeseed.info") reached the
    // disk whole; `failure` receives the reason. Start-up stops when its first save fails.
    static bool SaveGlobals(std::string* failure = nullptr);
    static bool ForceSave(std::string* failure = nullptr);
    static void SetP2PServerLoginID(std::array<unsigned char, 64> const& id);
    static std::array<unsigned char, 64> GetP2PServerLoginID();

    // Brings the planet-type version store up to date and fills `versions` (empty on entry).
    // False when "planettypes.dat" is damaged: the file is left as it is and the reason is
    // logged; start-up must not go on.
    static bool UpdateSaveFile(uint32_t worldVersion, std::vector<std::map<uint32_t, uint32_t>>& versions);
    // Deletes every "*.npcs" below the folders of the world folder whose names begin with
    // "Sector", except inside folders whose names begin with ".".
    static void DeleteOldNpcFiles(std::string const& worldFolder);
    // Reads the world globals of `worldFolder` into `values` (left at their start values for a
    // new world); `reason` names what was wrong when the result is not Loaded or New.
    static EWorldGlobalsRead ReadWorldGlobals(std::string const& worldFolder, WorldStartValues_t& values,
                                              std::string& reason);

    // False when the type is not a manager or that manager does not exist.
    static bool AddTickEvent(SharedPointer<::TickEvent> const& event, TickEvent::Type type, TIME const* start,
                             uint64_t alignmentMs);

    static bool UpdateToNewVersion(bool background, bool alsoWhenEqual, bool publicTest,
                                   std::vector<std::string> const& arguments);

    static std::string const& GetServerWelcomeMessage(std::string const& language);

    static std::atomic<int32_t> m_Shutdown; // 0 running, 1 stop, 2 restart through the updater
    static std::atomic<bool> ForceShutdown;
    static std::atomic<bool> AutoUpdate;
    static bool AutoUpdateUsePublicTest;
    static std::atomic<bool> CanSave;
    static int32_t CPU_Count;
    static std::atomic<uint32_t> MaxNumThreadsToUse;
    static int32_t QueueThreadCountPerPriority;
    static std::atomic<uint64_t> NumThreadsToWaitForOnShutdown;
    static std::array<unsigned char, 16> ServerPoolPublicID;
    static std::array<unsigned char, 64> ServerPoolPrivateID;
    static std::array<unsigned char, 64> P2PServerLoginID; // guarded by SaveGlobalsMutex
    // The world version `SaveGlobals` writes into "server.info". Start-up keeps the version it
    // read there until every upgrade has run, so that a save in between does not mark an older
    // world current; then it becomes this program's version.
    static std::atomic<uint32_t> WorldVersionToSave;
    static MUTEX SaveGlobalsMutex;
    static std::atomic<TickManager*> TickManagers[2];
    static SharedMutex TickManagersMutex;
    static SharedPointer<::TickEvent> ShutdownTickEvent; // guarded by ShutdownTickEventMutex
    static MUTEX ShutdownTickEventMutex;
    static std::string ServerWelcomeMessage;
    static std::map<CaseInsensitiveString, std::string> ServerWelcomeMessagesByLanguage;
};

// The updater started for a restart, in the working directory.
extern std::string ServerUpdaterFile;
// The process arguments after the program name, without "--wait_for_port".
extern std::vector<std::string> CommandLineArgs;

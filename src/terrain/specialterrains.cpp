// Instanced terrains: the registry, the encounter file "encounters.dat" with its periodic save,
// and the deletion of instances that stood empty for an hour or expired in the database.
#include "terrain/specialterrains.h"

#include <filesystem>
#include <limits>

#include "characters/player.h"
#include "common/file.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "database/database.h"
#include "server/settings.h"
#include "server/system.h"
#include "server/tick.h"
#include "universe/universe.h"

std::atomic<uint64_t> TerrainInstance::CurrentInstanceID{0};
MUTEX TerrainInstance::InstancesMutex;
std::map<uint64_t, SharedPointer<TerrainInstance>> TerrainInstance::Instances;
std::function<bool(TerrainInstance const&, size_t, uint64_t, std::vector<uint8_t> const&)>
    TerrainInstance::ScenarioActionCanBeSaved;
std::function<size_t(TerrainInstance const&)> TerrainInstance::ScenarioPhaseCount;

namespace
{
MUTEX InstanceStripes[LockStripes::TerrainInstanceMutexCount];

void PutBig64(uint8_t* out, uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

uint64_t GetBig64(uint8_t const* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | in[i];
    return value;
}

// Whole-or-nothing transfers: a short read or write is a failure.
bool WriteBig64(FileBase_t& file, uint64_t value)
{
    uint8_t bytes[8];
    PutBig64(bytes, value);
    return WriteExact(file, bytes, 8);
}

bool ReadBig64(ReadOnlyFileBase_t& file, uint64_t& value)
{
    uint8_t bytes[8];
    if (!ReadExact(file, bytes, 8))
        return false;
    value = GetBig64(bytes);
    return true;
}

// Bytes from the position to the end of the file.
uint64_t BytesLeft(ReadOnlyFileBase_t const& file)
{
    int64_t const at = file.GetFilePointer();
    uint64_t const size = file.GetSize();
    return at < 0 || static_cast<uint64_t>(at) >= size ? 0 : size - static_cast<uint64_t>(at);
}

uint64_t NowSeconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
} // namespace

// ---- registry -------------------------------------------------------------------------------

void TerrainInstance::Initialize(uint64_t currentInstanceId)
{
    CurrentInstanceID.exchange(currentInstanceId);
    SharedPointer<::TickEvent> event = MakeShared<::TickEvent>(new TickEventLambda(
        false, SAVE_INTERVAL_MS, -1,
        [](::TickEvent const&, TIME) {
            Save();
            return true;
        },
        {}));
    System::AddTickEvent(event, System::TickEvent::Slow, nullptr, 0);
}

MUTEX& TerrainInstance::GetMutex(uint64_t id)
{
    return InstanceStripes[id & (LockStripes::TerrainInstanceMutexCount - 1)];
}

SharedPointer<TerrainInstance> TerrainInstance::Get(uint64_t id)
{
    LOCK lock(InstancesMutex);
    auto found = Instances.find(id);
    return found == Instances.end() ? SharedPointer<TerrainInstance>() : found->second;
}

void TerrainInstance::Add(SharedPointer<TerrainInstance> const& instance)
{
    if (!instance || instance->m_ID == Terrain::INVALID_INSTANCE_ID)
        return;
    LOCK lock(InstancesMutex);
    Instances[instance->m_ID] = instance;
}

void TerrainInstance::Remove(uint64_t id)
{
    SharedPointer<TerrainInstance> removed;
    {
        LOCK lock(InstancesMutex);
        auto found = Instances.find(id);
        if (found == Instances.end())
            return;
        // Destroyed outside the registry lock: its last release may run long.
        removed = std::move(found->second);
        Instances.erase(found);
    }
}

std::string TerrainInstance::GetFolder(uint64_t id)
{
    return Settings::GetWorldFolder() + "instance/" + std::to_string(id);
}

std::string TerrainInstance::GetEncountersFileName(uint64_t id)
{
    return GetFolder(id) + "/encounters.dat";
}

void TerrainInstance::Delete(uint64_t id)
{
    Database::DeleteInstance(id);
    std::error_code error;
    std::filesystem::remove_all(GetFolder(id), error);
    if (error)
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "Instance " + std::to_string(id) + ": folder not removed: " + error.message());
    Remove(id);
}

TerrainInstance::TerrainInstance() = default;
TerrainInstance::~TerrainInstance() = default;

TerrainInstance::TerrainInstance(uint64_t id, std::vector<SharedPointer<Encounter_t const>> const& encounters)
    : m_ID(id), m_TimeStamp(NowSeconds())
{
    m_Encounters.resize(encounters.size());
    for (size_t i = 0; i < encounters.size(); ++i)
    {
        m_Encounters[i].m_InstanceID = id;
        m_Encounters[i].m_Encounter = encounters[i];
    }
    LoadEncounters();
}

SharedPointer<Terrain> TerrainInstance::GetTerrain() const
{
    return Universe::GetTerrainIfExists(TerrainAddress_t{m_TerrainSector, m_TerrainObjectID});
}

bool TerrainInstance::RemovePlayer(SharedPointer<Player_t> const& player)
{
    if (!player)
        return false;
    return m_Players.erase(player->GetID()) != 0;
}

// ---- the encounter file ---------------------------------------------------------------------

bool TerrainInstance::SaveEncounters() const
{
    std::string const name = GetEncountersFileName(m_ID);
    std::string const backup = name + ".backup";
    std::error_code error;
    std::filesystem::create_directories(GetFolder(m_ID), error);
    bool const hadFile = File_t::Exists(name);
    if (hadFile && !File_t::Move(name, backup, true))
        return false;
    bool good;
    {
        File_t file;
        good = file.Open(name, File_t::ACCESS_WRITE, 0, File_t::CREATE_ALWAYS, File_t::FLAG_REGULAR_NO_FOLLOW) ==
               FILE_RESULT_SUCCESS;
        uint8_t version[4] = {0, 0, 0, static_cast<uint8_t>(ENCOUNTERS_FILE_VERSION)};
        good = good && WriteExact(file, version, 4);
        for (EncounterData_t const& encounter : m_Encounters)
            good = good && encounter.Save(file);
        size_t const phases = ScenarioPhaseCount ? ScenarioPhaseCount(*this) : 0;
        uint64_t const written = phases == 0 ? 0 : m_ScenarioProgress.size();
        good = good && WriteBig64(file, written) && WriteBig64(file, m_ScenarioValue);
        for (size_t phase = 0; good && phase < written; ++phase)
        {
            std::vector<std::pair<uint64_t, std::vector<uint8_t> const*>> entries;
            for (auto const& [key, data] : m_ScenarioProgress[phase])
                if (phase < phases && ScenarioActionCanBeSaved && ScenarioActionCanBeSaved(*this, phase, key, data))
                    entries.emplace_back(key, &data);
            good = good && WriteBig64(file, entries.size());
            for (auto const& [key, data] : entries)
                good = good && WriteBig64(file, key) && WriteBig64(file, data->size()) &&
                       WriteExact(file, data->data(), data->size());
        }
        // The new file reaches the disk before the backup that could replace it goes.
        good = good && file.Flush() == FILE_RESULT_SUCCESS;
    }
    if (good)
    {
        if (hadFile)
            File_t::Delete(backup);
        return true;
    }
    File_t::Delete(name);
    if (hadFile)
        File_t::Move(backup, name, true);
    return false;
}

void TerrainInstance::LoadEncounters()
{
    std::string const name = GetEncountersFileName(m_ID);
    std::string const backup = name + ".backup";
    // A backup left by an interrupted save is the last complete file.
    if (File_t::Exists(backup))
        File_t::Move(backup, name, true);
    File_t disk;
    if (disk.Open(name, File_t::ACCESS_READ, 1, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) !=
        FILE_RESULT_SUCCESS)
        return;
    MemoryFile_t file(disk);
    disk.Close();
    uint8_t versionBytes[4];
    unsigned int const version = ReadExact(file, versionBytes, 4) ? (unsigned(versionBytes[0]) << 24 |
                                                                   unsigned(versionBytes[1]) << 16 |
                                                                   unsigned(versionBytes[2]) << 8 | versionBytes[3])
                                                                : 0;
    for (EncounterData_t& encounter : m_Encounters)
    {
        if (BytesLeft(file) < EncounterData_t::RECORD_SIZE)
            break;
        encounter.Load(file, version);
    }
    if (version == 0)
        return;
    uint64_t phases = 0, value = 0;
    if (!ReadBig64(file, phases) || !ReadBig64(file, value))
        return;
    // A phase needs at least its count: more phases than 8-byte words left is a damaged file.
    for (uint64_t phase = 0; phase < phases && BytesLeft(file) >= 8; ++phase)
    {
        std::map<uint64_t, std::vector<uint8_t>>& progress = m_ScenarioProgress.emplace_back();
        uint64_t count = 0;
        if (!ReadBig64(file, count))
            count = 0;
        for (uint64_t entry = 0; entry < count; ++entry)
        {
            uint64_t key = 0, length = 0;
            if (!ReadBig64(file, key) || !ReadBig64(file, length))
                break;
            if (length > BytesLeft(file))
            {
                Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "\"" + name + "\": a scenario entry of " + std::to_string(length) +
                                               " bytes passes the end of the file; the rest is ignored");
                return;
            }
            std::vector<uint8_t> data(length);
            if (!ReadExact(file, data.data(), data.size()))
                return;
            progress.emplace(key, std::move(data));  // a repeated key keeps its first data
        }
    }
}

void TerrainInstance::Save()
{
    std::map<uint64_t, SharedPointer<TerrainInstance>> instances;
    {
        LOCK lock(InstancesMutex);
        instances = Instances;
    }
    uint64_t const now = NowSeconds();
    for (auto const& [id, instance] : instances)
    {
        LOCK stripe(GetMutex(id));
        instance->SaveEncounters();
        if (instance->m_TimeStamp + EMPTY_LIFETIME_SECONDS < now && instance->m_Players.empty())
            Delete(id);
    }
    for (uint64_t id : Database::GetExpiredInstances(static_cast<int64_t>(now) - EXPIRED_GRACE_SECONDS))
    {
        LOCK stripe(GetMutex(id));
        Delete(id);
    }
}

// Terrain globals: the record kinds, the ".globals" file (read at construction, written by
// Save) and the NPC-column set read from the ".chunk.npcs" file names.
#include "terrain/terrain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "characters/player.h"
#include "common/file.h"
#include "server/jobmanager.h"
#include "terrain/terrainobjectgenerator.h"
#include "universe/spaceobject.h"
#include "terrain/terrain_fileio.h"

namespace
{
using TerrainFileIo::MayDo;

uint64_t Left(Network::CBuffer_t const& in)
{
    return in.m_Size;
}

// A zero-terminated text; without a zero byte in what is left nothing is read.
bool ReadZeroText(Network::CBuffer_t& in, std::string& text)
{
    for (uint64_t i = 0; i < in.m_Size; ++i)
        if (in.m_Data[i] == 0)
        {
            text.assign(reinterpret_cast<char const*>(in.m_Data), i);
            in.m_Data += i + 1;
            in.m_Size -= i + 1;
            return true;
        }
    return false;
}

using TerrainFileIo::SyncFolder;

// The number that a ".chunk.npcs" name part spells: optional sign, digits up to the first
// other character; nothing read gives 0.
long ParseLeadingNumber(std::string const& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}
} // namespace

// ---- Record kinds ---------------------------------------------------------------------------------

void Terrain::Globals::Serialize(Network::DynamicBuffer_t& out) const
{
    Network::Serialize(out, uint8_t(m_Type), m_Key);
    SerializeInternal(out);
}

void Terrain::Globals::ReadIdentifierMap(Network::CBuffer_t& in, std::map<uint64_t, uint64_t>& map)
{
    uint64_t count = 0;
    if (!Network::TryDeserialize(in, count))
        return;
    // Each pair takes 16 bytes: a count that the bytes left cannot hold reads nothing.
    if (count == 0 || count > Left(in) / 16)
        return;
    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t key = 0, value = 0;
        if (!Network::TryDeserialize(in, key, value))
            return;
        map.emplace(key, value);
    }
}

void Terrain::Globals::WriteIdentifierMap(Network::DynamicBuffer_t& out, std::map<uint64_t, uint64_t> const& map)
{
    Network::Serialize(out, uint64_t(map.size()));
    for (auto const& [key, value] : map)
        Network::Serialize(out, key, value);
}

void Terrain::GlobalsAlreadyGeneratedQuests::Deserialize(Network::CBuffer_t& in)
{
    ReadIdentifierMap(in, m_Quests);
}

void Terrain::GlobalsAlreadyGeneratedQuests::SerializeInternal(Network::DynamicBuffer_t& out) const
{
    WriteIdentifierMap(out, m_Quests);
}

void Terrain::GlobalsAlreadyGeneratedPoIs::Deserialize(Network::CBuffer_t& in)
{
    uint32_t count = 0;
    if (!Network::TryDeserialize(in, count))
        return;
    // An entry needs at least its name's zero byte and its 8 count bytes: stop once the
    // bytes are used up instead of repeating a damaged count's worth of empty reads.
    for (uint32_t i = 0; i < count && Left(in) != 0; ++i)
    {
        std::string name;
        ReadZeroText(in, name);
        std::map<uint64_t, uint64_t> map;
        ReadIdentifierMap(in, map);
        auto const biome = Planet::Biomes.find(name);
        if (biome != Planet::Biomes.end())
            m_PoIs.emplace(&biome->second, std::move(map));
    }
}

void Terrain::GlobalsAlreadyGeneratedPoIs::SerializeInternal(Network::DynamicBuffer_t& out) const
{
    Network::Serialize(out, uint32_t(m_PoIs.size()));
    for (auto const& [biome, map] : m_PoIs)
    {
        Network::Serialize(out, biome != nullptr ? biome->m_Name : std::string());
        WriteIdentifierMap(out, map);
    }
}

void Terrain::GlobalsNPCTickCounter::Deserialize(Network::CBuffer_t& in)
{
    Network::TryDeserialize(in, m_Counter);
}

void Terrain::GlobalsNPCTickCounter::SerializeInternal(Network::DynamicBuffer_t& out) const
{
    Network::Serialize(out, m_Counter);
}

void GeneratedStructureGlobals_t::Deserialize(Network::CBuffer_t& in)
{
    uint32_t ignored = 0;
    uint64_t count = 0;
    if (!Network::TryDeserialize(in, ignored, count))
        return;
    if (count > in.m_Size)
        return;
    m_State.assign(in.m_Data, in.m_Data + count);
    in.m_Data += count;
    in.m_Size -= count;
}

void GeneratedStructureGlobals_t::SerializeInternal(Network::DynamicBuffer_t& out) const
{
    Network::Serialize(out, uint32_t(0), uint64_t(m_State.size()));
    out.m_Data.insert(out.m_Data.end(), m_State.begin(), m_State.end());
    out.m_Position = out.m_Data.size();
}

// ---- Reading ----------------------------------------------------------------------------------

SharedPointer<Terrain::Globals> Terrain::LoadGlobals(Network::CBuffer_t& in)
{
    if (in.m_Size <= 8)
        return SharedPointer<Globals>();
    uint8_t type = 0;
    uint64_t key = 0;
    Network::TryDeserialize(in, type, key);
    switch (type)
    {
    case Globals::TYPE_DUNGEON:
        return MakeShared<Globals>(new GeneratedDungeon::Globals(key));
    case Globals::TYPE_ALREADY_GENERATED_QUESTS:
        return MakeShared<Globals>(new GlobalsAlreadyGeneratedQuests());
    case Globals::TYPE_ALREADY_GENERATED_POIS:
        return MakeShared<Globals>(new GlobalsAlreadyGeneratedPoIs());
    case Globals::TYPE_VILLAGE:
        return MakeShared<Globals>(new GeneratedVillage::Globals(key));
    case Globals::TYPE_NPC_TICK_COUNTER:
        return MakeShared<Globals>(new GlobalsNPCTickCounter());
    default:
        return SharedPointer<Globals>();
    }
}

void Terrain::ReadGlobals(Network::CBuffer_t in, std::map<GlobalsKey_t, SharedPointer<Globals>>& globals)
{
    // Every record consumes at least its nine header bytes, so this ends.
    while (SharedPointer<Globals> global = LoadGlobals(in))
    {
        global->Deserialize(in);
        globals.emplace(GlobalsKey_t(global->m_Type, global->m_Key), global);
    }
}

void Terrain::GenerateTerrainGlobals()
{
    std::string const folder = GetSaveFilePath(INVALID_INSTANCE_ID);
    {
        FileList_t const list(folder.c_str());
        LOCK lock(m_NPCChunksMutex);
        for (FileList_t::FileDesc_t const& entry : list)
        {
            std::string const& name = entry.Name;
            std::string const suffix = ".chunk.npcs";
            if (entry.IsDirectory || name.size() < 12 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::size_t const u = name.find('_', 2);
            std::size_t const d = name.find('.');
            if (u == std::string::npos || u == 2 || d == std::string::npos || u + 3 >= d)
                continue;
            long const x = ParseLeadingNumber(name.substr(2, u - 2));
            long const z = ParseLeadingNumber(name.substr(u + 3, d - u - 3));
            m_NPCChunks.insert(VECTOR2<long, long>(x * 64, z * 64));
        }
    }

    LOCK globalsLock(m_GlobalsMutex, INFINITE);
    std::string const path = GetGlobalsFilePath();
    // A save that did not finish left the previous file as the backup.
    if (File_t::Exists(path + ".backup"))
        File_t::Move(path + ".backup", path, true);
    File_t file;
    if (file.Open(path, File_t::ACCESS_READ, 1, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) == 0)
    {
        MemoryFile_t const content(file);
        file.Close();
        std::vector<unsigned char> const& bytes = content.GetData();
        ReadGlobals(Network::CBuffer_t(bytes.data(), bytes.size()), m_Globals);
    }
    auto const counter = m_Globals.find(GlobalNpcTickCounterMapKey);
    if (counter != m_Globals.end())
        if (auto const* record = dynamic_cast<GlobalsNPCTickCounter const*>(counter->second.Get()))
            m_NPCTickCounter.store(record->m_Counter);
}

std::set<VECTOR2<long, long>> Terrain::GetNPCColumns()
{
    LOCK lock(m_NPCChunksMutex);
    return m_NPCChunks;
}

SharedPointer<Terrain::Globals> Terrain::GetGlobal(GlobalsKey_t const& key)
{
    LOCK lock(m_GlobalsMutex, INFINITE);
    auto const found = m_Globals.find(key);
    return found != m_Globals.end() ? found->second : SharedPointer<Globals>();
}

void Terrain::AddGlobal(SharedPointer<Globals> const& global)
{
    if (!global)
        return;
    bool isNew = false;
    {
        LOCK lock(m_GlobalsMutex, INFINITE);
        auto [entry, inserted] = m_Globals.emplace(GlobalsKey_t(global->m_Type, global->m_Key), global);
        if (!inserted)
            entry->second = global;
        isNew = inserted;
    }
    if (!global->ShouldSendToPlayer(isNew))
        return;
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
        return;
    JobManager::AddNewJob(QUEUE_PRIORITY_2, MakeShared<QueueJob>(new QueueJobLambda([self, global]() {
                              LOCK lock(self->m_PlayersMutex);
                              for (auto const* map : {&self->m_Players, &self->m_CachedPlayers})
                                  for (auto const& [id, weak] : *map)
                                      if (SharedPointer<Player_t> const player = weak.GetShared())
                                          global->SendToPlayer(player);
                          })));
}

// ---- Writing ----------------------------------------------------------------------------------

bool Terrain::WriteGlobalsFile()
{
    LOCK lock(m_GlobalsMutex, INFINITE);
    m_Globals[GlobalNpcTickCounterMapKey] = MakeShared<Globals>(new GlobalsNPCTickCounter(m_NPCTickCounter.load()));

    std::string const path = GetGlobalsFilePath();
    std::string const backup = path + ".backup";
    bool const hadFile = File_t::Exists(path);
    // The previous file waits as the backup; if it cannot be moved aside it stays as it is.
    if (hadFile && !(MayDo(EColumnFileIo::Rename) && File_t::Move(path, backup, false)))
        return false;

    bool written = false;
    {
        File_t file;
        if (MayDo(EColumnFileIo::Write) &&
            file.Open(path, File_t::ACCESS_WRITE, 0, File_t::CREATE_ALWAYS, File_t::FLAG_REGULAR_NO_FOLLOW) == 0)
        {
            written = true;
            for (auto const& [key, global] : m_Globals)
            {
                Network::DynamicBuffer_t buffer;
                global->Serialize(buffer);
                unsigned done = 0;
                if (!MayDo(EColumnFileIo::Write) ||
                    file.Write(buffer.m_Data.data(), unsigned(buffer.m_Data.size()), done) != 0 ||
                    done != buffer.m_Data.size())
                {
                    written = false;
                    break;
                }
            }
            // The new file must be on disk before the only other copy goes.
            written = written && MayDo(EColumnFileIo::Sync) && file.FlushData() == 0;
            file.Close();
        }
    }
    std::size_t const slash = path.rfind('/');
    written = written && SyncFolder(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    if (written)
    {
        if (hadFile)
            File_t::Delete(backup);
        return true;
    }
    // The previous state comes back: the old file, or no file when there was none.
    if (hadFile)
        File_t::Move(backup, path, true);
    else
        File_t::Delete(path);
    return false;
}

// The column file "x_<X>_z_<Z>.chunk" and its ".npcs" companion: writer, reader and the backup
// protocol. Layout (all numbers big-endian):
//   header   "chunksav" (8), version (4, 6 when written), tick stamp (8), flags (4, bit 0: body)
//   body     per chunk k = 0..31: n, n edits of 10 bytes; m, m cells of 7 bytes (x, y, z, value)
//            placed models: count, then per model a 64-byte head (position 24, item 8, flags 8,
//            stored-items length 8, additional-data length 8, quest entries 8), the two byte
//            runs and the quest entries (quest 8, items 8, objective 2, relation 2, text length 2,
//            text, items of 20 bytes: chance 8, item 8, count 2, flags 2)
//            per phase part: per chunk own edits (n, n x 10); changed generated models: count,
//            then per model a 48-byte head (position, flags, two lengths) and the two byte runs
//   companion version (4, 10 when written), NPC count (4), dropped-item count (4, version > 4),
//            vehicle count (4, version > 7), then the records of the three kinds in that order
// Older versions carry less (see the head sizes in ParseBody). A save keeps the previous file as
// ".backup" until the new file, its companion and their folder are synced; a reader first moves a
// leftover backup back, so an interrupted save leaves the previous content.
#include "terrain/terrain.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "common/file.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "content/items.h"
#include "content/model.h"
#include "server/settings.h"
#include "terrain/terrain_fileio.h"

Terrain::ColumnFileIoHook_t Terrain::ColumnFileIoHook = nullptr;

namespace
{
constexpr char cMagic[8] = {'c', 'h', 'u', 'n', 'k', 's', 'a', 'v'};
constexpr uint32_t cColumnFileVersion = 6;
constexpr uint32_t cCompanionVersion = 10;
constexpr unsigned cReadPiece = 4096;

using TerrainFileIo::MayDo;

bool WriteAll(File_t& file, std::vector<uint8_t> const& bytes)
{
    return MayDo(Terrain::EColumnFileIo::Write) && WriteExact(file, bytes.data(), bytes.size());
}

bool SyncFile(File_t& file)
{
    return MayDo(Terrain::EColumnFileIo::Sync) && file.FlushData() == 0;
}

using TerrainFileIo::SyncFolder;

bool Rename(std::string const& from, std::string const& to)
{
    return MayDo(Terrain::EColumnFileIo::Rename) && File_t::Move(from, to, true);
}

bool Remove(std::string const& path)
{
    return MayDo(Terrain::EColumnFileIo::Remove) && File_t::Delete(path);
}

// A cursor over the file bytes; every read is all or nothing.
struct Reader_t
{
    uint8_t const* m_Data;
    std::size_t m_Left;

    template<class... T>
    bool Read(T&... values)
    {
        Network::CBuffer_t in(m_Data, m_Left);
        if (!Network::TryDeserialize(in, values...))
            return false;
        m_Data = in.m_Data;
        m_Left = in.m_Size;
        return true;
    }
    // Takes n bytes only when all are there; otherwise leaves the cursor.
    bool Take(uint64_t n, std::vector<uint8_t>& out)
    {
        if (n > m_Left)
            return false;
        out.assign(m_Data, m_Data + n);
        m_Data += n;
        m_Left -= n;
        return true;
    }
};

Terrain::EditedBlock_t ReadEdit(Reader_t& in)
{
    Terrain::EditedBlock_t edit;
    in.Read(edit.m_Value, edit.m_Start[0], edit.m_Start[1], edit.m_Start[2], edit.m_Extent[0], edit.m_Extent[1],
            edit.m_Extent[2]);
    return edit;
}

void WriteEdits(Network::DynamicBuffer_t& out, Terrain::EditList_t const& edits)
{
    Network::Serialize(out, uint32_t(edits.size()));
    for (Terrain::EditedBlock_t const& edit : edits)
        Network::Serialize(out, edit.m_Value, edit.m_Start[0], edit.m_Start[1], edit.m_Start[2], edit.m_Extent[0],
                           edit.m_Extent[1], edit.m_Extent[2]);
}

void AppendBytes(Network::DynamicBuffer_t& out, std::vector<uint8_t> const& bytes)
{
    out.m_Data.insert(out.m_Data.end(), bytes.begin(), bytes.end());
    out.m_Position = out.m_Data.size();
}

// The generated models of a phase part whose changes the phase section carries.
bool IsChangedGenerated(Terrain::ModelDesc_t const& model)
{
    return model.m_Source != Terrain::ModelDesc_t::SOURCE_EDIT && model.WasModified();
}

struct PlacedRecord_t
{
    TerrainModelPosition_t m_Position;
    uint64_t m_ItemID = 0;
    uint64_t m_Flags = 0;
    std::vector<uint8_t> m_StoredItems;
    std::vector<uint8_t> m_AdditionalData;
    Terrain::ModelDesc_t::QuestInfo_t m_QuestInfo;
};

std::string ColumnIndexText(long position)
{
    return std::to_string(position / 64);
}
} // namespace

std::string Terrain::ChunkContainer_t::GetFilePath(std::string const& folder) const
{
    return folder + "x_" + ColumnIndexText(m_Position.x) + "_z_" + ColumnIndexText(m_Position.z) + ".chunk";
}

std::string Terrain::GetSaveFilePath(uint64_t instance) const
{
    if (instance == INVALID_INSTANCE_ID)
        return Settings::GetWorldFolder() + m_Name;
    return Settings::GetWorldFolder() + "instance/" + std::to_string(instance) + "/" + m_Name;
}

// ---- Reading ----------------------------------------------------------------------------------

void Terrain::InitializeEditedBlocks(ChunkContainer_t& column, std::vector<uint8_t> const& bytes)
{
    Reader_t in{bytes.data(), bytes.size()};
    column.m_FileVersion = 0;
    uint32_t version = 0;
    if (bytes.size() >= 12)
    {
        char magic[8];
        std::memcpy(magic, bytes.data(), 8);
        in.m_Data += 8;
        in.m_Left -= 8;
        in.Read(version);
        if (std::memcmp(magic, cMagic, 8) != 0)
        {
            in = Reader_t{bytes.data(), bytes.size()};
            version = 0;
        }
    }
    column.m_FileVersion = version;
    if (version > 1)
    {
        uint64_t stamp = 0;
        uint32_t flags = 0;
        // A header cut before its flags: no saved content.
        if (!in.Read(stamp))
            return;
        column.m_WorldTickStamp = stamp;
        if (!in.Read(flags) || (flags & 1) == 0)
            return;
    }

    // Column sections.
    bool exhausted = false;
    for (unsigned k = 0; k < CHUNKS_PER_COLUMN && !exhausted; ++k)
    {
        uint32_t n = 0;
        if (!in.Read(n))
        {
            exhausted = true;
            break;
        }
        for (uint32_t i = 0; i < n && in.m_Left >= 10; ++i)
        {
            EditedBlock_t const edit = ReadEdit(in);
            column.m_ChunkParts[k].m_BaseEdits.push_back(edit);
            for (auto& [id, phase] : column.m_PhaseContainers)
                phase.m_Chunks[k].m_CombinedEdits.push_back(edit);
        }
        uint32_t m = 0;
        if (!in.Read(m))
            continue;
        for (uint32_t i = 0; i < m && in.m_Left >= 7; ++i)
        {
            Cell_t cell;
            ModelDataType entry;
            in.Read(cell.x, cell.y, cell.z, entry.m_CellWord);
            // A chunk has 128 cells per axis; a damaged coordinate would index past its arrays.
            if (cell.x >= 128 || cell.y >= 128 || cell.z >= 128)
                continue;
            column.m_ChunkParts[k].m_ModelCells.emplace(cell, entry);
            for (auto& [id, phase] : column.m_PhaseContainers)
            {
                phase.m_Chunks[k].m_ModelCells.emplace(cell, entry);
                phase.m_Chunks[k].m_PhaseModelCells.emplace(cell, entry);
            }
        }
    }

    // Placed models.
    uint32_t count = 0;
    if (!exhausted && in.Read(count))
    {
        std::vector<PlacedRecord_t> records;
        for (uint32_t i = 0; i < count && in.m_Left >= 40; ++i)
        {
            PlacedRecord_t record;
            uint64_t storedLength = 0, additionalLength = 0, questCount = 0;
            in.Read(record.m_Position, record.m_ItemID, record.m_Flags);
            if (version >= 3)
                in.Read(storedLength);
            if (version >= 4)
                in.Read(additionalLength);
            if (version >= 5)
                in.Read(questCount);
            in.Take(storedLength, record.m_StoredItems);
            in.Take(additionalLength, record.m_AdditionalData);
            for (uint64_t q = 0; q < questCount && in.m_Left >= 22; ++q)
            {
                uint64_t questId = 0, items = 0;
                uint16_t objective = 0, relation = 0, textLength = 0;
                in.Read(questId, items, objective, relation, textLength);
                TerrainQuestSpawnInfo::NpcQuestInfo_t& info = record.m_QuestInfo[questId][objective];
                info.m_Flags = relation;
                std::vector<uint8_t> text;
                if (in.Take(textLength, text))
                {
                    auto const end = std::find(text.begin(), text.end(), uint8_t(0));
                    info.m_Text.assign(text.begin(), end);
                }
                else
                    info.m_Text.clear();
                for (uint64_t j = 0; j < items && in.m_Left >= 20; ++j)
                {
                    TerrainQuestSpawnInfo::QuestItem_t item;
                    in.Read(item.m_DropChance, item.m_ItemID, item.m_Count, item.m_Flags);
                    info.m_QuestItems.push_back(item);
                }
            }
            records.push_back(std::move(record));
        }
        for (PlacedRecord_t& record : records)
        {
            SharedPointer<Item const> item = ItemManager::GetItem(record.m_ItemID);
            if (!item || item->GetType() != Item::TYPE_MODEL)
                continue;
            SharedPointer<ItemModel const> itemModel = item.DynamicCast<ItemModel const>();
            if (!itemModel)
                continue;
            SharedPointer<AnimatedModel> model = AnimatedModel::LoadFromFile(itemModel->GetFileName());
            ModelDesc_t description(model, itemModel, record.m_Flags, std::move(record.m_QuestInfo),
                                    ModelDesc_t::SOURCE_EDIT, record.m_AdditionalData);
            description.DeserializeStoredItems(Network::CBuffer_t(record.m_StoredItems), version);
            if (!column.m_Models.emplace(record.m_Position, description).second)
                continue;
            for (auto& [id, phase] : column.m_PhaseContainers)
            {
                phase.m_Models.emplace(record.m_Position, description);
                phase.m_Models2.emplace(record.m_Position, description);
            }
        }
    }
    else
        exhausted = true;

    // Phase sections, in identifier order; surplus sections are ignored.
    for (auto& [id, phase] : column.m_PhaseContainers)
    {
        bool phaseCut = false;
        for (unsigned k = 0; k < CHUNKS_PER_COLUMN; ++k)
        {
            uint32_t n = 0;
            if (!in.Read(n))
            {
                phaseCut = true;
                break;
            }
            for (uint32_t i = 0; i < n && in.m_Left >= 10; ++i)
            {
                EditedBlock_t const edit = ReadEdit(in);
                phase.m_Chunks[k].m_CombinedEdits.push_back(edit);
                phase.m_Chunks[k].m_OwnEdits.push_back(edit);
            }
        }
        if (phaseCut || version == 0)
            continue;
        uint32_t changes = 0;
        if (!in.Read(changes))
            continue;
        for (uint32_t i = 0; i < changes && in.m_Left >= 32; ++i)
        {
            TerrainModelPosition_t position;
            ModelOverride_t change;
            uint64_t storedLength = 0, additionalLength = 0;
            in.Read(position, change.m_Flags);
            if (version >= 3)
                in.Read(storedLength);
            if (version >= 4)
                in.Read(additionalLength);
            in.Take(storedLength, change.m_StoredItems);
            in.Take(additionalLength, change.m_AdditionalData);
            phase.m_ModelOverrides.emplace(position, std::move(change));
        }
    }
    (void)exhausted;
}

bool Terrain::ReadCompanionFile(ChunkContainer_t& column, std::string const& path)
{
    File_t::Move(path + ".backup", path, true);
    File_t file;
    if (file.Open(path, File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING, File_t::FLAG_REGULAR_NO_FOLLOW) != 0)
        return false;
    MemoryFile_t content(file);
    file.Close();
    ReadCompanion(column, content);
    return true;
}

void Terrain::ReadCompanion(ChunkContainer_t& column, ReadOnlyFileBase_t& content)
{
    uint8_t head[16] = {};
    unsigned done = 0;
    content.Read(head, 8, done);
    if (done != 8)
        return;
    uint32_t version = 0, npcs = 0, items = 0, vehicles = 0;
    Network::CBuffer_t in(head, 8);
    Network::TryDeserialize(in, version, npcs);
    if (version > 4)
    {
        content.Read(head, 4, done);
        Network::CBuffer_t more(head, done);
        if (done != 4 || !Network::TryDeserialize(more, items))
            return;
    }
    if (version > 7)
    {
        content.Read(head, 4, done);
        Network::CBuffer_t more(head, done);
        if (done != 4 || !Network::TryDeserialize(more, vehicles))
            return;
    }

    SharedPointer<Terrain> self = m_Self.GetShared();
    // Each section stops at the end of the file; a record that could not be read whole ends it.
    auto const atEnd = [&content]() { return content.GetFilePointer() >= int64_t(content.GetSize()); };
    for (uint32_t i = 0; i < npcs && !atEnd(); ++i)
    {
        int64_t const start = content.GetFilePointer();
        NPC_t::ERecordStatus status = NPC_t::ERecordStatus_Bad;
        SharedPointer<NPC_t> npc = NPC_t::CreateNPC(self, &column, content, version, column.m_Instance, &status);
        if (npc)
            column.m_NPCs[npc.Get()] = npc;
        else if (status == NPC_t::ERecordStatus_Bad)
        {
            // Nothing after a damaged record can be found again: keep what was read and the file.
            Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                          "Column (" + std::to_string(column.m_Position.x) + ", " + std::to_string(column.m_Position.z) +
                              "): NPC record " + std::to_string(i) + " at byte " + std::to_string(start) +
                              " is damaged; the rest of its \".npcs\" file is not read and the file is kept");
            column.m_CompanionDamaged = true;
            return;
        }
    }
    for (uint32_t i = 0; i < items && !atEnd(); ++i)
    {
        int64_t const start = content.GetFilePointer();
        SharedPointer<DroppedItem_t> item = DroppedItem_t::Create(self, &column, content, version, column.m_Instance);
        if (item)
            column.m_DroppedItems[item.Get()] = item;
        else if (atEnd() || content.GetFilePointer() == start)
            break;
    }
    for (uint32_t i = 0; i < vehicles && !atEnd(); ++i)
    {
        int64_t const start = content.GetFilePointer();
        SharedPointer<Vehicle> vehicle = Vehicle::CreateFromFile(*this, content, version, column.m_Instance);
        if (vehicle)
        {
            bool present = false;
            for (WeakPointer<Vehicle> const& known : column.m_Vehicles)
                present = present || known.GetUnsafe() == vehicle.Get();
            if (!present)
                column.m_Vehicles.push_back(vehicle);
        }
        else if (atEnd() || content.GetFilePointer() == start)
            break;
    }
    return;
}

// ---- Writing ----------------------------------------------------------------------------------

namespace
{
bool HasContent(Terrain::ChunkContainer_t const& column)
{
    if (!column.m_Models.empty())
        return true;
    for (auto const& part : column.m_ChunkParts)
        if (!part.m_BaseEdits.empty() || !part.m_ModelCells.empty())
            return true;
    for (auto const& [id, phase] : column.m_PhaseContainers)
    {
        if (!phase.m_ModelOverrides.empty())
            return true;
        for (auto const& chunk : phase.m_Chunks)
            if (!chunk.m_OwnEdits.empty())
                return true;
        for (auto const& [position, model] : phase.m_Models)
            if (IsChangedGenerated(model))
                return true;
    }
    return false;
}

std::vector<uint8_t> BuildColumnFile(Terrain::ChunkContainer_t const& column)
{
    bool const content = HasContent(column);
    Network::DynamicBuffer_t out;
    out.m_Data.assign(cMagic, cMagic + 8);
    out.m_Position = 8;
    Network::Serialize(out, cColumnFileVersion, column.m_WorldTickStamp, uint32_t(content ? 1 : 0));
    if (!content)
        return std::move(out.m_Data);

    for (auto const& part : column.m_ChunkParts)
    {
        WriteEdits(out, part.m_BaseEdits);
        Network::Serialize(out, uint32_t(part.m_ModelCells.size()));
        for (auto const& [cell, entry] : part.m_ModelCells)
            Network::Serialize(out, cell.x, cell.y, cell.z, entry.m_CellWord);
    }

    Network::Serialize(out, uint32_t(column.m_Models.size()));
    for (auto const& [position, model] : column.m_Models)
    {
        std::vector<uint8_t> const stored = model.SerializeStoredItems();
        Terrain::ModelDesc_t::QuestInfo_t const& quests = model.GetQuestInfo();
        uint64_t questEntries = 0;
        for (auto const& [questId, objectives] : quests)
            questEntries += objectives.size();
        Network::Serialize(out, position, model.m_ItemModel ? uint64_t(model.m_ItemModel->GetID()) : uint64_t(0),
                           model.m_Flags, uint64_t(stored.size()), uint64_t(model.m_AdditionalDataBytes.size()),
                           questEntries);
        AppendBytes(out, stored);
        AppendBytes(out, model.m_AdditionalDataBytes);
        for (auto const& [questId, objectives] : quests)
            for (auto const& [objective, info] : objectives)
            {
                std::size_t const textLength = std::min<std::size_t>(info.m_Text.size(), 0xFFFF);
                Network::Serialize(out, questId, uint64_t(info.m_QuestItems.size()), objective, info.m_Flags,
                                   uint16_t(textLength));
                out.m_Data.insert(out.m_Data.end(), info.m_Text.begin(), info.m_Text.begin() + textLength);
                out.m_Position = out.m_Data.size();
                for (TerrainQuestSpawnInfo::QuestItem_t const& item : info.m_QuestItems)
                    Network::Serialize(out, item.m_DropChance, item.m_ItemID, item.m_Count, item.m_Flags);
            }
    }

    for (auto const& [id, phase] : column.m_PhaseContainers)
    {
        for (auto const& chunk : phase.m_Chunks)
            WriteEdits(out, chunk.m_OwnEdits);
        uint32_t changed = 0;
        for (auto const& [position, model] : phase.m_Models)
            changed += IsChangedGenerated(model) ? 1 : 0;
        Network::Serialize(out, changed);
        for (auto const& [position, model] : phase.m_Models)
        {
            if (!IsChangedGenerated(model))
                continue;
            std::vector<uint8_t> const stored = model.SerializeStoredItems();
            Network::Serialize(out, position, model.m_Flags, uint64_t(stored.size()),
                               uint64_t(model.m_AdditionalDataBytes.size()));
            AppendBytes(out, stored);
            AppendBytes(out, model.m_AdditionalDataBytes);
        }
    }
    return std::move(out.m_Data);
}

// Writes bytes as the new content of path, keeping the previous file as path + ".backup" (an
// empty backup when there was none, so an interrupted first save reads as no file). The new
// file is synced; the backup stays for the caller to remove once everything is durable.
bool WriteWithBackup(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::string const backup = path + ".backup";
    if (File_t::Exists(path))
    {
        if (!Rename(path, backup))
            return false;
    }
    else
    {
        File_t marker;
        if (!MayDo(Terrain::EColumnFileIo::Write) ||
            marker.Open(backup, File_t::ACCESS_WRITE, 0, File_t::CREATE_ALWAYS) != 0)
            return false;
    }
    File_t file;
    if (file.Open(path, File_t::ACCESS_WRITE, 0, File_t::CREATE_ALWAYS) != 0)
        return false;
    return WriteAll(file, bytes) && SyncFile(file);
}

std::string FolderOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
} // namespace

void Terrain::SaveChunk(ChunkContainer_t& column)
{
    if (column.m_InitState.load() != 2)
        return;
    std::string const folder = GetSaveFilePath(column.m_Instance);
    if (column.m_Instance != INVALID_INSTANCE_ID)
        for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
            if (slash > 0)
                MkDir(folder.substr(0, slash));
    std::string const path = column.GetFilePath(folder);

    OptimizeEditedBlocks(column);
    bool const columnSaved = WriteWithBackup(path, BuildColumnFile(column));

    std::string const companion = path + ".npcs";
    bool companionSaved = true;
    std::vector<SharedPointer<Vehicle>> vehicles;
    for (WeakPointer<Vehicle> const& weak : column.m_Vehicles)
        if (SharedPointer<Vehicle> vehicle = weak.GetShared())
            vehicles.push_back(vehicle);
    if (column.m_CharactersInitialized && !column.m_CompanionDamaged)
    {
        // The records are gathered in memory under each character's own mutex, then the whole
        // file goes out in one write.
        MemoryFile_t records;
        unsigned done = 0;
        uint8_t const placeholder[16] = {};
        records.Write(placeholder, sizeof(placeholder), done);
        uint32_t npcCount = 0, itemCount = 0, vehicleCount = 0;
        for (auto const& [address, npc] : column.m_NPCs)
        {
            LOCK lock(*npc->GetMutex());
            if (!npc->IsOnline() || (npc->GetID() >> 63) != 0)
                continue;
            companionSaved = npc->WriteToFile(records) && companionSaved;
            ++npcCount;
        }
        for (auto const& [address, item] : column.m_DroppedItems)
        {
            LOCK lock(item->GetMutex());
            companionSaved = item->WriteToFile(records) && companionSaved;
            ++itemCount;
        }
        for (SharedPointer<Vehicle> const& vehicle : vehicles)
        {
            LOCK lock(*vehicle->GetMutex());
            uint64_t const id = vehicle->GetID();
            if (id < Vehicle::WORLD_VEHICLE_ID_FIRST || id >= Vehicle::WORLD_VEHICLE_ID_END)
                continue;
            companionSaved = vehicle->WriteToFile(records) && companionSaved;
            ++vehicleCount;
        }
        Network::Buffer_t header(records.GetData().data(), 16);
        Network::TrySerialize(header, cCompanionVersion, npcCount, itemCount, vehicleCount);
        companionSaved = companionSaved && WriteWithBackup(companion, records.GetData());
    }

    // Only once both new files and the renames are on disk may the previous files go.
    bool const durable = SyncFolder(FolderOf(path));
    if (columnSaved && durable)
        Remove(path + ".backup");
    else
        File_t::Move(path + ".backup", path, true);
    if (column.m_CharactersInitialized && !column.m_CompanionDamaged)
    {
        if (companionSaved && durable)
            Remove(companion + ".backup");
        else
            File_t::Move(companion + ".backup", companion, true);
    }

    for (SharedPointer<Vehicle> const& vehicle : vehicles)
        vehicle->Save();
}
